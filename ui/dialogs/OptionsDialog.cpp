/*
 * Builds a tabbed settings dialog around a TimOptions object held by reference. The constructor
 * creates six pages of widgets, wires how they affect each other, fills them from the options with
 * LoadOptions and sets their captions with ApplyLanguage. OK runs TryAccept, which checks the
 * voicemail password and both port boxes; only when all checks pass does SaveOptions write every
 * widget back into the same options object before the dialog accepts. Cancel closes the dialog
 * without saving, so the options keep their values. The proxy, tunnel and local-client check boxes
 * drive three click handlers that keep proxy and tunnel from both being on and enable the matching
 * edit boxes. Execute builds the dialog, selects a page and runs it modally in one call.
 */
#include "uidialogs/OptionsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "appdb/UserData.h"
#include "helpers/AppHelpers.h"
#include "lang/LangStrings.h"
#include "uibase/Forms.h"
#include "uibase/QtMessageBoxes.h"
#include "uibase/UiText.h"

namespace ombrix::ui {

namespace {

// Tab indexes, in the order the constructor adds the pages. SetPage, setTabVisible and setTabText
// all rely on this order, so adding or reordering a tab means updating these constants too.
constexpr int kUserPage = 0, kMiscPage = 1, kPhonePage = 2, kAdvancedPage = 3, kGatewayPage = 4,
              kVoicemailPage = 5;

// Returns a named label whose font is a bold copy of its default font, used as a section heading.
// ApplyLanguage sets its text later.
QLabel* Section(QWidget* parent, const char* name) {
    auto* l = Named(new QLabel(parent), name);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    return l;
}

// The box's number; 0 when it is not a number (as the form always read it).
int PortOf(const QLineEdit* box) {
    bool ok = false;
    const int v = box->text().trimmed().toInt(&ok);
    // Empty or non-numeric text saves as 0. LoadOptions shows a 0 port as an empty box, so an
    // empty box stays empty when saved and loaded again.
    return ok ? v : 0;
}

}  // namespace

// The dialog keeps a reference to options, so options must outlive the dialog. showKeyMapper may
// be empty, and then the mapper button does nothing.
OptionsDialog::OptionsDialog(TimOptions& options, bool showGatewayPage,
                             std::function<void()> showKeyMapper, QWidget* parent)
    : QDialog(parent), options_(options), showKeyMapper_(std::move(showKeyMapper)) {
    setObjectName("frmConfig");
    pages_ = Named(new QTabWidget(this), "pgcConfig");

    // user page (never shown: its settings live in the personal-settings pages)
    auto* user = Named(new QWidget, "tbsUserConfig");
    lblMyNumber_ = Named(new QLabel(user), "lblMyNumber");
    lblCallerNumber_ = Named(new QLabel(user), "lblCallerNumber");
    cmbPrimaryNumber_ = Named(new QComboBox(user), "cmbPrimaryNumber");
    // The box is editable, so a number that is not in the list can be typed. SaveOptions reads
    // currentText, not the selected index.
    cmbPrimaryNumber_->setEditable(true);
    lblSecurity_ = Section(user, "lblSecurity");
    cbxSavePasswd_ = Named(new QCheckBox(user), "cbxSavePasswd");
    lblBound_ = Section(user, "lblBindNumbers");
    lbxBindNumbers_ = Named(new QListWidget(user), "lbxBindNumbers");
    auto* ul = new QVBoxLayout(user);
    for (QWidget* w :
         std::initializer_list<QWidget*>{lblMyNumber_, lblCallerNumber_, cmbPrimaryNumber_,
                                         lblSecurity_, cbxSavePasswd_, lblBound_, lbxBindNumbers_})
        ul->addWidget(w);

    // miscellaneous page
    auto* misc = Named(new QWidget, "tbsMiscConfig");
    lblUsb_ = Section(misc, "lblUsbPhone");
    cbxAnyKeyAnswer_ = Named(new QCheckBox(misc), "cbxAnyKeyAnswer");
    cbxHangupAutoHide_ = Named(new QCheckBox(misc), "cbxHangupAutoHide");
    cbxKeypadMapper_ = Named(new QCheckBox(misc), "cbxKeypadMapper");
    btnKeypadMapperSet_ = Named(new QPushButton(misc), "btnKeypadMapperSet");
    lblLogin_ = Section(misc, "lblLoginSection");
    cbxAutoRUN_ = Named(new QCheckBox(misc), "cbxAutoRUN");
    cbxStartupHide_ = Named(new QCheckBox(misc), "cbxStartupHideAtSysTray");
    lblBook_ = Section(misc, "lblAddressBook");
    // This is a check box despite its prefix, and it is read and written as a bool.
    cmbNotifyNewContact_ = Named(new QCheckBox(misc), "cmbNotifyNewContact");
    auto* ml = new QVBoxLayout(misc);
    ml->addWidget(lblUsb_);
    ml->addWidget(cbxAnyKeyAnswer_);
    ml->addWidget(cbxHangupAutoHide_);
    auto* mapRow = new QHBoxLayout;
    mapRow->addWidget(cbxKeypadMapper_);
    mapRow->addWidget(btnKeypadMapperSet_);
    mapRow->addStretch(1);
    ml->addLayout(mapRow);
    ml->addSpacing(8);
    ml->addWidget(lblLogin_);
    ml->addWidget(cbxAutoRUN_);
    ml->addWidget(cbxStartupHide_);
    ml->addWidget(lblBook_);
    ml->addWidget(cmbNotifyNewContact_);
    ml->addStretch(1);
    // The address-book section stays hidden.
    lblBook_->hide();
    cmbNotifyNewContact_->hide();

    // voice page (never shown; its designed captions stay)
    auto* phone = Named(new QWidget, "tbsPhoneConfig");
    cbxEnabledVAD_ = Named(new QCheckBox("Voice activity detection", phone), "cbxEnabledVAD");
    rbtVADHigh_ = Named(new QRadioButton("High", phone), "rbtVADHigh");
    rbtVADMed_ = Named(new QRadioButton("Medium", phone), "rbtVADMed");
    rbtVADLow_ = Named(new QRadioButton("Low", phone), "rbtVADLow");
    cbxAEC_ = Named(new QCheckBox("Echo cancellation", phone), "cbxAEC");
    cbxAGC_ = Named(new QCheckBox("Automatic gain", phone), "cbxAGC");
    cbxNoiseSupress_ = Named(new QCheckBox("Noise suppression", phone), "cbxNoiseSupress");
    clbVoiceCodecs_ = Named(new QListWidget(phone), "clbVoiceCodecs");
    // Adding the buttons to this group's layout reparents them to the group, which keeps the three
    // level buttons exclusive among themselves and separate from the packet-time buttons.
    auto* vadGroup = new QGroupBox(phone);
    auto* vg = new QHBoxLayout(vadGroup);
    vg->addWidget(rbtVADHigh_);
    vg->addWidget(rbtVADMed_);
    vg->addWidget(rbtVADLow_);
    auto* ptGroup = new QGroupBox("Packet time", phone);
    rbt20_ = Named(new QRadioButton("20 ms", ptGroup), "rbt20ms");
    rbt40_ = Named(new QRadioButton("40 ms", ptGroup), "rbt40ms");
    rbt50_ = Named(new QRadioButton("50 ms", ptGroup), "rbt50ms");
    rbt60_ = Named(new QRadioButton("60 ms", ptGroup), "rbt60ms");
    auto* pg = new QHBoxLayout(ptGroup);
    for (QRadioButton* r : {rbt20_, rbt40_, rbt50_, rbt60_}) pg->addWidget(r);
    auto* pl = new QVBoxLayout(phone);
    for (QWidget* w : std::initializer_list<QWidget*>{cbxEnabledVAD_, vadGroup, cbxAEC_, cbxAGC_,
                                                      cbxNoiseSupress_, clbVoiceCodecs_, ptGroup})
        pl->addWidget(w);
    // The level buttons follow the VAD box on every toggle. setChecked emits toggled only when the
    // state changes, so LoadOptions also sets their enabled state directly.
    connect(cbxEnabledVAD_, &QCheckBox::toggled, this, [this](bool on) {
        for (QRadioButton* r : {rbtVADHigh_, rbtVADMed_, rbtVADLow_}) r->setEnabled(on);
    });

    // advanced page
    auto* adv = Named(new QWidget, "tbsAdvance");
    cbxUseProxy_ = Named(new QCheckBox(adv), "cbxUseProxy");
    lblProxyAddr_ = Named(new QLabel(adv), "lblProxyAddr");
    lblProxyPort_ = Named(new QLabel(adv), "lblProxyPort");
    edtProxyAddr_ = Named(new QLineEdit(adv), "edtProxyAddr");
    edtProxyAddr_->setMaxLength(64);
    edtProxyPort_ = Named(new QLineEdit(adv), "edtProxyPort");
    // Five characters still allow values up to 99999, which is why TryAccept also checks the 0 to
    // 65535 range.
    edtProxyPort_->setMaxLength(5);
    cbxUseSTunnel_ = Named(new QCheckBox(adv), "cbxUseSTunnel");
    cbxUseLocalSTunnelClient_ = Named(new QCheckBox(adv), "cbxUseLocalSTunnelClient");
    lblTunnelAddr_ = Named(new QLabel(adv), "lblSTunnelClientAddr");
    lblTunnelPort_ = Named(new QLabel(adv), "lblSTunnelClientPort");
    edtSTunnelClientAddr_ = Named(new QLineEdit(adv), "edtSTunnelClientAddr");
    edtSTunnelClientAddr_->setMaxLength(64);
    edtSTunnelClientPort_ = Named(new QLineEdit(adv), "edtSTunnelClientPort");
    edtSTunnelClientPort_->setMaxLength(5);
    auto* al = new QVBoxLayout(adv);
    al->addWidget(cbxUseProxy_);
    auto* proxyForm = new QFormLayout;
    proxyForm->addRow(lblProxyAddr_, edtProxyAddr_);
    proxyForm->addRow(lblProxyPort_, edtProxyPort_);
    al->addLayout(proxyForm);
    al->addSpacing(8);
    al->addWidget(cbxUseSTunnel_);
    al->addWidget(cbxUseLocalSTunnelClient_);
    auto* tunnelForm = new QFormLayout;
    tunnelForm->addRow(lblTunnelAddr_, edtSTunnelClientAddr_);
    tunnelForm->addRow(lblTunnelPort_, edtSTunnelClientPort_);
    al->addLayout(tunnelForm);
    al->addStretch(1);

    // gateway page
    auto* gw = Named(new QWidget, "tbsDoubleLineGW");
    auto* gwGroup = new QGroupBox("Default line of the NUV-2740", gw);
    rbtLinePSTN_ = Named(new QRadioButton("PSTN", gwGroup), "rbtLineDefault_PSTN");
    rbtLineVoIP_ = Named(new QRadioButton("VoIP", gwGroup), "rbtLineDefault_VoIP");
    auto* gg = new QVBoxLayout(gwGroup);
    gg->addWidget(rbtLinePSTN_);
    gg->addWidget(rbtLineVoIP_);
    auto* gl = new QVBoxLayout(gw);
    gl->addWidget(gwGroup);
    gl->addStretch(1);

    // voicemail page (never shown)
    auto* vm = Named(new QWidget, "tabVoicemail");
    cbxVM_AutoLogin_ = Named(new QCheckBox(vm), "cbxVM_AutoLogin");
    lblVM_Autologin_ = Named(new QLabel(vm), "lblVM_Autologin");
    lblVM_Passwd_ = Named(new QLabel(vm), "lblVM_Passwd");
    edtVM_Passwd_ = Named(new QLineEdit(vm), "edtVM_Passwd");
    edtVM_Passwd_->setMaxLength(6);
    // The voicemail password is limited to six characters and is masked as it is typed.
    edtVM_Passwd_->setEchoMode(QLineEdit::Password);
    auto* vml = new QFormLayout(vm);
    vml->addRow(cbxVM_AutoLogin_, lblVM_Autologin_);
    vml->addRow(lblVM_Passwd_, edtVM_Passwd_);

    // Pages must be added in the same order as the page constants above.
    pages_->addTab(user, {});
    pages_->addTab(misc, {});
    pages_->addTab(phone, {});
    pages_->addTab(adv, {});
    pages_->addTab(gw, "NUV-2740");
    pages_->addTab(vm, {});
    // Hidden tabs keep their indexes, so the constants stay valid. LoadOptions and SaveOptions
    // still fill and read their widgets.
    for (int i : {kUserPage, kPhonePage, kVoicemailPage}) pages_->setTabVisible(i, false);
    pages_->setTabVisible(kGatewayPage, showGatewayPage);

    btnOK_ = Named(new QPushButton(this), "btnOK");
    btnOK_->setDefault(true);
    btnCancel_ = Named(new QPushButton(this), "btnCancel");
    // OK does not accept directly. TryAccept validates the input first and accepts only if every
    // check passes.
    connect(btnOK_, &QPushButton::clicked, this, [this] { TryAccept(); });
    connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnOK_);
    buttons->addWidget(btnCancel_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pages_, 1);
    layout->addLayout(buttons);
    resize(420, 360);

    // Interplay: a click handler runs on every change, also while loading.
    connect(cbxUseProxy_, &QCheckBox::toggled, this, [this] { ProxyClicked(); });
    connect(cbxUseSTunnel_, &QCheckBox::toggled, this, [this] { STunnelClicked(); });
    connect(cbxUseLocalSTunnelClient_, &QCheckBox::toggled, this, [this] { LocalClientClicked(); });
    // The set button is visible only while keypad mapping is checked. LoadOptions sets its
    // visibility explicitly, because loading an unchanged state does not emit toggled.
    connect(cbxKeypadMapper_, &QCheckBox::toggled, btnKeypadMapperSet_, &QWidget::setVisible);
    connect(btnKeypadMapperSet_, &QPushButton::clicked, this, [this] {
        if (showKeyMapper_) showKeyMapper_();
    });
    connect(cbxVM_AutoLogin_, &QCheckBox::toggled, edtVM_Passwd_, &QWidget::setEnabled);
    // The dialog filters this label's events so that a click on the label toggles the auto-login
    // box (see eventFilter).
    lblVM_Autologin_->installEventFilter(this);

    // Loading runs after the connections above, so checking the proxy and tunnel boxes here
    // already fires their click handlers.
    LoadOptions();
    ApplyLanguage();
}

// Indexes that are out of range or belong to a hidden tab are ignored. For example, SetPage(0)
// does nothing because the user tab is hidden.
void OptionsDialog::SetPage(int index) {
    if (index >= 0 && index < pages_->count() && pages_->isTabVisible(index))
        pages_->setCurrentIndex(index);
}

void OptionsDialog::ProxyClicked() {
    const bool on = cbxUseProxy_->isChecked();
    // Unchecking the tunnel emits toggled, which runs STunnelClicked and disables the local-client
    // box. Turning the proxy off touches nothing else, so both boxes may end up unchecked.
    if (on) cbxUseSTunnel_->setChecked(false);
    edtProxyAddr_->setEnabled(on);
    edtProxyPort_->setEnabled(on);
}

void OptionsDialog::STunnelClicked() {
    const bool on = cbxUseSTunnel_->isChecked();
    // This cannot loop: ProxyClicked unchecks the tunnel only when the proxy is on, and here the
    // proxy has just been turned off.
    if (on) cbxUseProxy_->setChecked(false);
    cbxUseLocalSTunnelClient_->setEnabled(on);
}

void OptionsDialog::LocalClientClicked() {
    const bool local = cbxUseLocalSTunnelClient_->isChecked();
    // The address and port can be edited only when a remote tunnel client is used. They follow the
    // local box's check state even while that box itself is disabled.
    edtSTunnelClientAddr_->setEnabled(!local);
    edtSTunnelClientPort_->setEnabled(!local);
}

// Fills every page from options_, hidden ones included, so SaveOptions writes back the same values
// for settings the user cannot see.
void OptionsDialog::LoadOptions() {
    TimOptions& o = options_;
    clbVoiceCodecs_->clear();
    // The codec list is rebuilt on each call. Each item stores its codec bit in UserRole and is
    // checked when that bit is set in the saved mask.
    for (const VoiceCodec& c : kVoiceCodecs) {
        auto* item = new QListWidgetItem(c.name, clbVoiceCodecs_);
        item->setData(Qt::UserRole, c.bit);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState((o.SelectedVoiceCodecs & static_cast<int>(c.bit)) ? Qt::Checked
                                                                              : Qt::Unchecked);
    }
    cbxEnabledVAD_->setChecked(o.VADEnabled);
    (o.VADLevel == 1 ? rbtVADLow_ : o.VADLevel == 3 ? rbtVADHigh_ : rbtVADMed_)->setChecked(true);
    cbxAEC_->setChecked(o.AECEnabled);
    cbxAGC_->setChecked(o.AGCEnabled);
    cbxNoiseSupress_->setChecked(o.NoiseSupressEnabled);
    (o.PackageTime == 20   ? rbt20_
     : o.PackageTime == 40 ? rbt40_
     : o.PackageTime == 60 ? rbt60_
                           : rbt50_)
        ->setChecked(true);
    for (QRadioButton* r : {rbtVADHigh_, rbtVADMed_, rbtVADLow_}) r->setEnabled(o.VADEnabled);

    cbxKeypadMapper_->setChecked(o.KeypadMapped);
    btnKeypadMapperSet_->setVisible(o.KeypadMapped);
    // Any nonzero AnswerMode checks the box, while SaveOptions writes back only 0 or 1.
    cbxAnyKeyAnswer_->setChecked(o.AnswerMode != 0);
    cbxHangupAutoHide_->setChecked(o.HangupAutoHide);
    cbxAutoRUN_->setChecked(o.AutoRun);
    cbxStartupHide_->setChecked(o.StartupHide);
    cmbNotifyNewContact_->setChecked(o.NotifyNewConntact);

    const appdb::TUserAccount& acc = o.Account;
    cmbPrimaryNumber_->clear();
    // The account number comes first at index 0, followed by each bound number in the account's
    // order. lbxBindNumbers_ gets the same bound numbers in the same order.
    cmbPrimaryNumber_->addItem(QString::number(acc.Number));
    lbxBindNumbers_->clear();
    for (int i = 0; i < acc.BindNumbers.Count(); ++i) {
        const auto& b = acc.BindNumbers.Items(i);
        cmbPrimaryNumber_->addItem(QString::fromStdString(b.Number));
        auto* item = new QListWidgetItem(QString::fromStdString(b.Number), lbxBindNumbers_);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(b.Enabled ? Qt::Checked : Qt::Unchecked);
    }
    const int primary = cmbPrimaryNumber_->findText(QString::fromStdString(acc.PrimaryNumber));
    // If the primary number is not in the list, the account number at index 0 is selected.
    cmbPrimaryNumber_->setCurrentIndex(primary >= 0 ? primary : 0);
    cbxSavePasswd_->setChecked(acc.SavePasswd);

    // If both proxy and tunnel are stored as on, checking the tunnel next runs STunnelClicked,
    // which unchecks the proxy, so the tunnel wins.
    cbxUseProxy_->setChecked(o.UseProxy);
    edtProxyAddr_->setText(QString::fromStdString(o.ProxyAddress));
    edtProxyPort_->setText(o.ProxyPort ? QString::number(o.ProxyPort) : QString());
    cbxUseSTunnel_->setChecked(o.UseSTunnel);
    cbxUseLocalSTunnelClient_->setChecked(o.UseLocalSTunnelClient);
    edtSTunnelClientAddr_->setText(QString::fromStdString(o.STunnelClientAddress));
    edtSTunnelClientPort_->setText(o.STunnelClientPort ? QString::number(o.STunnelClientPort)
                                                       : QString());
    // The handlers are called explicitly because toggled did not fire for boxes that already
    // matched the loaded state, and those edits would otherwise keep stale enabled states.
    ProxyClicked();
    STunnelClicked();
    LocalClientClicked();

    loggedIn_ = acc.LoggedIn;
    // Every widget on the user page is enabled only while the account is logged in.
    for (QWidget* w : pages_->widget(kUserPage)->findChildren<QWidget*>()) w->setEnabled(loggedIn_);

    (o.DefaultLine == "PSTN" ? rbtLinePSTN_ : rbtLineVoIP_)->setChecked(true);

    cbxVM_AutoLogin_->setChecked(acc.VMAutoLogin);
    // Set explicitly because toggled does not fire when the box already had the loaded state.
    edtVM_Passwd_->setEnabled(acc.VMAutoLogin);
    edtVM_Passwd_->setText(QString::fromStdString(acc.VMPasswd));
}

// Writes every widget back into options_, hidden pages included. TryAccept calls it only after
// validation succeeds.
void OptionsDialog::SaveOptions() {
    TimOptions& o = options_;
    o.VADEnabled = cbxEnabledVAD_->isChecked();
    // If neither high nor medium is checked, the level saved is 1.
    o.VADLevel = rbtVADHigh_->isChecked() ? 3 : rbtVADMed_->isChecked() ? 2 : 1;
    o.AECEnabled = cbxAEC_->isChecked();
    o.AGCEnabled = cbxAGC_->isChecked();
    o.NoiseSupressEnabled = cbxNoiseSupress_->isChecked();
    o.PackageTime = rbt20_->isChecked()   ? 20
                    : rbt40_->isChecked() ? 40
                    : rbt60_->isChecked() ? 60
                                          : 50;
    int mask = 0;
    for (int i = 0; i < clbVoiceCodecs_->count(); ++i) {
        const QListWidgetItem* item = clbVoiceCodecs_->item(i);
        // The mask is the bitwise OR of the checked items' stored bits. For example, checking
        // items with bits 1 and 4 gives 5.
        if (item->checkState() == Qt::Checked) mask |= item->data(Qt::UserRole).toInt();
    }
    o.SelectedVoiceCodecs = mask;

    o.KeypadMapped = cbxKeypadMapper_->isChecked();
    o.AnswerMode = cbxAnyKeyAnswer_->isChecked() ? 1 : 0;
    o.HangupAutoHide = cbxHangupAutoHide_->isChecked();
    o.AutoRun = cbxAutoRUN_->isChecked();
    o.StartupHide = cbxStartupHide_->isChecked();
    o.NotifyNewConntact = cmbNotifyNewContact_->isChecked();

    appdb::TUserAccount& acc = o.Account;
    acc.SetPrimaryNumber(cmbPrimaryNumber_->currentText().toStdString());
    acc.SavePasswd = cbxSavePasswd_->isChecked();
    // Enabled flags are matched by position and only for indexes present in both the list and the
    // account. This relies on LoadOptions having listed the numbers in the account's order.
    for (int i = 0; i < lbxBindNumbers_->count() && i < acc.BindNumbers.Count(); ++i) {
        acc.BindNumbers.Items(i).Enabled = lbxBindNumbers_->item(i)->checkState() == Qt::Checked;
    }

    o.UseProxy = cbxUseProxy_->isChecked();
    o.ProxyAddress = edtProxyAddr_->text().toStdString();
    o.ProxyPort = PortOf(edtProxyPort_);
    o.UseSTunnel = cbxUseSTunnel_->isChecked();
    // A local-client box that is checked but disabled, because the tunnel is off, saves as false.
    o.UseLocalSTunnelClient =
        cbxUseLocalSTunnelClient_->isEnabled() && cbxUseLocalSTunnelClient_->isChecked();
    o.STunnelClientAddress = edtSTunnelClientAddr_->text().toStdString();
    o.STunnelClientPort = PortOf(edtSTunnelClientPort_);

    // Stored as a string. LoadOptions treats any value other than "PSTN" as the VoIP button.
    o.DefaultLine = rbtLinePSTN_->isChecked() ? "PSTN" : "NUV";

    acc.VMAutoLogin = cbxVM_AutoLogin_->isChecked();
    acc.VMPasswd = edtVM_Passwd_->text().toStdString();
}

bool OptionsDialog::eventFilter(QObject* watched, QEvent* event) {
    // A click on the label toggles its check box.
    if (watched == lblVM_Autologin_ && event->type() == QEvent::MouseButtonRelease) {
        cbxVM_AutoLogin_->toggle();
        // Returning true consumes the release so the label does no further handling of it. All
        // other events go to the base filter.
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

// Empty or non-numeric text passes and is saved as 0 by PortOf. A number passes only within 0 to
// 65535. For example, "70000" fails and "abc" passes.
bool OptionsDialog::PortValid(const QLineEdit* box) const {
    bool ok = false;
    const int v = box->text().trimmed().toInt(&ok);
    return !ok || (v >= 0 && v <= 65535);
}

// Checks run in order: voicemail password, then proxy port, then tunnel port. The first failure
// shows a message and returns false without saving, and the options change only after every check
// passes.
bool OptionsDialog::TryAccept() {
    if (cbxVM_AutoLogin_->isChecked()) {
        bool ok = false;
        const int v = edtVM_Passwd_->text().toInt(&ok);
        // The password must parse as an integer other than -1. Empty text or "12ab" fails, while
        // "0042" passes.
        if (!ok || v == -1) {
            ShowMessageBox(this, GetLangStr(2136), AppCaption(), kMbOk);
            return false;
        }
    }
    // A port above 65535 would be cut to another port silently.
    for (QLineEdit* box : {edtProxyPort_, edtSTunnelClientPort_}) {
        if (!PortValid(box)) {
            ShowMessageBox(this, GetLangStr(1927), AppCaption(), kMbOk | kMbIconError);
            // Focus moves to the offending box so the user can correct it right away.
            box->setFocus();
            return false;
        }
    }
    SaveOptions();
    accept();
    return true;
}

// Sets every translatable caption; it runs at construction and again on each language change.
// Captions given fixed text in the constructor are not touched here.
void OptionsDialog::ApplyLanguage() {
    ApplyLanguageFont(this);
    setWindowTitle(Tr(1914));
    pages_->setTabText(kUserPage, Tr(1901));
    lblMyNumber_->setText(Tr(1902));
    lblCallerNumber_->setText(Tr(1903));
    lblSecurity_->setText(Tr(1904));
    cbxSavePasswd_->setText(Tr(1905));
    lblBound_->setText(Tr(1915));
    pages_->setTabText(kMiscPage, Tr(1906));
    lblUsb_->setText(Tr(1907));
    cbxAnyKeyAnswer_->setText(Tr(1908));
    cbxHangupAutoHide_->setText(Tr(1909));
    lblLogin_->setText(Tr(1910));
    cbxAutoRUN_->setText(Tr(1911));
    cbxStartupHide_->setText(Tr(1926));
    lblBook_->setText(Tr(1912));
    cmbNotifyNewContact_->setText(Tr(1913));
    btnOK_->setText(Tr(1015));
    btnCancel_->setText(Tr(1016));
    pages_->setTabText(kAdvancedPage, Tr(1916));
    cbxUseProxy_->setText(Tr(1917));
    lblProxyAddr_->setText(Tr(1918));
    lblProxyPort_->setText(Tr(1919));
    cbxKeypadMapper_->setText(Tr(1920));
    btnKeypadMapperSet_->setText(Tr(1921));
    cbxUseSTunnel_->setText(Tr(1922));
    lblTunnelAddr_->setText(Tr(1923));
    lblTunnelPort_->setText(Tr(1924));
    cbxUseLocalSTunnelClient_->setText(Tr(1925));
    lblVM_Autologin_->setText(Tr(2134));
    lblVM_Passwd_->setText(Tr(2135));
}

// Builds the dialog on the stack, selects pageIndex if that tab is visible and runs it modally. A
// true result means OK passed validation and the options were saved.
bool OptionsDialog::Execute(TimOptions& options, int pageIndex, bool showGatewayPage,
                            std::function<void()> showKeyMapper, QWidget* parent) {
    OptionsDialog dlg(options, showGatewayPage, std::move(showKeyMapper), parent);
    dlg.SetPage(pageIndex);
    return dlg.exec() == QDialog::Accepted;
}

void OptionsDialog::changeEvent(QEvent* e) {
    QDialog::changeEvent(e);
    // Captions are reapplied after the base class has handled the event.
    if (e->type() == QEvent::LanguageChange) ApplyLanguage();
}

}  // namespace ombrix::ui
