// What the demo build of the program (`ombrix-demo`, tools/screenshottour)
// adds once the window shows: the demo's first login and the screenshot tour.
// The shipped `ombrix` links NoDemoHooks.cpp and adds nothing.
#pragma once

#include <QObject>
#include <memory>

namespace ombrix {
class ICallCommands;
class IMainCommands;
}  // namespace ombrix

namespace ombrix::ui {

class MainWindow;

// Before the first window: the screenshot runs' theme, there from the start
// as a desktop's is.
void PrepareDemoTheme();

// What it returns lives until the main loop ends (nullptr: nothing to keep).
std::unique_ptr<QObject> StartDemoHooks(MainWindow& window, IMainCommands& commands,
                                        ICallCommands& calls);

}  // namespace ombrix::ui
