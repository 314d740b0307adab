/*
 * Implements the chat window for one session. It builds the widgets, keeps the caption and contact
 * actions in step with the members, and passes typed text to model_ after echoing it locally.
 * Events from elsewhere enter through Deliver. Deliver stores each event in inbox_ and posts only
 * its key to the platform message target. HandleMessage takes the event back and dispatches it to
 * the Show… handlers. A single reply time-out (timeoutJob_, timeoutEvent_) is run through the
 * host's OnAddTimeout and OnRemoveTimeout callbacks, and any session event cancels it. closeEvent
 * reports the close once. The destructor cancels the time-out, joins the reader thread and
 * destroys the message target.
 */
#include "parlovine_widgets/ChatFrm.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <atomic>
#include <memory>

#include "ChatFrmLook.h"
#include "foundation/Funbase.h"
#include "morvandel/Morvandel.h"
#include "parlovine_model/ParlovineVar.h"
#include "parlovine_model/TextUtil.h"
#include "parlovine_widgets/ChatMgmts.h"
#include "parlovine_widgets/ParlovineUtils.h"
#include "parlovine_widgets/UserStateMgmts.h"
#include "platform/registry.h"

namespace parlovine {

using namespace chatfrm;

namespace {

// Counts QString units, i.e. UTF-16 code units. Above this the send buttons are disabled and
// SendText does nothing, so a 513-unit text stays in the compose area.
constexpr int kComposeMax = 512;
// An SMS longer than this gets a message box instead of being sent; the text is kept.
constexpr int kSmsMax = 70;
// Passed to OnAddTimeout as the length of the time-out, in whatever unit the host uses.
constexpr int kReplyTicks = 10;
// The splitter cannot collapse either pane below these heights.
constexpr int kTranscriptMinHeight = 120;
constexpr int kComposeMinHeight = 110;

// A session error in the user's language; its number when the language has no text.
std::u16string ErrorText(int32_t code) {
    // An id of 0 means the language has no text. The fallback casts the code to uint8_t first, so
    // 300 is shown as 44.
    const int32_t id = TChatSession::ErrorTextId(code);
    const std::u16string text = id ? LangStr(id) : std::u16string();
    return text.empty() ? ToText(static_cast<uint8_t>(code)) : text;
}

}  // namespace

TfrmChat::TfrmChat(const TParlovineHost& host, const TFriendTable& friends, int32_t ownId,
                   TSessionPtr session, Events events)
    : host_(host),
      friends_(friends),
      ownId_(ownId),
      session_(std::move(session)),
      events_(std::move(events)),
      model_(ownId, host, *this),
      lblPeer_(new QLabel(this)),
      transcript_(new QTextBrowser(this)),
      lblStates_(new QLabel(this)),
      compose_(new QTextEdit(this)),
      lblHint_(new QLabel(this)),
      btnSend_(new QPushButton(this)),
      btnSendSms_(new QPushButton(this)),
      btnHangup_(new QPushButton(this)),
      btnFont_(new QPushButton(this)) {
    setObjectName("frmChat");
    // Closing only hides the window; the object lives on until its owner deletes it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setMinimumSize(550, 350);
    // A 640-pixel screen gets the small first size; every other screen the roomy one.
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Only an exact 640-pixel width counts; 641 or 800 get 580×520.
    if (screen != nullptr && screen->geometry().width() == 640)
        resize(550, 350);
    else
        resize(580, 520);
    lblPeer_->setObjectName("lblPeer");
    transcript_->setObjectName("reTranscript");
    lblStates_->setObjectName("lblStates");
    compose_->setObjectName("reCompose");
    lblHint_->setObjectName("lblHint");
    btnSend_->setObjectName("btnSend");
    btnSendSms_->setObjectName("btnSendSms");
    btnHangup_->setObjectName("btnHangup");
    btnFont_->setObjectName("btnFont");
    // Names and texts from peers and servers are never taken as markup.
    for (QLabel* l : {lblPeer_, lblStates_, lblHint_}) l->setTextFormat(Qt::PlainText);
    transcript_->setReadOnly(true);
    // Links are never followed by the browser itself; clicks reach OpenClickedLink through
    // anchorClicked.
    transcript_->setOpenLinks(false);
    transcript_->setOpenExternalLinks(false);
    compose_->setAcceptRichText(false);
    // Lets eventFilter see Enter before the edit inserts a line break.
    compose_->installEventFilter(this);
    // Shown later: the state panel when a state line exists, hang-up once a call is admitted.
    lblStates_->hide();
    btnHangup_->hide();
    btnFont_->hide();
    const TParlovineHost& s = host_;
    // Same rule as the friend-request dialog: name and positive size apply independently.
    if (!s.FontName().empty() || s.FontSize() > 0) {
        QFont f = font();
        if (!s.FontName().empty()) f.setFamily(QString::fromStdString(s.FontName()));
        if (s.FontSize() > 0) f.setPointSize(s.FontSize());
        setFont(f);
    }
    QFont bold = lblPeer_->font();
    bold.setBold(true);
    lblPeer_->setFont(bold);
    QPalette navy = lblPeer_->palette();
    navy.setColor(QPalette::WindowText, Readable(QColor(0, 0, 0x80), navy.color(QPalette::Window),
                                                 navy.color(QPalette::WindowText)));
    lblPeer_->setPalette(navy);
    btnSend_->setText(Q(LangStr(4041)));
    btnSendSms_->setText(Q(LangStr(4108)));
    btnSend_->setToolTip(Q(LangStr(5012)));
    btnSendSms_->setToolTip(Q(LangStr(5013)));
    btnSend_->setCursor(Qt::PointingHandCursor);
    btnSendSms_->setCursor(Qt::PointingHandCursor);
    const std::u16string fontCaption = LangStr(4080);
    // When language text 4080 is empty, a built-in caption is used.
    btnFont_->setText(fontCaption.empty() ? QString::fromUtf8("\u5b57\u4f53") : Q(fontCaption));

    auto* layout = new QVBoxLayout(this);
    // Creates menuBar_, which the next line installs.
    BuildMenus();
    layout->setMenuBar(menuBar_);
    auto* tools = new QHBoxLayout();
    btnCallNet_ = ContactButton("btnCallNet", 4107, actCallNet_);
    btnCallMobile_ = ContactButton("btnCallMobile", 5009, actCallMobile_);
    btnCallOffice_ = ContactButton("btnCallOffice", 5010, actCallOffice_);
    btnCallHome_ = ContactButton("btnCallHome", 5008, actCallHome_);
    btnMail_ = ContactButton("btnMail", 5011, actMail_);
    for (QToolButton* b : {btnCallNet_, btnCallMobile_, btnCallOffice_, btnCallHome_, btnMail_})
        tools->addWidget(b);
    tools->addStretch(1);
    layout->addLayout(tools);
    layout->addWidget(lblPeer_);
    // Transcript above, compose area below; neither gets smaller than it can be used.
    splitter_ = new QSplitter(Qt::Vertical, this);
    splitter_->setObjectName("splChat");
    splitter_->setChildrenCollapsible(false);
    auto* upper = new QWidget(splitter_);
    upper->setObjectName("pnlTranscript");
    upper->setMinimumHeight(kTranscriptMinHeight);
    auto* upperLayout = new QVBoxLayout(upper);
    upperLayout->setContentsMargins(0, 0, 0, 0);
    upperLayout->addWidget(transcript_, 1);
    upperLayout->addWidget(lblStates_);
    auto* lower = new QWidget(splitter_);
    lower->setObjectName("pnlCompose");
    lower->setMinimumHeight(kComposeMinHeight);
    auto* lowerLayout = new QVBoxLayout(lower);
    lowerLayout->setContentsMargins(0, 0, 0, 0);
    lowerLayout->addWidget(compose_, 1);
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(lblHint_, 1);
    buttons->addWidget(btnFont_);
    buttons->addWidget(btnHangup_);
    buttons->addWidget(btnSendSms_);
    buttons->addWidget(btnSend_);
    lowerLayout->addLayout(buttons);
    splitter_->addWidget(upper);
    splitter_->addWidget(lower);
    // Extra height is shared 3 to 1: 200 spare pixels give the transcript 150 and the compose area
    // 50.
    splitter_->setStretchFactor(0, 3);
    splitter_->setStretchFactor(1, 1);
    layout->addWidget(splitter_, 1);
    LoadPictures();

    connect(btnSend_, &QPushButton::clicked, this, [this] { SendText(false); });
    connect(btnSendSms_, &QPushButton::clicked, this, [this] { SendText(true); });
    connect(btnFont_, &QPushButton::clicked, this, [this] { ChooseComposeFont(); });
    connect(btnHangup_, &QPushButton::clicked, this, [this] {
        if (events_.OnHangup) events_.OnHangup(this);
    });
    connect(compose_, &QTextEdit::textChanged, this, [this] {
        SetSendButtons();
        ShowHint();
    });
    connect(transcript_, &QTextBrowser::anchorClicked, this,
            [this](const QUrl& url) { OpenClickedLink(url); });
    // Every posted message for this window goes through HandleMessage. handle_ is also the target
    // of reply time-outs.
    handle_ = platform::CreateMessageTarget(
        [this](const platform::Message& m) { return HandleMessage(m); });
    // Done after the message target exists, so the model's session work can lead to posts to
    // handle_.
    model_.SetSession(session_);
    LoadComposeFont();
    RefreshCaption();
    SetSendButtons();
    // With no peer every contact action is disabled and SMS is off until a friend is given.
    SetContactActions(nullptr);
}

void TfrmChat::ShowHint() {
    // Nothing typed or pasted is cut: a text over the limit is counted and not sent.
    const qsizetype n = compose_->toPlainText().size();
    lblHint_->setText(n > kComposeMax
                          ? Q(FormatText(LangStr(4110), {ToText(n), ToText(kComposeMax)}))
                          : Q(LangStr(4101)));
}

void TfrmChat::Retranslate() {
    // Only actions carrying a kTextId property are retitled; others keep their text.
    for (QAction* a : findChildren<QAction*>()) {
        const QVariant id = a->property(kTextId);
        if (id.isValid()) a->setText(Q(LangStr(id.toInt())));
        // A contact action without a number names itself in its tip.
        if (id.isValid() && a->data().toString().isEmpty()) a->setToolTip(a->text());
    }
    // A send button whose text was cleared stays blank.
    if (!btnSend_->text().isEmpty()) btnSend_->setText(Q(LangStr(4041)));
    if (!btnSendSms_->text().isEmpty()) btnSendSms_->setText(Q(LangStr(4108)));
    btnSend_->setToolTip(Q(LangStr(5012)));
    btnSendSms_->setToolTip(Q(LangStr(5013)));
    const std::u16string fontCaption = LangStr(4080);
    btnFont_->setText(fontCaption.empty() ? QString::fromUtf8("\u5b57\u4f53") : Q(fontCaption));
    // The hint is rewritten only when it already shows something.
    if (!lblHint_->text().isEmpty()) ShowHint();
    RefreshCaption();
}

TfrmChat::~TfrmChat() {
    // Must run while events_ still holds OnRemoveTimeout.
    CancelReplyTimeout();
    // The reader thread is joined before the members it may touch are destroyed.
    if (recentReader_.joinable()) recentReader_.join();
    // Nothing more is dispatched to HandleMessage after this.
    platform::DestroyMessageTarget(handle_);
}

void TfrmChat::Detach() {
    // Cancelled before events_ is cleared, because cancelling needs OnRemoveTimeout. Afterwards no
    // callback reaches the former owner.
    CancelReplyTimeout();
    events_ = {};
}

void TfrmChat::SetSession(TSessionPtr session) {
    session_ = std::move(session);
    model_.SetSession(session_);
    RefreshCaption();
}

int32_t TfrmChat::Peer() const {
    // The member at index 1. Returns 0 without a session or with fewer than two members.
    return session_ && session_->MemberCount > 1 ? session_->Members[1].Id : 0;
}

std::u16string TfrmChat::DisplayName(int32_t number) const {
    if (number == ownId_) {
        std::u16string own = events_.OnGetOwnName ? events_.OnGetOwnName() : std::u16string();
        // Falls back to the number as text, both for the own name and for friends without a name.
        return own.empty() ? ToText(number) : own;
    }
    auto f = friends_.Find(number);
    return f && !f->Name.empty() ? f->Name : ToText(number);
}

void TfrmChat::RefreshCaption() {
    if (!session_) return;
    std::u16string names;
    for (int i = 0; i < session_->MemberCount; ++i) {
        int32_t id = session_->Members[static_cast<size_t>(i)].Id;
        if (id == ownId_) continue;
        if (!names.empty()) names += u", ";
        names += DisplayName(id);
    }
    // With no other members the old title stays.
    if (!names.empty()) setWindowTitle(Q(FormatText(LangStr(4048), {names})));
    // Exactly two members show "name(number)" of the peer. Otherwise the count of others is shown:
    // 4 members give 3.
    if (session_->MemberCount == 2)
        lblPeer_->setText(Q(FormatText(u"%s(%d)", {DisplayName(Peer()), ToText(Peer())})));
    else
        lblPeer_->setText(Q(FormatText(LangStr(4049), {ToText(session_->MemberCount - 1)})));
}

void TfrmChat::SetContactActions(const TFriendPtr& peer) {
    // Only a mobile number longer than 7 characters enables SMS: 8 characters do, 7 do not.
    canSms_ = peer && peer->Mobile.size() > 7;
    auto set = [](QAction* a, const std::u16string& number) {
        a->setData(Q(number));
        // The number is kept in the action's data. An empty number disables the action and shows
        // its text as tip.
        a->setToolTip(number.empty() ? a->text() : Q(number));
        a->setEnabled(!number.empty());
    };
    set(actCallMobile_, peer ? peer->MPhone : u"");
    set(actCallOffice_, peer ? peer->CPhone : u"");
    set(actCallHome_, peer ? peer->HPhone : u"");
    set(actMail_, peer && peer->PublishEmail ? *peer->PublishEmail : u"");
    set(actCallNet_, peer && peer->UserId != 0 ? ToText(peer->UserId) : u"");
    SetSendButtons();
}

void TfrmChat::SetSendButtons() {
    const qsizetype n = compose_->toPlainText().size();
    // Sending needs 1 to kComposeMax units and a writable compose area; SMS also needs canSms_.
    const bool hasText = n > 0 && n <= kComposeMax;
    btnSend_->setEnabled(hasText && !compose_->isReadOnly());
    btnSendSms_->setEnabled(hasText && canSms_ && !compose_->isReadOnly());
}

void TfrmChat::SetComposeEnabled(bool on) {
    compose_->setReadOnly(!on);
    SetSendButtons();
}

bool TfrmChat::eventFilter(QObject* obj, QEvent* e) {
    if (obj == compose_ && e->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(e);
        // Covers both the main Return key and the keypad Enter. The key is consumed either way, so
        // a read-only area gets no break.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Shift+Enter breaks the line, as chat programs do; Enter alone sends.
            if (key->modifiers() & Qt::ShiftModifier) {
                if (!compose_->isReadOnly())
                    compose_->textCursor().insertText(QStringLiteral("\n"));
                return true;
            }
            SendText(false);
            return true;  // no line break
        }
    }
    return QWidget::eventFilter(obj, e);
}

void TfrmChat::SendText(bool isSms) {
    const std::u16string text = compose_->toPlainText().toStdU16String();
    // Fails silently; the hint already shows an overlong count.
    if (text.empty() || compose_->isReadOnly() || text.size() > kComposeMax) return;
    if (isSms && text.size() > kSmsMax) {
        QMessageBox box(QMessageBox::Information, QStringLiteral("Ombrix"),
                        Q(LangStr(4099) + FormatText(LangStr(4100), {ToText(text.size())})),
                        QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return;
    }
    // Cleared first; textChanged then updates the buttons and the hint. SendMessageText reads only
    // the compose font, not its text.
    compose_->clear();
    SendMessageText(text, isSms);
}

void TfrmChat::SendMessageText(const std::u16string& text, bool isSms) {
    if (text.empty()) return;
    TOutgoing m;
    m.Text = text;
    m.IsSms = isSms;
    // The font, colour and style at the moment of sending travel with the message and with the
    // local echo.
    m.FontName = compose_->font().family().toStdString();
    m.FontSize = compose_->font().pointSize();
    m.Colour = composeColour_;
    m.Style = ComposeStyle();
    AppendMessage(ownId_, text, m.FontName, m.Colour, m.FontSize, m.Style, isSms);
    // In the order typed; held while a peer who left is invited again.
    model_.Send(m);
}

void TfrmChat::Deliver(const TChatEvent& event) {
    // Only the key from inbox_ travels in the message; HandleEvent runs when the target dispatches
    // it, not in the caller.
    platform::PostMessage(handle_, kMsgChatEvent, inbox_.Put(event), 0);
}

platform::LResult TfrmChat::HandleMessage(const platform::Message& m) {
    try {
        switch (m.id) {
            case kMsgChatEvent:
                // An empty Take result, for a key already taken, is ignored.
                if (auto event = inbox_.Take(m.wParam)) HandleEvent(*event);
                break;
            case kMsgReplyTimeout:
                OnReplyTimeout();
                break;
            case kMsgRecentHistory:
                ShowRecent();
                break;
            default:
                break;
        }
    } catch (...) {
        // A window message never takes the loop down.
    }
    // Every message returns 0, whether handled, unknown or thrown.
    return 0;
}

void TfrmChat::HandleEvent(const TChatEvent& event) {
    switch (event.Type) {
        // Call events are handled before the session filter and do not touch the time-out.
        case ::LE_TalkEnd:
            btnHangup_->setVisible(false);
            return;
        case ::LE_CallAdmitted:
            btnHangup_->setVisible(true);
            return;
        default:
            break;
    }
    if (!event.IsSessionEvent()) return;
    // Any session event ends the running time-out. A handler may start a new one, and Rearm runs
    // only if none did.
    CancelReplyTimeout();
    switch (event.Type) {
        case ::CE_SessionCreated:
            ShowSessionStarted(std::get<TSessionCreatedEvent>(event.Data));
            break;
        case ::CE_SessionClosed:
            SetComposeEnabled(false);
            break;
        case ::CE_ChatMessage:
            ShowIncoming(std::get<TChatMessageEvent>(event.Data));
            break;
        case ::CE_MessageResult:
            ShowMessageResult(std::get<TMessageResultEvent>(event.Data));
            break;
        case ::CE_SessionInvited:
            ShowJoined(std::get<TSessionInvitedEvent>(event.Data));
            break;
        case ::CE_InviteResult:
            ShowInviteResult(std::get<TInviteResultEvent>(event.Data));
            break;
        case ::CE_MemberLeft:
            ShowMemberLeft(std::get<TMemberLeftEvent>(event.Data));
            break;
        default:
            break;
    }
    // Whatever is still unanswered keeps a time-out running.
    if (timeoutJob_ == 0) model_.Rearm();
}

void TfrmChat::ShowSessionStarted(const TSessionCreatedEvent& rec) {
    // Only a session still in state 0 is handled; the model decides success from rec.Result.
    if (!session_ || session_->State != 0) return;
    if (model_.SessionCreated(rec.Result)) {
        SetComposeEnabled(true);
        return;
    }
    SetComposeEnabled(false);
    QMessageBox box(QMessageBox::Critical, Q(LangStr(4041)),
                    Q(FormatText(LangStr(4040), {ToText(rec.Result)})), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void TfrmChat::ShowIncoming(const TChatMessageEvent& msg) {
    // Usually written already, on the thread that received it.
    std::shared_ptr<std::atomic<bool>> duplicate;
    // Settle reports whether the receiving thread already wrote the message, and hands back the
    // duplicate flag.
    const bool written = TIncomingRecorder::Settle(msg.SessionId.data(), msg.Serial, &duplicate);
    // In the history before it is shown, and acknowledged only once it is there.
    if (!written)
        model_.Record(msg.Sender, msg.Text, msg.FontName, msg.FontColor, msg.FontStyle,
                      msg.FontSize, msg.Stored, msg.Tick, &duplicate);
    // Sent again, and in the history already: confirmed again, shown once.
    model_.ShowOnce(duplicate, [this, sender = msg.Sender, text = msg.Text, font = msg.FontName,
                                colour = msg.FontColor, size = msg.FontSize, style = msg.FontStyle,
                                sms = msg.Kind == 2, notStored = msg.NotStored] {
        // An arrival brings back a hidden window.
        if (isHidden()) show();
        if (events_.OnArrivalSound) events_.OnArrivalSound();
        AppendMessage(sender, text, font, colour, size, style, sms, false);
        if (notStored) ShowNotStored(text);
        FlashIfBackground(this);
    });
}

void TfrmChat::ShowNotStored(const std::u16string& text) {
    AppendNotice(model_.NotStoredText(text));
}

void TfrmChat::ShowMessageResult(const TMessageResultEvent& rec) {
    model_.MessageAnswered(rec.Sequence, rec.Result);
}

void TfrmChat::ShowJoined(const TSessionInvitedEvent& rec) {
    // State 1 is the state that ShowInviteResult requires.
    if (session_) session_->State = 1;
    SetComposeEnabled(true);
    SetStateLine(rec.Inviter, u"");
    RefreshCaption();
}

void TfrmChat::ShowInviteResult(const TInviteResultEvent& rec) {
    if (!session_ || session_->State != 1) return;
    const int32_t result = model_.InviteResult(rec.Invitee, rec.Result, rec.Kind);
    if (result != 0) {
        std::u16string reason;
        // Result 34 gets a fixed language text. Result 80 gets an empty reason and also tells the
        // owner through OnSessionLost. Any other nonzero result goes through ErrorText.
        if (result == 34)
            reason = LangStr(4030);
        else if (result != 80)
            reason = ErrorText(result);
        SetStateLine(rec.Invitee, FormatText(LangStr(4037), {DisplayName(rec.Invitee), reason}));
        if (result == 80 && events_.OnSessionLost) events_.OnSessionLost(this, rec.Invitee);
    } else {
        SetStateLine(rec.Invitee, u"");
        RefreshCaption();
    }
    auto f = friends_.Find(rec.Invitee);
    // SMS availability follows the invitee, replacing what SetContactActions set.
    canSms_ = f && f->Mobile.size() > 7;
    SetSendButtons();
    // What was typed meanwhile goes now, or is marked as not delivered.
    model_.InviteAnswered(rec.Invitee, result);
}

void TfrmChat::ShowMemberLeft(const TMemberLeftEvent& rec) {
    const int others = model_.MemberLeft(rec.Number);
    // A negative count means the model ignored the departure.
    if (others < 0) return;
    RefreshCaption();
    // A hidden window nobody is left in goes.
    if (isHidden() && others == 0) close();
}

void TfrmChat::ShowPresence(int32_t number, uint8_t state) {
    // Worded as a friend's presence, the own one too: appearing offline reads as offline.
    const std::u16string stateText = LangStr(PresenceTextId(state, true));
    if (number == ownId_) {
        if (IsOfflineState(state)) {
            SetStateLine(number, FormatText(LangStr(4044), {stateText}));
            // setEnabled, unlike SetComposeEnabled's read-only flag, also blocks focus. Only an
            // online state turns it back on.
            compose_->setEnabled(false);
        } else if (IsOnlineState(state)) {
            SetStateLine(number, u"");
            compose_->setEnabled(true);
        } else {
            SetStateLine(number, FormatText(LangStr(4045), {stateText}));
        }
        return;
    }
    if (IsOfflineState(state))
        SetStateLine(number, FormatText(LangStr(4046), {DisplayName(number)}));
    else if (IsOnlineState(state))
        SetStateLine(number, u"");
    else
        SetStateLine(number, FormatText(LangStr(4047), {DisplayName(number), stateText}));
}

// Keeps one line per number, in the order first set; empty text removes it. The panel is hidden
// when no line remains.
void TfrmChat::SetStateLine(int32_t number, const std::u16string& text) {
    auto it = std::find_if(stateLines_.begin(), stateLines_.end(),
                           [number](const auto& l) { return l.first == number; });
    if (text.empty()) {
        if (it != stateLines_.end()) stateLines_.erase(it);
    } else if (it != stateLines_.end()) {
        it->second = text;
    } else {
        stateLines_.emplace_back(number, text);
    }
    lblStates_->setText(StateLines());
    lblStates_->setVisible(!stateLines_.empty());
    // The panel takes room from the transcript: its end stays in view once laid out.
    ScrollToEnd();
    QPointer<TfrmChat> self(this);
    // The zero-delay call scrolls again after layout has shrunk the transcript. QPointer skips it
    // if the window is gone by then.
    QTimer::singleShot(0, this, [self] {
        if (self) self->ScrollToEnd();
    });
}

QString TfrmChat::StateLines() const {
    QStringList lines;
    for (const auto& l : stateLines_) lines << Q(l.second);
    return lines.join(QLatin1Char('\n'));
}

void TfrmChat::StartReplyTimeout(int32_t eventId) {
    // Only one time-out runs at a time. A job of 0 means none, including when the host gives no
    // OnAddTimeout.
    CancelReplyTimeout();
    timeoutEvent_ = eventId;
    if (events_.OnAddTimeout)
        timeoutJob_ = events_.OnAddTimeout(handle_, kMsgReplyTimeout, kReplyTicks);
}

void TfrmChat::CancelReplyTimeout() {
    if (timeoutJob_ != 0 && events_.OnRemoveTimeout) events_.OnRemoveTimeout(timeoutJob_);
    timeoutJob_ = 0;
}

void TfrmChat::OnReplyTimeout() {
    // The job has already fired, so it is cleared without OnRemoveTimeout.
    timeoutJob_ = 0;
    // A session-creation time-out is final: compose becomes both read-only and disabled.
    if (timeoutEvent_ == ::CE_SessionCreated) {
        AppendNotice(LangStr(4094));
        SetComposeEnabled(false);
        compose_->setEnabled(false);
        return;
    }
    // Every message still unanswered is marked; an unanswered invitation marks what waited.
    model_.TimedOut(timeoutEvent_);
}

void TfrmChat::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    compose_->setFocus();
}

void TfrmChat::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // Keeps the end of the transcript in view after every resize.
    transcript_->verticalScrollBar()->setValue(transcript_->verticalScrollBar()->maximum());
}

void TfrmChat::closeEvent(QCloseEvent* e) {
    QWidget::closeEvent(e);
    // closed_ makes OnFormClosed run only once, however often the window is closed.
    if (closed_) return;
    closed_ = true;
    // The copy keeps the session alive while its ChatWindow is cleared and the callback runs.
    TSessionPtr s = session_;
    if (s) s->ChatWindow = nullptr;
    if (events_.OnFormClosed) events_.OnFormClosed(s);
}

}  // namespace parlovine
