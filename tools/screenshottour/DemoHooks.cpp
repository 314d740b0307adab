// The demo build's hooks: the first login typed from OMBRIX_DEMO_LOGIN and
// the screenshot tour from OMBRIX_SCREENSHOTS.
#include "uiprogram/DemoHooks.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTimer>
#include <cstdlib>

#include "ScreenshotTour.h"
#include "uibase/ReviewTheme.h"
#include "uimain/MainWindow.h"
#include "center/MainCommands.h"

namespace ombrix::ui {

// Reads the demo's environment and starts a delayed first login and, when a screenshot folder is
// named, a screenshot tour whose ownership goes back to the caller. TypeLogin splits the login at
// its first colon, so "a:b:c" gives alias "a" and password "b:c", and a string with no colon
// becomes the alias with an empty password; it fills the page's fields and may tick the
// keep-password box before calling LoginClick.
void TypeLogin(MainWindow& window, const std::string& login, bool remember) {
    const auto colon = login.find(':');
    window.findChild<QLineEdit*>("edtUserAlias")
        ->setText(QString::fromStdString(login.substr(0, colon)));
    window.findChild<QLineEdit*>("edtPasswd")
        ->setText(
            QString::fromStdString(colon == std::string::npos ? "" : login.substr(colon + 1)));
    if (remember) window.findChild<QCheckBox*>("cbxSavePasswd")->setChecked(true);
    window.LoginClick();
}

void StartDemoLogin(MainWindow& window, IMainCommands& commands, const std::string& login) {
    MainWindow* w = &window;
    IMainCommands* c = &commands;
    // A remembered account logs in by itself at start; give it a moment.
    QTimer::singleShot(1500, w, [w, c, login] {
        // Runs once, 1500 ms after the call, and types only while the phone state reads 0 and
        // nobody is logged in; with w as the timer's context, Qt drops the call if the window is
        // gone first.
        if (c->PhoneStateNow() == 0 && !c->LoggedIn()) TypeLogin(*w, login, true);
    });
}

void PrepareDemoTheme() {
    ApplyReviewTheme();
}

std::unique_ptr<QObject> StartDemoHooks(MainWindow& window, IMainCommands& commands,
                                        ICallCommands& calls) {
    // Both variables may be set: the login and the tour then run side by side.
    if (const char* login = std::getenv("OMBRIX_DEMO_LOGIN"))
        StartDemoLogin(window, commands, login);
    if (const char* dir = std::getenv("OMBRIX_SCREENSHOTS")) {
        auto tour = std::make_unique<ScreenshotTour>(window, commands, calls, dir);
        tour->Start();
        // The caller must keep this object alive, since destroying it also destroys the tour's
        // timer and ends the walk.
        return tour;
    }
    return nullptr;
}

}  // namespace ombrix::ui
