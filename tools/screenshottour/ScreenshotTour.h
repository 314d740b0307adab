// A walk through the program's windows that saves a PNG of each, for
// reviewers without a display (scripts/screenshots.sh), in the demo build
// `ombrix-demo` only. Driven by the
// environment: OMBRIX_SCREENSHOTS (folder), OMBRIX_SCREENSHOT_LOGIN
// ("alias:password"), OMBRIX_SCREENSHOT_CALL (a number to call) and
// OMBRIX_SCREENSHOT_THEME ("dark": the dark palette). A friend shown online
// gets a chat message, whose echo the tour waits for.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

class QTreeWidget;
class QWidget;

namespace ombrix {
class ICallCommands;
class IMainCommands;
}  // namespace ombrix

namespace ombrix::ui {

class MainWindow;

class ScreenshotTour : public QObject {
    Q_OBJECT
public:
    ScreenshotTour(MainWindow& window, IMainCommands& commands, ICallCommands& calls,
                   std::string folder);
    void Start();

private:
    struct Step {
        std::function<bool()> ready;  // wait until true (or the time is up)
        std::function<void()> run;
        int timeoutMs = 5000;
        int holdMs = 0;  // waits this long first, in one timer shot
    };
    void Add(std::function<void()> run, std::function<bool()> ready = {}, int timeoutMs = 5000);
    // Runs `run` after `ms`: one wake, where polling would wake the program ten times a
    // second through a call that a benchmark measures.
    void AddAfter(int ms, std::function<void()> run);
    void Next();
    void Save(QWidget* w, const char* name);
    void Dialog(QWidget* dlg, const char* name);
    void ChooseTreeView(QTreeWidget* tree, int tag);

    MainWindow& window_;
    IMainCommands& commands_;
    ICallCommands& calls_;
    std::string folder_;
    std::vector<Step> steps_;
    std::size_t index_ = 0;
    int waited_ = 0;
    QTimer timer_;
};

// Types "alias:password" into the login page and logs in; `remember` ticks the
// box that keeps the password for the next start.
void TypeLogin(MainWindow& window, const std::string& login, bool remember);

// The demo's first login: when the program has not logged in by itself (no
// remembered account), OMBRIX_DEMO_LOGIN ("alias:password") is typed into the
// login page once, with the password remembered for the next start.
void StartDemoLogin(MainWindow& window, IMainCommands& commands, const std::string& login);

}  // namespace ombrix::ui
