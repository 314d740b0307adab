/*
 * Without demo hooks: no theme change, no hook object.
 */
#include "uiprogram/DemoHooks.h"

namespace ombrix::ui {

void PrepareDemoTheme() {}

std::unique_ptr<QObject> StartDemoHooks(MainWindow&, IMainCommands&, ICallCommands&) {
    return nullptr;
}

}  // namespace ombrix::ui
