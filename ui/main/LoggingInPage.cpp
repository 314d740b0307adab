/*
 * Builds the login-state page as a gradient panel with the logo, a status picture and several
 * labels stacked in one column. ShowFor chooses which of them are visible for logging in,
 * reconnecting or logging out. ApplyCaptions sets the translated texts for the before-login,
 * before-logout and reconnecting labels only.
 */
#include "LoggingInPage.h"

#include <QLabel>
#include <QVBoxLayout>

#include "PanelParts.h"
#include "uibase/Pictures.h"
#include "uibase/UiText.h"

namespace ombrix::ui {

namespace {

// The login pages' light gradient with a dark text colour set beside it, so
// that a dark theme's light text never lands on it.
QString LightPageStyle(const char* name) {
    // %1 becomes the panel's name in both selectors, so the gradient and the text colour stay
    // inside that panel.
    return QString(
               "#%1 { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, "
               "stop:1 #d6e4f3); } #%1 QLabel, #%1 QCheckBox { color: #16324f; }")
        .arg(name);
}

}  // namespace

LoggingInPage::LoggingInPage(QWidget* parent) : QWidget(parent) {
    setObjectName("tabLogining");
    auto* background = MakePanel(this, "RzBackground2");
    background->setAttribute(Qt::WA_StyledBackground);
    background->setStyleSheet(LightPageStyle("RzBackground2"));
    lblBeforeLogin_ = PlainLabel(background, "lblBeforeLogin");
    // Both labels are created hidden, and no pointer to them is kept.
    PlainLabel(background, "lblWelcomeUseNuv")->hide();
    PlainLabel(background, "lblWelcomeNuv1")->hide();
    imgSigninStatus_ = Named(new QLabel(background), "imgSigninStatus");
    imgSigninStatus_->setPixmap(Pictures::Get("login_ani.gif"));
    imgSigninStatus_->setAlignment(Qt::AlignCenter);
    lblLoging1_ = PlainLabel(background, "lblLoging1");
    lblLoging2_ = PlainLabel(background, "lblLoging2");
    // This label wraps, and it stays hidden until ShowFor is given Reconnecting.
    lblReconnecting_ = PlainLabel(background, "lblReconnecting");
    lblReconnecting_->setWordWrap(true);
    lblReconnecting_->setAlignment(Qt::AlignCenter);
    lblReconnecting_->hide();
    // The logout text sits in its own panel, so one visibility switch shows or hides it.
    pnlLogout_ = MakePanel(background, "pnlLogout");
    lblBeforeLogout_ = PlainLabel(pnlLogout_, "lblBeforeLogout");
    auto* ll = new QVBoxLayout(pnlLogout_);
    ll->addWidget(lblBeforeLogout_, 0, Qt::AlignCenter);
    auto* gl = new QVBoxLayout(background);
    // Stretches 1 above and 2 below split the spare height 1:2, so the group sits above the
    // centre: 90 px spare puts 30 above and 60 below.
    gl->addStretch(1);
    auto* logo = Named(new QLabel(background), "imgLogingLogo");
    logo->setPixmap(Pictures::Get("login_tarvlogo.bmp"));
    logo->setAlignment(Qt::AlignCenter);
    gl->addWidget(logo);
    gl->addSpacing(16);
    gl->addWidget(lblBeforeLogin_, 0, Qt::AlignHCenter);
    gl->addWidget(imgSigninStatus_);
    gl->addWidget(lblLoging1_, 0, Qt::AlignHCenter);
    gl->addWidget(lblLoging2_, 0, Qt::AlignHCenter);
    gl->addWidget(lblReconnecting_);
    gl->addWidget(pnlLogout_);
    gl->addStretch(2);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(background);
}

void LoggingInPage::ApplyCaptions() {
    lblBeforeLogin_->setText(Tr(2018));
    lblBeforeLogout_->setText(Tr(2019));
    lblReconnecting_->setText(Tr(2161));
}

// LoggingOut shows only the logout panel. Reconnecting shows the picture and the reconnecting
// text. Any other page shows the picture, both progress labels and the before-login text.
void LoggingInPage::ShowFor(LoginPage page) {
    const bool in = page != LoginPage::LoggingOut;
    const bool again = page == LoginPage::Reconnecting;
    imgSigninStatus_->setVisible(in);
    lblLoging1_->setVisible(in && !again);
    lblLoging2_->setVisible(in && !again);
    lblBeforeLogin_->setVisible(in && !again);
    lblReconnecting_->setVisible(again);
    pnlLogout_->setVisible(!in);
}

}  // namespace ombrix::ui
