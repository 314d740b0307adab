// The page shown while logging in, logging out or reconnecting after a lost
// link (tabLogining): the logo, a turning picture and what is going on.
#pragma once

#include <QWidget>

#include "center/MainView.h"

class QLabel;

namespace ombrix::ui {

class LoggingInPage : public QWidget {
    Q_OBJECT
public:
    explicit LoggingInPage(QWidget* parent = nullptr);
    void ApplyCaptions();
    // Which of LoggingIn, LoggingOut and Reconnecting it tells.
    void ShowFor(LoginPage page);

private:
    QLabel* lblBeforeLogin_;
    QLabel* imgSigninStatus_;
    QLabel* lblLoging1_;
    QLabel* lblLoging2_;
    QLabel* lblReconnecting_;
    QWidget* pnlLogout_;
    QLabel* lblBeforeLogout_;
};

}  // namespace ombrix::ui
