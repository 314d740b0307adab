#include "uibase/Forms.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMutexLocker>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "helpers/AppHelpers.h"
#include "oem/OEMHelper.h"
#include "platform/paths.h"
#include "uibase/OemForm.h"
#include "uibase/Pictures.h"
#include "uibase/UiText.h"

namespace ombrix::ui {

// ---- base form ------------------------------------------------------------

BaseForm::BaseForm(QWidget* parent) : QDialog(parent) {
    // Paired with Unregister in the destructor, so the list holds only forms that have not been
    // destroyed.
    SessionFormMgr::Instance().Register(this);
}

void BaseForm::changeEvent(QEvent* e) {
    QDialog::changeEvent(e);
    if (e->type() == QEvent::LanguageChange) ApplyFontAndCaptions();
}

BaseForm::~BaseForm() {
    SessionFormMgr::Instance().Unregister(this);
}

void BaseForm::InitForm() {
    ApplyFontAndCaptions();
}

void BaseForm::ApplyFontAndCaptions() {
    ApplyLanguageFont(this);
}

// Applied before the base show, so the first paint uses the current language font.
void BaseForm::showEvent(QShowEvent* e) {
    ApplyFontAndCaptions();
    QDialog::showEvent(e);
}

void BaseForm::CloseSession() {
    // A visible modal form ends its exec loop with Rejected; any other form is simply closed.
    if (isModal() && isVisible()) {
        done(QDialog::Rejected);
    } else {
        close();
    }
}

SessionFormMgr& SessionFormMgr::Instance() {
    static SessionFormMgr mgr;
    return mgr;
}

void SessionFormMgr::Register(BaseForm* form) {
    QMutexLocker lock(&mutex_);
    // A form registered twice is listed once.
    if (!forms_.contains(form)) forms_.push_back(form);
}

void SessionFormMgr::Unregister(BaseForm* form) {
    QMutexLocker lock(&mutex_);
    forms_.removeAll(form);
}

void SessionFormMgr::CloseAll() {
    QMutexLocker lock(&mutex_);
    for (BaseForm* form : forms_) {
        // Only queued here: a form is never destroyed while the list is locked.
        QMetaObject::invokeMethod(form, &BaseForm::CloseSession, Qt::QueuedConnection);
    }
}

int SessionFormMgr::Count() const {
    QMutexLocker lock(&mutex_);
    return static_cast<int>(forms_.size());
}

// ---- message dialog -------------------------------------------------------

AppMessageDialog::AppMessageDialog(QWidget* parent) : QDialog(parent) {
    setObjectName("frmAppMsgDlg");
    image_ = new QLabel(this);
    image_->setObjectName("Image1");
    lblMsgText_ = new QLabel(this);
    lblMsgText_->setObjectName("lblMsgText");
    lblMsgText_->setWordWrap(true);
    lblMsgText_->setTextFormat(Qt::PlainText);
    lblMsgText_->setMinimumWidth(260);
    lblRemian_ = new QLabel(this);
    lblRemian_->setObjectName("lblRemian");
    btnOK_ = new QPushButton(this);
    btnOK_->setObjectName("btnOK");
    btnOK_->setDefault(true);
    connect(btnOK_, &QPushButton::clicked, this, &QDialog::accept);
    timer_ = new QTimer(this);
    timer_->setObjectName("Timer1");
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &AppMessageDialog::Tick);

    auto* top = new QHBoxLayout;
    top->addWidget(image_, 0, Qt::AlignTop);
    top->addWidget(lblMsgText_, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(lblRemian_);
    bottom->addStretch(1);
    bottom->addWidget(btnOK_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(bottom);

    SetKind(kMbIconInformation);
    ApplyCaptions();
}

void AppMessageDialog::changeEvent(QEvent* e) {
    QDialog::changeEvent(e);
    if (e->type() == QEvent::LanguageChange) ApplyCaptions();
}

void AppMessageDialog::SetMessage(const QString& caption, const QString& text) {
    setWindowTitle(caption);
    lblMsgText_->setText(text);
}

void AppMessageDialog::SetKind(unsigned iconFlags) {
    // Only bits 0xF0 select the kind; anything other than error, warning or question is treated as
    // information.
    kind_ = iconFlags & 0xF0;
    QStyle::StandardPixmap icon = QStyle::SP_MessageBoxInformation;
    switch (kind_) {
        case kMbIconError:
            icon = QStyle::SP_MessageBoxCritical;
            break;
        case kMbIconWarning:
            icon = QStyle::SP_MessageBoxWarning;
            break;
        case kMbIconQuestion:
            icon = QStyle::SP_MessageBoxQuestion;
            break;
        default:
            kind_ = kMbIconInformation;
            break;
    }
    image_->setPixmap(style()->standardIcon(icon).pixmap(32, 32));
    // Each SetKind resets the countdown to five and starts the timer only for a kind that closes
    // by itself.
    secondsLeft_ = 5;
    if (ClosesByItself()) {
        timer_->start();
    } else {
        timer_->stop();
    }
    ShowRemain();
}

bool AppMessageDialog::ClosesByItself() const {
    return kind_ == kMbIconInformation;
}

QString AppMessageDialog::RemainText() const {
    return lblRemian_->text();
}

void AppMessageDialog::ShowRemain() {
    lblRemian_->setVisible(ClosesByItself());
    // The countdown label is shown only for information messages, filled from string 2163 with the
    // seconds left.
    lblRemian_->setText(ClosesByItself() ? TrFormat(2163, {QString::number(secondsLeft_)})
                                         : QString());
}

void AppMessageDialog::Tick() {
    // A stray tick after switching to a non-closing kind changes nothing.
    if (!ClosesByItself()) return;
    if (secondsLeft_ > 0) --secondsLeft_;
    ShowRemain();
    // Starting from 5, the fifth one-second tick reaches 0, stops the timer and accepts the
    // dialog.
    if (secondsLeft_ == 0) {
        timer_->stop();
        done(QDialog::Accepted);
    }
}

void AppMessageDialog::ApplyCaptions() {
    ApplyLanguageFont(this);
    // The countdown text is rebuilt too, so it follows the language.
    btnOK_->setText(Tr(1015));
    ShowRemain();
}

// ---- about box --------------------------------------------------------------

AboutBox::AboutBox(AboutVersions versions, QWidget* parent, std::string programFolder)
    : QDialog(parent),
      versions_(std::move(versions)),
      programFolder_(programFolder.empty() ? platform::ProgramFolder() : std::move(programFolder)) {
    // An empty programFolder was replaced by platform::ProgramFolder() when the member was
    // initialised.
    setObjectName("frmAbout");
    imgLogo_ = new QLabel(this);
    imgLogo_->setObjectName("imgLogo");
    imgLogo_->setPixmap(Pictures::Get("about_logo.png"));
    imgLogo_->setAlignment(Qt::AlignCenter);
    // Logos are drawn for a light ground: the band keeps them readable under a
    // dark palette (picture and ground set together).
    imgLogo_->setAutoFillBackground(true);
    {
        QPalette band = imgLogo_->palette();
        band.setColor(QPalette::Window, Qt::white);
        imgLogo_->setPalette(band);
    }
    imgLogo_->setContentsMargins(8, 8, 8, 8);
    lblVersion_ = new QLabel(this);
    lblVersion_->setObjectName("lblVersion");
    lblCopyRight_ = new QLabel(this);
    lblCopyRight_->setObjectName("lblCopyRight");
    lblCopyRight_->setWordWrap(true);
    memo_ = new QPlainTextEdit(this);
    memo_->setObjectName("Memo1");
    memo_->setReadOnly(true);
    // Disabled so it cannot be focused or edited; the palette below copies the active colours into
    // the disabled group.
    memo_->setEnabled(false);
    {
        // Disabled, yet as readable as any text of the palette.
        QPalette pal = memo_->palette();
        pal.setColor(QPalette::Disabled, QPalette::Text,
                     pal.color(QPalette::Active, QPalette::Text));
        pal.setColor(QPalette::Disabled, QPalette::Base,
                     pal.color(QPalette::Active, QPalette::Base));
        memo_->setPalette(pal);
    }
    memo_->setFixedHeight(70);
    btnOK_ = new QPushButton(this);
    btnOK_->setObjectName("btnOK");
    btnOK_->setDefault(true);
    connect(btnOK_, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(imgLogo_);
    layout->addWidget(lblVersion_);
    layout->addWidget(lblCopyRight_);
    layout->addWidget(memo_);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(btnOK_);
    layout->addLayout(row);
    setFixedWidth(360);
    ApplyCaptions();
    // LoadLogo also applies the OEM file, so its captions come after the language captions set
    // above.
    LoadLogo();
}

// A logo the OEM file names and that loads replaces the built-in one.
void AboutBox::LoadLogo() {
    const std::string logo = TOEMHelper(programFolder_, {}).AboutLogoPath();
    QPixmap pix;
    // An empty path or a file that fails to load keeps the built-in logo.
    if (!logo.empty() && pix.load(QString::fromStdString(logo))) imgLogo_->setPixmap(pix);
    ApplyOem();
}

void AboutBox::ApplyOem() {
    TOEMHelper oem(programFolder_, {});
    QtOemForm form(this, "TfrmAbout");
    oem.ApplyToForm(form);
}

void AboutBox::ApplyCaptions() {
    ApplyLanguageFont(this);
    setWindowTitle(TrFormat(1601, {QString::fromStdString(ombrix::AppCaption())}));
    btnOK_->setText(Tr(1015));
    lblCopyRight_->setText(Tr(1602));
    lblVersion_->setText("Ombrix " + QString::fromStdString(versions_.program));
    memo_->setPlainText(TrFormat(1603, {QString::fromStdString(versions_.program)}) + "\n" +
                        TrFormat(1604, {QString::fromStdString(versions_.voiceEngine)}) + "\n" +
                        TrFormat(1605, {QString::fromStdString(versions_.callClient)}));
}

QString AboutBox::MemoText() const {
    return memo_->toPlainText();
}

// A component that is not listed leaves its version empty; if a name appears twice, the last one
// wins.
AboutVersions AboutVersionsOf(std::string programVersion, const std::string& programFolder) {
    AboutVersions v{std::move(programVersion), {}, {}};
    for (const ComponentVersion& c : ComponentVersions(programFolder)) {
        if (c.name == "GIPSShell") v.voiceEngine = c.version;
        if (c.name == "Morvandel") v.callClient = c.version;
    }
    return v;
}

void ShowAboutBox(const AboutVersions& versions, QWidget* parent) {
    // Shown modally; the box is destroyed when the function returns.
    AboutBox box(versions, parent);
    box.exec();
}

QPushButton* PlainButton(QWidget* parent, const char* name) {
    auto* b = new QPushButton(parent);
    b->setObjectName(name);
    // Not auto-default, so Enter does not go to a button just because it has focus.
    b->setAutoDefault(false);
    return b;
}

QLabel* PlainLabel(QWidget* parent, const char* name) {
    auto* l = Named(new QLabel(parent), name);
    // Plain text, so markup in a caption is shown as typed.
    l->setTextFormat(Qt::PlainText);
    return l;
}

WizardButtons MakeWizardButtons(QWidget* parent) {
    WizardButtons w{PlainButton(parent, "btnBack"), PlainButton(parent, "btnNext"),
                    PlainButton(parent, "btnCancel"), new QHBoxLayout};
    // Next takes Enter. The leading stretch pushes the three buttons to the right.
    w.next->setDefault(true);
    w.row->addStretch();
    w.row->addWidget(w.back);
    w.row->addWidget(w.next);
    w.row->addWidget(w.cancel);
    return w;
}

void AboutBox::changeEvent(QEvent* e) {
    QDialog::changeEvent(e);
    if (e->type() == QEvent::LanguageChange) {
        ApplyCaptions();
        ApplyOem();  // the OEM file's captions hold over the language's
    }
}

}  // namespace ombrix::ui
