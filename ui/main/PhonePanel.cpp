/*
 * Builds and runs the phone area: a header that opens and closes the pad, a screen with status,
 * clock and a clickable info strip, the number box with its list of called numbers, twelve dial
 * keys with call, hang-up, clear, redial, voicemail and forward buttons, and a hidden row of
 * volume sliders. The panel holds no call state. Clicks, keys and every character meant for the
 * number box go to calls_ or cmd_, and the controller writes results back through ShowNumber,
 * SetCallControls, SetStatusText and the other setters. Whether the pad is open is kept only in
 * the "helpKeyword" property, which Collapse and ExpandPanel set and Open reads.
 */
#include "PhonePanel.h"

#include <QAbstractItemView>
#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>

#include "ClockLabel.h"
#include "PanelParts.h"
#include "WindowRules.h"
#include "uibase/Pictures.h"
#include "uibase/UiText.h"

namespace ombrix::ui {

namespace {

// The open panel's designed height in pixels. ExpandPanel fixes the height to the larger of this
// and the layout's minimum.
constexpr int kOpenHeight = 250;
// Shared by the Esc action and the hang-up tooltip, so the hint always names the key that actually
// hangs up.
const QKeySequence kHangupKey(Qt::Key_Escape);

}  // namespace

PhonePanel::PhonePanel(IMainCommands& commands, ICallCommands& calls, QWidget* parent)
    : QWidget(parent), cmd_(commands), calls_(calls) {
    setObjectName("panPhone");
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet("#panPhone { background: #143f73; }");
    auto* pl = new QVBoxLayout(this);
    pl->setContentsMargins(0, 0, 0, 0);
    pl->setSpacing(0);
    // BuildHeader adds itself through layout(), so the vertical layout must already be set on this
    // widget.
    BuildHeader();

    panDialpad_ = MakePanel(this, "panDialpad");
    auto* dl = new QVBoxLayout(panDialpad_);
    // Tight enough for the pad to fit the open panel's fixed height.
    dl->setContentsMargins(6, 3, 6, 3);
    dl->setSpacing(2);
    // Each builder appends to panDialpad_'s layout, so this call order is the pad's top-to-bottom
    // order. dl must exist before the first call.
    BuildScreen(panDialpad_);
    BuildNumberRow(panDialpad_);
    BuildKeys(panDialpad_);
    BuildVolumes(panDialpad_);
    pl->addWidget(panDialpad_);
}

void PhonePanel::BuildHeader() {
    auto* header = MakePanel(
        this, "RzPanel3",
        "background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #5b9be0, stop:1 #1f5fa8);");
    header->setFixedHeight(22);
    bmpHeaderLeft_ = Named(new ClickLabel(header), "bmpPhoneStatusHeaderLeft");
    lblHeaderLeft_ = ClickableLabel(header, "lblPhoneStatusHeaderLeft");
    lblHeaderLeft_->setStyleSheet("color: white;");
    btnHeader_ = Named(new BmpButton(header), "btnPhoneStatusHeader");
    // Clicks on the picture and the text at the header's left are forwarded as clicks on
    // btnHeader_, so the whole header toggles the pad.
    connect(bmpHeaderLeft_, &ClickLabel::clicked, btnHeader_, &QAbstractButton::click);
    connect(lblHeaderLeft_, &ClickLabel::clicked, btnHeader_, &QAbstractButton::click);
    connect(btnHeader_, &QAbstractButton::clicked, this, [this] {
        // Open() reads the helpKeyword property, so the toggle follows whatever Collapse or
        // ExpandPanel last recorded.
        if (Open())
            Collapse();
        else
            ExpandPanel();
    });
    auto* hl = new QHBoxLayout(header);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->addWidget(bmpHeaderLeft_);
    hl->addWidget(lblHeaderLeft_, 1);
    hl->addWidget(btnHeader_);
    layout()->addWidget(header);
}

void PhonePanel::BuildScreen(QWidget* parent) {
    auto* screen = MakePanel(
        parent, "pnlScreen",
        "background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #e9f2dc, stop:1 #cfe0b8);"
        " border: 1px solid #0d2238; border-radius: 4px;");
    lblStatus_ = PlainLabel(screen, "lblStatus");
    lblNowTime_ = Named(new ClockLabel(screen), "lblNowTime");
    lblStatus_->setStyleSheet(
        "color: #16324f; font-weight: bold; border: none; background: transparent;");
    lblNowTime_->setStyleSheet("color: #16324f; border: none; background: transparent;");
    pnlInfo_ = Named(new ClickPanel(screen), "pnlInfo");
    pnlInfo_->setCursor(Qt::PointingHandCursor);
    lblInfo_ = ClickableLabel(pnlInfo_, "TntLabel1");
    lblInfo_->setStyleSheet("color: #9c2323; border: none; background: transparent;");
    auto* il = new QHBoxLayout(pnlInfo_);
    il->setContentsMargins(0, 0, 0, 0);
    il->addWidget(lblInfo_);
    // The strip and its label both report clicks, so a click anywhere on the info text reaches
    // calls_.InfoClick.
    connect(pnlInfo_, &ClickPanel::clicked, this, [this] { calls_.InfoClick(); });
    connect(lblInfo_, &ClickLabel::clicked, this, [this] { calls_.InfoClick(); });
    // Stays hidden until ShowInfo puts text in it. HideInfo hides it again.
    pnlInfo_->hide();
    auto* sl = new QGridLayout(screen);
    sl->setContentsMargins(6, 3, 6, 3);
    sl->setVerticalSpacing(0);
    sl->addWidget(lblStatus_, 0, 0);
    sl->addWidget(lblNowTime_, 0, 1, Qt::AlignRight);
    // The info strip takes the second row and spans both columns, under the status and the clock.
    sl->addWidget(pnlInfo_, 1, 0, 1, 2);
    parent->layout()->addWidget(screen);
}

void PhonePanel::BuildNumberRow(QWidget* parent) {
    auto* numberRow = MakePanel(parent, "RzPanel5");
    auto* nl = new QHBoxLayout(numberRow);
    nl->setContentsMargins(0, 0, 0, 0);
    nl->setSpacing(2);
    btnContacts_ = Named(new BmpButton(numberRow), "btnContacts");
    btnContacts_->hide();
    connect(btnContacts_, &QAbstractButton::clicked, this, [this] { cmd_.ShowContacts(); });
    cbxCalled_ = Named(new QComboBox(numberRow), "cbxCalled");
    cbxCalled_->setEditable(true);
    // The line edit is created first and handed to the combo box as its editable part, so its
    // object name, its 64-character limit and the filters below apply to the text the user sees.
    edtRemoteNumber_ = Named(new QLineEdit(cbxCalled_), "edtRemoteNumber");
    edtRemoteNumber_->setMaxLength(64);
    cbxCalled_->setLineEdit(edtRemoteNumber_);
    // Enter never adds the typed text to the list. The list changes only through SetCalledNumbers,
    // MoveCalledToTop, RemoveCalledNumber and ClearCalledNumbers.
    cbxCalled_->setInsertPolicy(QComboBox::NoInsert);
    // The combo box holds the focus and hands typed keys straight to its line
    // edit, so both are watched; drops and the edit's own menu would change the
    // text behind the phone logic's back.
    cbxCalled_->installEventFilter(this);
    edtRemoteNumber_->installEventFilter(this);
    edtRemoteNumber_->setAcceptDrops(false);
    cbxCalled_->setAcceptDrops(false);
    // ShowNumberBoxMenu replaces the edit's built-in menu, whose cut, paste and delete would
    // change the text directly.
    edtRemoteNumber_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(edtRemoteNumber_, &QWidget::customContextMenuRequested, this,
            &PhonePanel::ShowNumberBoxMenu);
    // activated comes only from a user's pick in the list. The text goes to calls_, which decides
    // what the box then shows.
    connect(cbxCalled_, &QComboBox::activated, this,
            [this](int index) { calls_.NumberChosen(cbxCalled_->itemText(index).toStdString()); });
    // Caret and selection moves are reported so the controller knows where the next digit lands.
    // ReportCaret stays silent while showing_ is set.
    connect(edtRemoteNumber_, &QLineEdit::cursorPositionChanged, this, [this] { ReportCaret(); });
    connect(edtRemoteNumber_, &QLineEdit::selectionChanged, this, [this] { ReportCaret(); });
    nl->addWidget(btnContacts_);
    nl->addWidget(cbxCalled_, 1);
    parent->layout()->addWidget(numberRow);
}

void PhonePanel::BuildKeys(QWidget* parent) {
    auto* keys = MakePanel(parent, "RzPanel4");
    auto* kl = new QGridLayout(keys);
    kl->setContentsMargins(0, 0, 0, 0);
    kl->setHorizontalSpacing(4);
    kl->setVerticalSpacing(2);
    // The names are indexed by key value: 0 to 9 are the digits, 10 is the '*' key and 11 the '#'
    // key, matching DialKeyClick and the key pictures.
    static const char* const kKeyNames[12] = {"btnKey0", "btnKey1", "btnKey2", "btnKey3",
                                              "btnKey4", "btnKey5", "btnKey6", "btnKey7",
                                              "btnKey8", "btnKey9", "btnKeyA", "btnKeyB"};
    for (int i = 0; i < 12; ++i) {
        dialKeys_[i] = Named(new BmpButton(keys), kKeyNames[i]);
        // A click keeps the focus in the number box, so typing goes on there.
        dialKeys_[i]->setFocusPolicy(Qt::TabFocus);
        connect(dialKeys_[i], &QAbstractButton::clicked, this, [this, i] { DialKeyClick(i); });
    }
    // Telephone order: 1 2 3 / 4 5 6 / 7 8 9 / * 0 #
    const int order[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 11};
    // pos / 3 is the row and pos % 3 the column. For example, pos 9 lands at row 3, column 0 with
    // order[9] = 10, the '*' key, and pos 10 lands at row 3, column 1 with key 0.
    for (int pos = 0; pos < 12; ++pos) kl->addWidget(dialKeys_[order[pos]], pos / 3, pos % 3);
    btnCallout_ = Named(new BmpButton(keys), "btnCallout");
    btnHangup_ = Named(new BmpButton(keys), "btnHangup");
    btnKeyClear_ = Named(new BmpButton(keys), "btnKeyClear");
    // imgCallout_ shares grid cell (0,3) with btnCallout_. ShowCallPicture shows one and hides the
    // other, and a click on the picture is forwarded as a call-button click.
    imgCallout_ = Named(new ClickLabel(keys), "imgCallout");
    imgCallout_->hide();
    connect(imgCallout_, &ClickLabel::clicked, btnCallout_, &QAbstractButton::click);
    kl->addWidget(btnCallout_, 0, 3);
    kl->addWidget(imgCallout_, 0, 3);
    kl->addWidget(btnHangup_, 1, 3);
    kl->addWidget(btnKeyClear_, 2, 3);
    btnKeyRedial_ = Named(new BmpButton(keys), "btnKeyRedial");
    btnVoicemail_ = Named(new BmpButton(keys), "btnVoicemail");
    btnCallforward_ = Named(new BmpButton(keys), "btnCallforward");
    auto* small = new QHBoxLayout;
    small->setSpacing(4);
    small->addWidget(btnKeyRedial_);
    small->addWidget(btnVoicemail_);
    small->addWidget(btnCallforward_);
    // The small buttons go in row 4, below the fourth keypad row, and span all four columns.
    kl->addLayout(small, 4, 0, 1, 4, Qt::AlignLeft);
    // Like the dial keys, these take focus only by Tab, so clicking them leaves the focus in the
    // number box.
    for (BmpButton* b :
         {btnCallout_, btnHangup_, btnKeyClear_, btnKeyRedial_, btnVoicemail_, btnCallforward_})
        b->setFocusPolicy(Qt::TabFocus);
    connect(btnCallout_, &QAbstractButton::clicked, this, [this] { calls_.ReportDialClick(); });
    connect(btnHangup_, &QAbstractButton::clicked, this, [this] { calls_.HangupClick(); });
    // Esc hangs up (or refuses a ringing call) wherever the focus is in the
    // window, with the pad open or closed, whenever the button could be clicked.
    auto* hangupKey = new QAction(this);
    hangupKey->setObjectName("actHangupKey");
    hangupKey->setShortcut(kHangupKey);
    hangupKey->setShortcutContext(Qt::WindowShortcut);
    connect(hangupKey, &QAction::triggered, this, [this] {
        // A shortcut fires even when the button is disabled, so the same enabled state that gates
        // a click gates the key.
        if (btnHangup_->isEnabled()) calls_.HangupClick();
    });
    // The action belongs to the panel itself, not to the pad. Collapse hides only panDialpad_, so
    // the shortcut stays.
    addAction(hangupKey);
    connect(btnKeyClear_, &QAbstractButton::clicked, this, [this] { calls_.ClearKey(); });
    connect(btnKeyRedial_, &QAbstractButton::clicked, this, [this] { calls_.Redial(); });
    connect(btnVoicemail_, &QAbstractButton::clicked, this, [this] { calls_.CallVoicemail(); });
    connect(btnCallforward_, &QAbstractButton::clicked, this,
            [this] { cmd_.OpenWebPage("call_fwd"); });
    // addWidget with stretch and alignment belongs to QBoxLayout. parent's layout is the
    // QVBoxLayout made in the constructor.
    static_cast<QBoxLayout*>(parent->layout())->addWidget(keys, 0, Qt::AlignHCenter);
}

void PhonePanel::BuildVolumes(QWidget* parent) {
    auto* volumes = MakePanel(parent, "RzPanel6");
    btnSpeaker_ = Named(new JxInvertButton(volumes), "btnSpeaker");
    btnMicro_ = Named(new JxInvertButton(volumes), "btnMicro");
    tkbSpeaker_ = Named(new QSlider(Qt::Vertical, volumes), "tkbSpeaker");
    tkbMicro_ = Named(new QSlider(Qt::Vertical, volumes), "tkbMicro");
    for (QSlider* s : {tkbSpeaker_, tkbMicro_}) {
        s->setRange(0, 10);
        s->setFixedHeight(60);
    }
    // valueChanged also fires when SetSpeakerVolume or SetMicVolume moves a slider, so the
    // controller also hears the positions it sets itself.
    connect(tkbSpeaker_, &QSlider::valueChanged, this,
            [this](int v) { cmd_.SpeakerTrackChanged(v); });
    connect(tkbMicro_, &QSlider::valueChanged, this, [this](int v) { cmd_.MicroTrackChanged(v); });
    connect(btnSpeaker_, &JxInvertButton::clicked, this, &PhonePanel::SpeakerClicked);
    connect(btnMicro_, &JxInvertButton::clicked, this, &PhonePanel::MicroClicked);
    auto* vl = new QGridLayout(volumes);
    vl->addWidget(btnSpeaker_, 0, 0);
    vl->addWidget(tkbSpeaker_, 1, 0);
    vl->addWidget(btnMicro_, 0, 1);
    vl->addWidget(tkbMicro_, 1, 1);
    // The whole volume row starts hidden. Nothing in this panel shows it.
    volumes->hide();
    parent->layout()->addWidget(volumes);
}

void PhonePanel::LoadPictures() {
    // The picture names follow the key index: key10 is the '*' key and key11 the '#' key.
    for (int i = 0; i < 12; ++i) dialKeys_[i]->LoadPictures(QString("key%1").arg(i));
    btnCallout_->LoadPictures("key_phoneOn");
    // Uses the ring picture when it exists. When that lookup comes back null, it falls back to the
    // pressed call-button picture.
    imgCallout_->setPixmap(Pictures::Get("key_PhoneRing.gif").isNull()
                               ? Pictures::Get("key_phoneOn_down.bmp")
                               : Pictures::Get("key_PhoneRing.gif"));
    // Reloading pictures hides the ring picture again, but it does not re-show btnCallout_. Only
    // ShowCallPicture sets that pair back in step.
    imgCallout_->hide();
    btnHangup_->LoadPictures("key_phoneOff");
    btnKeyClear_->LoadPictures("key_Clear");
    btnKeyRedial_->LoadPictures("buttonRedial");
    btnVoicemail_->LoadPictures("buttonVoicemail");
    btnCallforward_->LoadPictures("buttonCallDivert");
    btnSpeaker_->SetBmpOn(Pictures::Get("spk_on.bmp"));
    btnSpeaker_->SetBmpOff(Pictures::Get("spk_off.bmp"));
    btnMicro_->SetBmpOn(Pictures::Get("mic_on.bmp"));
    btnMicro_->SetBmpOff(Pictures::Get("mic_off.bmp"));
    btnContacts_->SetPictures(Pictures::Get("phonebooks.bmp"), Pictures::Get("phonebooks.bmp"),
                              Pictures::Get("phonebooks.bmp"));
    const QCursor hand = Pictures::HandCursor();
    btnSpeaker_->setCursor(hand);
    btnMicro_->setCursor(hand);
}

void PhonePanel::ApplyCaptions() {
    // Indexed by phone state. Only states 1 to 9 have a text id; index 0 is never read. For
    // example, state 5 shows text 1009, and state 0 or any state above 9 shows "Unknown".
    static const int kStateText[10] = {0, 1002, 1003, 1004, 1005, 1009, 1008, 1006, 1007, 1010};
    const std::uint8_t ps = cmd_.PhoneStateNow();
    lblStatus_->setText(ps >= 1 && ps <= 9 ? Tr(kStateText[ps]) : QString("Unknown"));
    // The header says what a click on it does.
    lblHeaderLeft_->setText(Tr(Open() ? 2150 : 2025));
}

void PhonePanel::ApplyHints() {
    btnCallforward_->setToolTip(Tr(5003));
    btnKeyRedial_->setToolTip(Tr(5005));
    btnVoicemail_->setToolTip(Tr(5007));
    btnKeyClear_->setToolTip(Tr(5016));
    btnHangup_->setToolTip(
        QString("%1 (%2)").arg(Tr(5017), kHangupKey.toString(QKeySequence::NativeText)));
    btnCallout_->setToolTip(Tr(5018));
    UpdateMuteHint();
    // Chooses the same header hint that ExpandPanel (5021) or Collapse (5022) set for the current
    // state.
    btnHeader_->setToolTip(Tr(Open() ? 5021 : 5022));
}

void PhonePanel::UpdateMuteHint() {
    // Off picks 5019 for the mic and 5023 for the speaker; any other state picks 5020 or 5024.
    // MicroClicked and SpeakerClicked choose from the same pairs.
    btnMicro_->setToolTip(Tr(btnMicro_->GetState() == JxInvertButton::isOff ? 5019 : 5020));
    btnSpeaker_->setToolTip(Tr(btnSpeaker_->GetState() == JxInvertButton::isOff ? 5023 : 5024));
}

// ---------------------------------------------------------------------------
// Controls, opening and closing

void PhonePanel::SetCallControls(const CallControlsState& s) {
    // Every dial key and each listed control follow dialPad alone. The call and redial buttons
    // below also need their own flag.
    for (BmpButton* k : dialKeys_) k->setEnabled(s.dialPad);
    for (QWidget* w :
         std::initializer_list<QWidget*>{btnHangup_, btnKeyClear_, cbxCalled_, btnContacts_,
                                         btnSpeaker_, btnMicro_, tkbSpeaker_, tkbMicro_})
        w->setEnabled(s.dialPad);
    // For example, dialPad true with callButton false leaves the pad usable but the call button
    // disabled.
    btnCallout_->setEnabled(s.dialPad && s.callButton);
    btnKeyRedial_->setEnabled(s.dialPad && s.redialButton);
}

void PhonePanel::ShowCallPicture(bool show) {
    imgCallout_->setVisible(show);
    btnCallout_->setVisible(!show);
}

bool PhonePanel::Open() const {
    // Any value other than "close", including no property at all, counts as open. A fresh panel
    // therefore reads as open until Collapse runs.
    return property("helpKeyword").toString() != "close";
}

void PhonePanel::Collapse() {
    btnHeader_->setToolTip(Tr(5022));
    lblHeaderLeft_->setToolTip(Tr(5022));
    // This property is the only record of open or closed; Open, ApplyCaptions and ApplyHints all
    // read it.
    setProperty("helpKeyword", "close");
    btnHeader_->SetPictures(Pictures::Get("phoneStatusHeader1.bmp"),
                            Pictures::Get("phoneStatusHeader1_down.bmp"),
                            Pictures::Get("phoneStatusHeader1.bmp"));
    bmpHeaderLeft_->setPixmap(Pictures::Get("phoneStatusHeader1.bmp"));
    panDialpad_->hide();
    // Back to the header's own height.
    setMinimumHeight(0);
    setMaximumHeight(QWIDGETSIZE_MAX);
    lblHeaderLeft_->setText(Tr(2025));
}

void PhonePanel::ExpandPanel() {
    btnHeader_->setToolTip(Tr(5021));
    lblHeaderLeft_->setToolTip(Tr(5021));
    setProperty("helpKeyword", "open");
    btnHeader_->SetPictures(Pictures::Get("phoneStatusHeader.bmp"),
                            Pictures::Get("phoneStatusHeader_down.bmp"),
                            Pictures::Get("phoneStatusHeader.bmp"));
    bmpHeaderLeft_->setPixmap(Pictures::Get("phoneStatusHeader.bmp"));
    panDialpad_->show();
    // The designed height, or what the pad needs when its font or pictures ask
    // for more: a fixed height below that cut the bottom rows off.
    layout()->activate();
    // activate() first makes the minimum size current. If the layout needs 270 pixels, the height
    // becomes 270; if it needs 200, the height becomes 250.
    setFixedHeight(std::max(kOpenHeight, layout()->totalMinimumSize().height()));
    lblHeaderLeft_->setText(Tr(2150));
}

// ---------------------------------------------------------------------------
// The screen

void PhonePanel::SetStatusText(const std::string& text) {
    // ApplyCaptions later replaces this text with the one for the current phone state.
    lblStatus_->setText(QString::fromStdString(text));
}

void PhonePanel::ShowStatusLabel() {
    lblStatus_->show();
}

void PhonePanel::SetClockText(const std::string& text) {
    lblNowTime_->SetTime(QString::fromStdString(text));
}

void PhonePanel::ShowClock() {
    lblNowTime_->show();
}

void PhonePanel::ShowInfo(const std::string& text) {
    lblInfo_->setText(QString::fromStdString(text));
    pnlInfo_->show();
}

void PhonePanel::HideInfo() {
    pnlInfo_->hide();
}

// ---------------------------------------------------------------------------
// Number box

QString PhonePanel::Placeholder() const {
    return Tr(2008);
}

void PhonePanel::ReportCaret() {
    if (showing_) return;
    const int caret = edtRemoteNumber_->cursorPosition();
    // With a selection, it reports the caret, the selection start and the selection length.
    // Without one, it reports the caret as both position and start, with length 0. For example,
    // selecting "23" in "12345" reports start 1 and length 2.
    if (edtRemoteNumber_->hasSelectedText())
        calls_.NumberCaretMoved(caret, edtRemoteNumber_->selectionStart(),
                                static_cast<int>(edtRemoteNumber_->selectedText().size()));
    else
        calls_.NumberCaretMoved(caret, caret, 0);
}

void PhonePanel::ShowNumber(const NumberBox& box) {
    showing_ = true;
    // setText puts the caret at the end, so the controller's caret is restored afterwards.
    // showing_ keeps both moves from being reported back.
    edtRemoteNumber_->setText(QString::fromStdString(box.text));
    edtRemoteNumber_->setCursorPosition(box.caret);
    showing_ = false;
}

void PhonePanel::ShowNumberHint() {
    showing_ = true;
    // The hint is real text in the box, fully selected. showing_ keeps this write from being
    // reported as a caret move.
    edtRemoteNumber_->setText(Placeholder());
    edtRemoteNumber_->selectAll();
    showing_ = false;
}

template <typename F>
void PhonePanel::KeepingText(F change) {
    // Changing the combo's items can replace its editable text, so the number on show is saved and
    // put back.
    const QString keep = edtRemoteNumber_->text();
    change();
    // This setText runs without showing_ set, so the caret move it causes is reported through
    // ReportCaret.
    edtRemoteNumber_->setText(keep);
}

void PhonePanel::SetCalledNumbers(const std::vector<std::string>& numbers) {
    KeepingText([&] {
        cbxCalled_->clear();
        for (const auto& n : numbers) cbxCalled_->addItem(QString::fromStdString(n));
    });
}

void PhonePanel::MoveCalledToTop(const std::string& text) {
    const QString number = QString::fromStdString(text);
    KeepingText([&] {
        const int i = cbxCalled_->findText(number);
        if (i >= 0) cbxCalled_->removeItem(i);
        // findText finds only the first match, so one existing copy is removed before the number
        // goes in at index 0.
        cbxCalled_->insertItem(0, number);
    });
}

void PhonePanel::RemoveCalledNumber(const std::string& number) {
    KeepingText([&] {
        const int i = cbxCalled_->findText(QString::fromStdString(number));
        if (i >= 0) cbxCalled_->removeItem(i);
    });
}

void PhonePanel::ClearCalledNumbers() {
    KeepingText([&] { cbxCalled_->clear(); });
}

void PhonePanel::CloseCalledDropDown() {
    cbxCalled_->hidePopup();
}

void PhonePanel::StepCalledSelection(bool up) {
    if (cbxCalled_->count() == 0) return;
    int i = cbxCalled_->currentIndex() + (up ? -1 : 1);
    // Clamping keeps the step inside the list. With no current item (-1), down gives 0 and up
    // gives -2, which clamps to 0.
    i = std::clamp(i, 0, cbxCalled_->count() - 1);
    cbxCalled_->setCurrentIndex(i);
    // setCurrentIndex does not emit activated, so the controller is told directly, as for a pick
    // from the list.
    calls_.NumberChosen(cbxCalled_->itemText(i).toStdString());
}

void PhonePanel::FocusNumberBox() {
    cbxCalled_->setFocus(Qt::OtherFocusReason);
}

void PhonePanel::ClickCall() {
    btnCallout_->click();
}

bool PhonePanel::eventFilter(QObject* watched, QEvent* event) {
    // Returning true swallows the event before the combo box or the edit sees it.
    if ((watched == cbxCalled_ || watched == edtRemoteNumber_) && NumberBoxEvent(watched, event))
        return true;
    return QWidget::eventFilter(watched, event);
}

// Every key that would change the number box goes to the controller, which
// puts digits in (with their key tones) exactly as the dial pad does; moving
// the caret and selecting stay with the box.
bool PhonePanel::NumberBoxEvent(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(event);
        // A paste is not inserted directly. It is typed character by character through the
        // controller, like the dial pad.
        if (k->matches(QKeySequence::Paste)) {
            TypeIntoNumberBox(QGuiApplication::clipboard()->text(QClipboard::Clipboard));
            return true;
        }
        // Cut, Undo, Redo and Delete are swallowed outright, because each would change the text
        // without the controller.
        if (k->matches(QKeySequence::Cut) || k->matches(QKeySequence::Undo) ||
            k->matches(QKeySequence::Redo) || k->key() == Qt::Key_Delete)
            return true;
        if (k->key() == Qt::Key_Backspace) {
            // Backspace and Enter reach the controller as the control characters '\b' and '\r', on
            // the same path as typed digits.
            calls_.NumberKeyPress('\b');
            return true;
        }
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            calls_.NumberKeyPress('\r');
            return true;
        }
        // Copy and Select All pass through to the edit, since neither changes the text.
        if (k->matches(QKeySequence::Copy) || k->matches(QKeySequence::SelectAll)) return false;
        const QString t = k->text();
        if (t.size() == 1 && t[0].isPrint()) {
            // With Ctrl or Alt a character is no digit typed (and never lands in the box).
            if (!(k->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
                TypeIntoNumberBox(t);
            // Every single printable character is swallowed, even with a modifier held, so none
            // lands in the box directly.
            return true;
        }
        // Other keys, such as the arrows, Home and End, reach the edit and move the caret there.
        return false;
    }
    // The middle button pastes the X selection.
    if (watched == edtRemoteNumber_ && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton) {
        if (QGuiApplication::clipboard()->supportsSelection())
            TypeIntoNumberBox(QGuiApplication::clipboard()->text(QClipboard::Selection));
        // The event is swallowed even without a selection clipboard, so the edit's own
        // middle-button paste never runs.
        return true;
    }
    return false;
}

void PhonePanel::TypeIntoNumberBox(const QString& text) {
    for (QChar c : text) {
        const char16_t u = c.unicode();
        // Only printable ASCII 0x20 to 0x7E is forwarded. For example, a pasted "12\n34" sends
        // '1', '2', '3', '4', and tabs and non-ASCII characters are dropped.
        if (u >= 0x20 && u < 0x7F) calls_.NumberKeyPress(static_cast<char>(u));
    }
}

void PhonePanel::ShowNumberBoxMenu(const QPoint& pos) {
    QMenu menu(this);
    menu.setObjectName("mnuNumberBox");
    QAction* copy = menu.addAction(QIcon::fromTheme("edit-copy"), Tr(2165));
    // Copy is enabled only with a selection, and it uses the edit's own copy, which leaves the
    // text unchanged.
    copy->setEnabled(edtRemoteNumber_->hasSelectedText());
    connect(copy, &QAction::triggered, edtRemoteNumber_, &QLineEdit::copy);
    QAction* paste = menu.addAction(QIcon::fromTheme("edit-paste"), Tr(2166));
    // Paste is enabled only while the box is enabled and the clipboard holds text. It types
    // through the controller like a keyboard paste.
    paste->setEnabled(cbxCalled_->isEnabled() &&
                      !QGuiApplication::clipboard()->text(QClipboard::Clipboard).isEmpty());
    connect(paste, &QAction::triggered, this, [this] {
        TypeIntoNumberBox(QGuiApplication::clipboard()->text(QClipboard::Clipboard));
    });
    QAction* all = menu.addAction(Tr(2167));
    connect(all, &QAction::triggered, edtRemoteNumber_, &QLineEdit::selectAll);
    // exec blocks until the menu closes, so the menu can live on the stack.
    menu.exec(edtRemoteNumber_->mapToGlobal(pos));
}

// ---------------------------------------------------------------------------
// Volumes, keys, mute

int PhonePanel::GetSpeakerVolume() {
    return VolumeForSliderPosition(tkbSpeaker_->value());
}

int PhonePanel::GetMicVolume() {
    return VolumeForSliderPosition(tkbMicro_->value());
}

void PhonePanel::SetSpeakerVolume(int volume) {
    const int pos = SliderPositionForVolume(volume);
    // Only a changed position is set, and that fires valueChanged and so cmd_.SpeakerTrackChanged.
    if (tkbSpeaker_->value() != pos) tkbSpeaker_->setValue(pos);
}

void PhonePanel::SetMicVolume(int volume) {
    const int pos = SliderPositionForVolume(volume);
    if (tkbMicro_->value() != pos) tkbMicro_->setValue(pos);
}

void PhonePanel::DialKeyClick(int index) {
    // Indexes outside 0 to 11 are ignored. For example, 7 sends '7', 10 sends '*' and 11 sends
    // '#'.
    if (index < 0 || index > 11) return;
    const char key = index <= 9 ? static_cast<char>('0' + index) : index == 10 ? '*' : '#';
    calls_.KeyDigit(key);
}

void PhonePanel::SpeakerClicked() {
    const bool wasOn = btnSpeaker_->GetState() == JxInvertButton::isOn;
    // The mute flag is the state read at the click: on asks for mute. The tooltip then matches
    // what UpdateMuteHint picks for that state.
    cmd_.SpeakerMute(wasOn);
    btnSpeaker_->setToolTip(Tr(wasOn ? 5024 : 5023));
}

void PhonePanel::MicroClicked() {
    const bool wasOn = btnMicro_->GetState() == JxInvertButton::isOn;
    cmd_.MicroMute(wasOn);
    btnMicro_->setToolTip(Tr(wasOn ? 5020 : 5019));
}

}  // namespace ombrix::ui
