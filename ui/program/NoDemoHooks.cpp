#include "DemoHooks.h"

namespace ombrix::ui {

std::unique_ptr<QObject> StartDemoHooks(MainWindow&, ControllerCommands&) {
    return nullptr;
}

}  // namespace ombrix::ui
