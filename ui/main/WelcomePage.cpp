/*
 * Builds the login page's widgets in one vertical column and wires them to the page's signals. The
 * login button stays enabled only while the password box has text. The look follows the
 * application palette: it is chosen at construction and again whenever that palette changes. The
 * main window fills the boxes through Fill and reads them back through the getters; nothing here
 * logs in.
 */
#include "WelcomePage.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "uibase/Forms.h"
#include "uibase/JxControls.h"
#include "uibase/Pictures.h"
#include "uibase/UiText.h"

namespace ombrix::ui {

namespace {

// Links take the theme's link colour, so they read on dark themes as well.
ClickLabel* LinkLabel(QWidget* parent, const char* name) {
    auto* l = Named(new ClickLabel(parent), name);
    l->setTextFormat(Qt::PlainText);
    l->setCursor(Qt::PointingHandCursor);
    l->setStyleSheet("color: palette(link); text-decoration: underline;");
    return l;
}

}  // namespace

WelcomePage::WelcomePage(QWidget* parent) : QWidget(parent) {
    setObjectName("tabWelcome");
    setAttribute(Qt::WA_StyledBackground);
    // Called before the children exist; the sheet's selectors match them by object name once they
    // are added.
    ApplyLook();
    auto* logo = Named(new QLabel(this), "imgLoginLogo");
    logo->setPixmap(Pictures::Get("login_tarvlogo.bmp"));
    logo->setAlignment(Qt::AlignCenter);
    auto* signin = Named(new QLabel(this), "imgLogin_signin");
    signin->setPixmap(Pictures::Get("login_signin.bmp"));
    signin->setAlignment(Qt::AlignCenter);
    PlainLabel(this, "lblWelcomeUseNuv1")->hide();
    PlainLabel(this, "lblWelcomeNuv2")->hide();
    lblTarvID_ = PlainLabel(this, "lblTarvID");
    edtUserAlias_ = Named(new QLineEdit(this), "edtUserAlias");
    // Both boxes accept at most 32 characters, and QLineEdit cuts longer pasted text.
    edtUserAlias_->setMaxLength(32);
    lblPasswd_ = PlainLabel(this, "lblPasswd");
    edtPasswd_ = Named(new QLineEdit(this), "edtPasswd");
    edtPasswd_->setMaxLength(32);
    edtPasswd_->setEchoMode(QLineEdit::Password);
    cbxSavePasswd_ = Named(new QCheckBox(this), "cbxSavePasswd");
    lblForgotPasswd_ = LinkLabel(this, "lblForgotPasswd");
    lblRegisterNew_ = LinkLabel(this, "lblRegisterNew");
    btnLogin_ = Named(new BmpButton(this), "btnLogin");
    btnCancel_ = Named(new BmpButton(this), "btnCancel");
    connect(lblForgotPasswd_, &ClickLabel::clicked, this, &WelcomePage::forgotPasswordClicked);
    connect(lblRegisterNew_, &ClickLabel::clicked, this, &WelcomePage::registerClicked);
    connect(btnLogin_, &QAbstractButton::clicked, this, &WelcomePage::loginRequested);
    connect(edtUserAlias_, &QLineEdit::returnPressed, this, &WelcomePage::loginRequested);
    connect(edtPasswd_, &QLineEdit::returnPressed, this, &WelcomePage::loginRequested);
    // The button follows the password box: any text enables it and an empty box disables it, also
    // when Fill or cancel sets the text.
    connect(edtPasswd_, &QLineEdit::textChanged, this,
            [this](const QString& t) { btnLogin_->setEnabled(!t.isEmpty()); });
    // textEdited fires only on the user's own edits. Changing the alias by hand drops the
    // password, while Fill's setText leaves it.
    connect(edtUserAlias_, &QLineEdit::textEdited, this, [this] { edtPasswd_->clear(); });
    connect(btnCancel_, &QAbstractButton::clicked, this, [this] {
        edtUserAlias_->clear();
        edtPasswd_->clear();
    });
    // The password box starts empty and textChanged has not fired yet, so the button is disabled
    // by hand.
    btnLogin_->setEnabled(false);

    auto* wl = new QVBoxLayout(this);
    wl->setContentsMargins(24, 16, 24, 16);
    wl->addWidget(logo, 0, Qt::AlignHCenter);
    wl->addSpacing(8);
    wl->addWidget(signin);
    wl->addSpacing(12);
    wl->addWidget(lblTarvID_);
    wl->addWidget(edtUserAlias_);
    wl->addSpacing(4);
    wl->addWidget(lblPasswd_);
    wl->addWidget(edtPasswd_);
    wl->addWidget(cbxSavePasswd_);
    wl->addSpacing(8);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnLogin_);
    buttons->addStretch(1);
    buttons->addWidget(btnCancel_);
    wl->addLayout(buttons);
    wl->addSpacing(12);
    wl->addWidget(lblForgotPasswd_, 0, Qt::AlignHCenter);
    wl->addWidget(lblRegisterNew_, 0, Qt::AlignHCenter);
    wl->addStretch(1);
}

// A light theme gets the light gradient with dark text; a dark theme a gradient of
// its own bases, with its own text, check mark and link colours on it. There the
// logo, drawn for light pages, sits on a plate of the theme's text colour, and
// the boxes get an edge halfway between their fill and their text.
void WelcomePage::ApplyLook() {
    const QPalette theme = QApplication::palette();
    // Lightness runs from 0 to 255, and a window colour below 128 counts as dark. A grey of 53 is
    // dark; one of 200 is not.
    const bool dark = theme.color(QPalette::Window).lightness() < 128;
    const QColor base = theme.color(QPalette::Base), text = theme.color(QPalette::Text);
    // Each channel is the mean of base and text, rounded down. A base of (30,30,30) and text of
    // (220,220,220) give an edge of (125,125,125).
    const QColor edge((base.red() + text.red()) / 2, (base.green() + text.green()) / 2,
                      (base.blue() + text.blue()) / 2);
    const QString sheet =
        dark ? QString(
                   "#tabWelcome { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, "
                   "stop:0 %1, stop:1 %2); } "
                   "#imgLoginLogo { background: %3; border-radius: 8px; padding: 2px 6px; } "
                   "#tabWelcome QLineEdit { border: 1px solid %4; border-radius: 3px; "
                   "padding: 2px 3px; background: %1; }")
                   .arg(base.name(), theme.color(QPalette::Window).name(),
                        theme.color(QPalette::WindowText).name(), edge.name())
             : QString(
                   "#tabWelcome { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, "
                   "stop:0 #ffffff, stop:1 #d6e4f3); } #tabWelcome QLabel, "
                   "#tabWelcome QCheckBox { color: #16324f; }");
    // Skipped when unchanged, so a palette change that yields the same sheet does not set it
    // again.
    if (styleSheet() != sheet) setStyleSheet(sheet);
}

void WelcomePage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The base class runs first, and only an application-wide palette change rebuilds the look.
    if (event->type() == QEvent::ApplicationPaletteChange) ApplyLook();
}

// Only the labels and links take text here; the buttons get their pictures from LoadPictures.
void WelcomePage::ApplyCaptions() {
    lblTarvID_->setText(Tr(1803));
    lblPasswd_->setText(Tr(1804));
    cbxSavePasswd_->setText(Tr(1806));
    lblForgotPasswd_->setText(Tr(1810));
    lblRegisterNew_->setText(Tr(1809));
}

void WelcomePage::LoadPictures() {
    btnLogin_->LoadPictures("login_loginbut");
    btnCancel_->LoadPictures("login_cancelbut", false);
}

void WelcomePage::Fill(const std::string& alias, const std::string& password, bool savePassword,
                       bool loginEnabled) {
    // A non-empty alias always replaces the box. An empty one replaces it only when the box holds
    // nothing but blanks, so text the user typed survives.
    if (!alias.empty() || edtUserAlias_->text().trimmed().isEmpty())
        edtUserAlias_->setText(QString::fromStdString(alias));
    // Setting the password fires textChanged, which enables the button for any text. The next line
    // then ANDs in loginEnabled, so it must come after this one.
    edtPasswd_->setText(QString::fromStdString(password));
    cbxSavePasswd_->setChecked(savePassword);
    btnLogin_->setEnabled(loginEnabled && !edtPasswd_->text().isEmpty());
}

QString WelcomePage::Alias() const {
    return edtUserAlias_->text();
}

QString WelcomePage::Password() const {
    return edtPasswd_->text();
}

bool WelcomePage::SavePassword() const {
    return cbxSavePasswd_->isChecked();
}

void WelcomePage::CheckSavePassword() {
    cbxSavePasswd_->setChecked(true);
}

bool WelcomePage::LoginEnabled() const {
    return btnLogin_->isEnabled();
}

// This lasts only until the password box's text next changes, because textChanged enables the
// button again for any text.
void WelcomePage::DisableLogin() {
    btnLogin_->setEnabled(false);
}

}  // namespace ombrix::ui
