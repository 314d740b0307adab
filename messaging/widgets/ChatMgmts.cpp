/*
 * Receives call-client events on whatever thread delivers them, decodes them, parks them in inbox_
 * and posts a key to a private message target, so that EventWndProc handles them on that target's
 * thread and HandleEvent dispatches them. The constructor ties the friend store, the presence
 * manager, the status sender, the friend tree and the request queue back to this object through
 * callbacks. The shared alive_ flag lets posted tasks and dialog returns notice that the manager
 * is gone. Login loads groups, the owner profile and friends from the SQLite connection, rebuilds
 * the tree, goes online and starts the state checker and the outbox restore, while logout tears
 * most of this down again. Own presence changes come back through OnStateChanged, which announces
 * the new state to friends and updates the windows.
 */
#include "parlovine_widgets/ChatMgmts.h"

#include <sqlite3.h>

#include <QApplication>
#include <QMessageBox>
#include <QTreeWidget>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>

#include "WavPlayer.h"
#include "foundation/Funbase.h"
#include "morvandel/Morvandel.h"
#include "parlovine_model/ChatSession.h"
#include "parlovine_model/MessageLogXsl.h"
#include "parlovine_model/TextUtil.h"
#include "parlovine_widgets/AddFriendReqMsgBoxs.h"
#include "parlovine_widgets/ChatFrm.h"
#include "platform/main_loop.h"
#include "platform/url.h"

namespace parlovine {
// tick_ reads the parameter before it is moved from, but sender_ and outbox_ read options_, so
// options_ must be declared before them in the class for these reads to see the moved-in values.
TChatMgmt::TChatMgmt(TParlovineHost& host, Options options)
    : host_(host),
      tick_(options.tick ? options.tick : TStateChecker::TickFn(&TStateChecker::SteadyTick)),
      options_(std::move(options)),
      friendMgmt_(static_cast<sqlite3*>(host_.Connection()),
                  [this](int32_t level, const std::string& text) { Log(level, text); }),
      sender_(std::make_unique<TStatusSender>(host_, options_.statusPause)),
      alive_(std::make_shared<bool>(true)),
      outbox_(std::make_shared<TOutbox>(options_.clock, options_.giveUp)) {
    // The host's deny setting is copied once here, and DoOnAddFriendReq reads only this copy.
    denyAddFriendReq_ = host_.DenyAddFriendReq();
    const ParlovineControls& rec = host_.Controls();
    presence_ = std::make_unique<TUserStateMgmt>(
        host_, rec, [this](uint8_t state, uint8_t flag) { OnStateChanged(state, flag); });
    // The online and offline groups are built once and outlive logins: DoLogin and
    // RefreshFriendAll add these same objects back after each LoadGroups, so Relabel's captions
    // stay on them.
    onlineGroup_ = std::make_shared<TGroupInfo>();
    onlineGroup_->GroupId = kOnlineGroupId;
    offlineGroup_ = std::make_shared<TGroupInfo>();
    offlineGroup_->GroupId = kOfflineGroupId;
    // The tree gets pointers to the live friend and group tables and lambdas that read ownInfo_
    // and ownId_ when called, so it sees what a later login loads.
    TFriendTreeContext tc;
    tc.friends = &friends_;
    tc.groups = &groups_;
    tc.onlineGroup = onlineGroup_;
    tc.offlineGroup = offlineGroup_;
    tc.ownInfo = [this]() -> const TFriendInfo& { return ownInfo_; };
    tc.ownId = [this] { return ownId_.load(); };
    tc.question = [this](const std::u16string& text) { return AskYesNo(text); };
    tc.registry = options_.registry;
    tree_ = std::make_unique<TFriendTree>(host_, rec.FriendTree, std::move(tc));
    // The first callback shows a dialog for a queued request and hands its answer to done, and the
    // second sends the answer to the host; the dialog's user link opens the asker's info through
    // the host.
    requests_ = std::make_unique<TFriendRequests>(
        [this](int32_t asker, const std::u16string& text, std::function<void(bool)> done) {
            OpenAddFriendRequest(
                host_, asker, u"Ombrix", text, [this](int32_t who) { host_.ShowUserInfo(who); },
                std::move(done));
        },
        [this](int32_t asker, bool accept) { AnswerFriendRequest(asker, accept); });
    tree_->SetOpenChat([this](const TFriendPtr& f) { OpenChatWithSelected(f->UserId); });
    // The friend menu's history is the same page as the chat window's File -> History.
    tree_->SetFileOpener([this](const std::u16string& file) {
        // Only the stem of the chosen file is kept, e.g. ".../hist/12345.xml" gives "12345", and
        // OpenHistory adds ".xml" again under the host's history folder.
        OpenHistory(std::filesystem::path(jx::Utf16ToUtf8(file)).stem().string());
    });
    Relabel();
    // The message target is created after everything its procedure touches, so the outbox timer
    // set just below only ever reaches a fully built manager.
    eventWindow_ = platform::CreateMessageTarget(
        [this](const platform::Message& m) { return EventWndProc(m); });
    // The resend period is clamped to at least 50 ms, so a resendEvery of 0 ticks every 50 ms.
    platform::SetTimer(eventWindow_, kOutboxTimer,
                       std::max(options_.resendEvery, std::chrono::milliseconds(50)));
}

TChatMgmt::~TChatMgmt() {
    // Worker threads are joined first; any task they already posted to the main loop then finds
    // *alive_ false and does nothing.
    for (std::thread& t : historyPages_) t.join();
    if (restorer_.joinable()) restorer_.join();
    *alive_ = false;
    requests_->Clear();
    // Pending requests are dropped and their open dialogs rejected before the windows close, so no
    // answer reaches a manager being torn down.
    RejectOpenRequestDialogs();
    CloseAllWindows();
    player_.reset();
    tree_.reset();
    checker_.reset();
    // The message target goes after the checker and before the friend tables are cleared, so no
    // timer or queued event reaches an emptied manager.
    platform::DestroyMessageTarget(eventWindow_);
    friends_.Clear();
    groups_.Clear();
    presence_.reset();
    sender_.reset();
}

void TChatMgmt::Log(int32_t level, const std::string& text) const {
    host_.Log(level, jx::Utf8ToUtf16(text));
}

// May run off the main thread: it only decodes, wires the storage acknowledgement and posts, and
// all handling happens later in EventWndProc.
void TChatMgmt::QueueEvent(int32_t type, const void* data, int32_t len) {
    auto event = DecodeChatEvent(type, data, len,
                                 [this](int32_t level, const std::string& t) { Log(level, t); });
    if (!event) {
        // Dropped: a receipt it carried is still named, so the sender is not told it arrived.
        host_.ChatMessageStored(ChatReceiptOf(type, data, len), false);
        return;
    }
    // A received message goes to the history before the call client acknowledges it: the
    // acknowledgement waits here until the message is written, and one that could not be
    // written is not acknowledged and is said in its window.
    if (auto* m = std::get_if<TChatMessageEvent>(&event->Data)) {
        // A zero receipt means there is nothing to acknowledge, so Stored stays empty.
        if (const uint32_t receipt = m->Receipt) {
            const TParlovineHost* host = &host_;
            m->Stored = [host, receipt](bool ok) { host->ChatMessageStored(receipt, ok); };
        }
        // Own state 0 is treated as offline: the receipt is answered false at once, and Stored is
        // cleared so nothing acknowledges it a second time.
        if (ownState_ == 0) {
            // Not handled while offline: not stored.
            if (m->Stored) m->Stored(false);
            m->Stored = nullptr;
        } else {
            std::weak_ptr<bool> alive = alive_;
            // A failure told while the message is still on its way here goes with it, so
            // that its window says it below the message; a later one is said at once.
            auto arriving = std::make_shared<std::atomic<bool>>(true);
            auto failedNow = std::make_shared<std::atomic<bool>>(false);
            auto recorded = [this, alive, stored = m->Stored, id = m->SessionId, text = m->Text,
                             arriving, failedNow, here = std::this_thread::get_id()](bool ok) {
                if (stored) stored(ok);
                if (ok) return;
                if (*arriving && std::this_thread::get_id() == here) {
                    *failedNow = true;
                    return;
                }
                platform::MainLoop().PostTask([this, alive, id, text] {
                    if (auto a = alive.lock(); a && *a) NotStored(id, text);
                });
            };
            m->Serial =
                TIncomingRecorder::Receive(m->SessionId.data(), m->Sender, m->Text, m->FontName,
                                           m->FontColor, std::move(recorded), m->Tick);
            *arriving = false;
            m->NotStored = *failedNow;
        }
    }
    // inbox_.Put keeps the event and returns the key sent as wParam; EventWndProc takes it back by
    // that key.
    platform::PostMessage(eventWindow_, kMsgChatEvent, inbox_.Put(std::move(*event)), 0);
}

platform::LResult TChatMgmt::EventWndProc(const platform::Message& msg) {
    // Any timer other than kOutboxTimer is the one-second reply time-out timer that AddTimeout
    // starts.
    if (msg.id == platform::kMsgTimer) {
        if (msg.wParam == kOutboxTimer)
            OnOutboxTimer();
        else
            OnTick();
        return 0;
    }
    if (msg.id != kMsgChatEvent) return 0;
    // An unknown or already taken key yields nothing and is ignored.
    const std::optional<TChatEvent> event = inbox_.Take(msg.wParam);
    if (!event) return 0;
    if (observer_) observer_(*event);
    // A throwing handler is logged with the event type, so the exception never leaves the message
    // procedure.
    try {
        HandleEvent(*event);
    } catch (const std::exception& e) {
        Log(0, "WndProc Event " + std::to_string(event->Type) + " Error " + e.what());
    }
    return 0;
}

void TChatMgmt::HandleEvent(const TChatEvent& event) {
    // These four are handled whatever the own state is; only the switch below is gated on being
    // online.
    switch (event.Type) {
        case ::LE_LoginSuccess:
            DoLogin(std::get<TLoginEvent>(event.Data));
            return;
        case ::LE_Logout:
            DoLogout();
            return;
        case ::LE_TalkEnd:
            Log(2, "DoCallClear");
            PostToWindows(event);
            return;
        case ::LE_CallAdmitted:
            Log(2, "DoAfterCallout");
            PostToWindows(event);
            return;
        default:
            break;
    }
    // Chat events mean nothing while the own user is offline.
    if (ownState_ == 0) return;
    switch (event.Type) {
        case ::CE_FriendStatus: {
            const auto& rec = std::get<TFriendStatusEvent>(event.Data);
            DoFriendState(rec.ReplyWanted, rec.Number, rec.State);
            return;
        }
        case ::CE_SessionInvited:
            DoSessionInvited(event);
            return;
        case ::CE_InviteResult:
            DoInviteResult(event);
            return;
        case ::CE_AddFriendRequest:
            DoOnAddFriendReq(std::get<TAddFriendRequestEvent>(event.Data));
            return;
        case ::CE_AddFriendResult:
            DoAddFriendAnswer(std::get<TAddFriendResultEvent>(event.Data));
            return;
        default:
            // Session events go to their chat window; without one the event goes.
            RouteToSession(event);
            return;
    }
}

// The connection is fetched again and the owner number set before any Load call, and the fixed
// groups are added after LoadGroups so they cannot be missing from groups_.
void TChatMgmt::DoLogin(const TLoginEvent& login) {
    const int32_t own = login.Number;
    loggedIn_ = true;
    ownId_ = own;
    friendMgmt_.SetConnection(static_cast<sqlite3*>(host_.Connection()));
    friendMgmt_.SetOwnerNumber(own);
    // A placeholder of the number, replaced just below once the owner profile is loaded.
    if (ownName_.empty()) ownName_ = ToText(own);
    friendMgmt_.LoadGroups(groups_);
    groups_.Add(kOfflineGroupId, offlineGroup_);
    groups_.Add(kOnlineGroupId, onlineGroup_);
    tree_->LoadViewOptions();
    ownInfo_.UserId = own;
    friendMgmt_.LoadOwnerData(ownInfo_);
    ownName_ = ownInfo_.Name.empty() ? ToText(own) : ownInfo_.Name;
    friendMgmt_.LoadUsers(friends_);
    RebuildTree(true);
    SetState(kStateOnline, 1);
    // The checker starts only after the friends are loaded and the own state is online, since it
    // walks friends_ and notifies them.
    checker_ = std::make_unique<TStateChecker>(
        friends_, [this](const TFriendPtr& f) { CheckerNotify(f); }, tick_, options_.checkerPass,
        [this](int32_t level, const std::string& t) { Log(level, t); });
    if (const std::u16string folder = host_.HistoryFolder(); !folder.empty())
        UpdateMessageLogXsl(std::filesystem::path(jx::Utf16ToUtf8(folder)),
                            ResourceBytes("MESSAGELOGXSL"), &LangStr,
                            [this](int32_t level, const std::string& t) { Log(level, t); });
    // The outbox restore runs last, after ownId_ is set, because its result is only used if the
    // same user is still logged in.
    RestoreOutbox();
    // An empty friends table gets the guide as an entry of the tree: it opens
    // only when the user clicks it.
}

void TChatMgmt::DoLogout() {
    uint8_t allow = 0;
    // Force 1 always allows: the own state goes offline and every window closes without asking.
    ConfirmLogout(allow, 1);
    loggedIn_ = false;
    checker_.reset();
    // Requests to a user who left are answered by nobody.
    requests_->Clear();
    RejectOpenRequestDialogs();
    {
        // Friends and groups are cleared under the friends lock; the tree, which points at both
        // tables, is cleared afterwards.
        std::lock_guard lock(friends_.Lock());
        friends_.Clear();
        groups_.Clear();
    }
    tree_->ClearAll();
}

// Asks only when some chat window is visible and force is 0, otherwise it allows at once; when the
// manager dies during the dialog, allow is left as the caller passed it.
void TChatMgmt::ConfirmLogout(uint8_t& allow, uint8_t force) {
    bool visible = false;
    for (TfrmChat* w : Windows()) visible |= w->isVisible();
    if (!visible || force != 0) {
        allow = 1;
    } else {
        const std::u16string q = LangStr(4001);
        std::weak_ptr<bool> alive = alive_;
        bool yes = false;
        if (question_) {
            yes = question_(q);
        } else {
            QMessageBox box(QMessageBox::Question, QStringLiteral("Ombrix"),
                            QString::fromStdU16String(q), QMessageBox::Yes | QMessageBox::No);
            box.setTextFormat(Qt::PlainText);
            yes = box.exec() == QMessageBox::Yes;
        }
        // The modal dialog runs a nested event loop that may destroy this object, so nothing is
        // touched after that.
        if (alive.expired()) return;
        allow = yes ? 1 : 0;
    }
    if (allow != 1) return;
    // The sessions lock is held across SetState, whose OnStateChanged takes the friends lock,
    // keeping the order of sessions first, friends second.
    std::lock_guard lock(sessions_.Lock());
    SetState(kStateOffline, 0);
    CloseAllWindows();
}

void TChatMgmt::SetState(uint8_t state, uint8_t flag) {
    presence_->SetState(state, flag);
}

// First a send with target -1 and flag 0, then one per friend whose state is nonzero, each
// stamping LastNotify; the windows and the host hear of the change last.
void TChatMgmt::OnStateChanged(uint8_t state, uint8_t flag) {
    ownState_ = state;
    sender_->Send(state, -1, 0);
    {
        std::lock_guard lock(friends_.Lock());
        for (const TFriendPtr& f : friends_.Values()) {
            if (f->State == 0) continue;
            f->LastNotify = Now();
            sender_->Send(state, f->UserId, flag);
        }
    }
    for (TfrmChat* w : Windows()) w->ShowPresence(ownId_, state);
    host_.StateChanged(state);
}

void TChatMgmt::CheckerNotify(const TFriendPtr& f) {
    // Sends with flag 1, unlike the per-friend sends in OnStateChanged, which pass on the caller's
    // flag.
    f->LastNotify = Now();
    sender_->Send(ownState_, f->UserId, 1);
}

void TChatMgmt::DoFriendState(uint8_t replyWanted, int32_t number, uint8_t state) {
    {
        std::lock_guard lock(friends_.Lock());
        if (TFriendPtr f = friends_.Find(number)) {
            f->LastNotify = Now();
            // The own state is sent back only when the friend asked for it; an unknown number gets
            // no reply and changes nothing in the tree.
            if (replyWanted != 0) sender_->Send(ownState_, number, 0);
            if (state != f->State) {
                f->State = state;
                // The node is moved only on a real change and only when the friend already has
                // one.
                if (f->Node != nullptr) PlaceFriendNode(f);
            }
        }
    }
    // The sessions lock comes before the friends lock, never inside it.
    UpdateMemberState(number, state);
    // Online (again, or still, as each refresh says): what waits for the friend goes.
    if (!IsOfflineState(state)) ResendTo(number);
}

void TChatMgmt::DoOnAddFriendReq(const TAddFriendRequestEvent& rec) {
    Log(2, "DoOnAddFriendReq Enter ...");
    const std::u16string& request = rec.Text;
    // The text is built even when the request is declined at once.
    const std::u16string message = FormatText(LangStr(4005), {ToText(rec.Asker), request, u"\r\n"});
    if (denyAddFriendReq_) {
        Log(2, "Decline AddFriend Request, Reason: DenyAddFriendReq is True.");
        AnswerFriendRequest(rec.Asker, false);
    } else if (!requests_->Add(rec.Asker, message)) {
        // The asker's first request is still open, or too many wait: no second dialog.
        Log(2, "AddFriend Request from " + std::to_string(rec.Asker) + " dropped, one is pending");
    }
    Log(2, "DoOnAddFriendReq Exit ...");
}

void TChatMgmt::AnswerFriendRequest(int32_t asker, bool accept) {
    Log(2, std::string("JX_AnswerAddAsFriendReq, Accept = ") + (accept ? "True" : "False") +
               ", AskerID = " + std::to_string(asker));
    host_.AnswerAddAsFriendReq(accept ? 1 : 0, asker);
    // An accepted asker becomes a friend only while logged in, with flag 1.
    if (accept && loggedIn_) AddFriend(asker, ToText(asker), 1);
}

void TChatMgmt::SetRequestDialog(RequestDialogFn fn) {
    // Replaces the dialog with a synchronous hook: done is called at once with the hook's answer.
    requests_->SetOpener(
        [fn = std::move(fn)](int32_t asker, const std::u16string& text,
                             std::function<void(bool)> done) { done(fn(asker, u"Ombrix", text)); });
}

void TChatMgmt::DoAddFriendAnswer(const TAddFriendResultEvent& rec) {
    // Result 0 adds the friend with flag 1 and 17 with flag 0; 25 is shown with text 4003, and any
    // other result with text 4004 and its code.
    if (rec.Result == 0 || rec.Result == 17) {
        AddFriend(rec.Number, ToText(rec.Number), rec.Result == 0 ? 1 : 0);
        return;
    }
    std::u16string text = rec.Result == 25
                              ? FormatText(LangStr(4003), {ToText(rec.Number)})
                              : FormatText(LangStr(4004), {ToText(rec.Number), ToText(rec.Result)});
    std::weak_ptr<bool> alive = alive_;
    if (infoBox_) {
        infoBox_(text);
    } else {
        QMessageBox box(QMessageBox::Information, QStringLiteral("Ombrix"),
                        QString::fromStdU16String(text), QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
    (void)alive;
}

void TChatMgmt::AddFriend(int32_t friendId, const std::u16string& name, uint8_t flag) {
    // A number already present is ignored, so a repeated answer adds no duplicate.
    if (friends_.Find(friendId)) return;
    auto f = std::make_shared<TFriendInfo>();
    f->UserId = friendId;
    f->Name = name;
    // New friends start in group 1; the host is told before ReloadUser fills the record from the
    // database.
    f->GroupId = 1;
    host_.FriendAdded(friendId, 1, flag);
    friendMgmt_.ReloadUser(*f);
    friends_.Add(friendId, f);
    RebuildTree(false);
    sender_->Send(ownState_, friendId, 1);
    // Rescheduled so the checker includes the new friend.
    if (checker_) checker_->Reschedule();
}

void TChatMgmt::SetConnection(void* connection) {
    friendMgmt_.SetConnection(static_cast<sqlite3*>(connection));
}

void TChatMgmt::RefreshFriendAll() {
    if (!loggedIn_) return;
    // Presence survives a reload: the records are new, the states are not.
    std::vector<std::pair<int32_t, uint8_t>> states;
    for (const TFriendPtr& f : friends_.Values()) states.emplace_back(f->UserId, f->State.load());
    friendMgmt_.LoadGroups(groups_);
    groups_.Add(kOfflineGroupId, offlineGroup_);
    groups_.Add(kOnlineGroupId, onlineGroup_);
    // The own profile may have arrived with the same update.
    friendMgmt_.LoadOwnerData(ownInfo_);
    {
        std::lock_guard lock(friends_.Lock());
        friendMgmt_.LoadUsers(friends_);
        for (const auto& [id, state] : states)
            if (auto f = friends_.Find(id)) f->State = state;
    }
    RebuildTree(true);
    if (checker_) checker_->Reschedule();
}

void TChatMgmt::FriendInfoChanged(int32_t friendId) {
    // Ids of 0 or below are ignored.
    if (friendId <= 0) return;
    std::lock_guard lock(friends_.Lock());
    if (auto f = friends_.Find(friendId)) {
        friendMgmt_.ReloadUser(*f);
        if (f->Node) PlaceFriendNode(f);
    }
}

void TChatMgmt::TreeEdited(void* node, char16_t* buffer, int32_t size) {
    tree_->TreeEdited(node, buffer, size);
}

// The question_ hook, when set, replaces the modal dialog.
bool TChatMgmt::AskYesNo(const std::u16string& text) {
    if (question_) return question_(text);
    QMessageBox box(QMessageBox::Question, QStringLiteral("Ombrix"),
                    QString::fromStdU16String(text), QMessageBox::Yes | QMessageBox::No);
    box.setTextFormat(Qt::PlainText);
    return box.exec() == QMessageBox::Yes;
}

void TChatMgmt::Relabel() {
    onlineGroup_->Caption = LangStr(4029);
    offlineGroup_->Caption = LangStr(4081);
    if (presence_) presence_->RefreshTexts();
    for (TfrmChat* w : Windows()) w->Retranslate();
    // The tree and the history stylesheet exist only after login, so they are redone only then.
    if (loggedIn_) {
        tree_->RecaptionAll();
        const std::u16string folder = host_.HistoryFolder();
        if (!folder.empty())
            PrepareMessageLogXsl(std::filesystem::path(jx::Utf16ToUtf8(folder)),
                                 ResourceBytes("MESSAGELOGXSL"), &LangStr);
    }
}

std::u16string TChatMgmt::OwnDisplayName() {
    // The profile's name, else the one the program shows, else the number.
    const std::u16string hostName = host_.OwnName();
    // e.g. an empty profile name and an empty host name give the number, "12345".
    ownName_ = !ownInfo_.Name.empty() ? ownInfo_.Name
               : !hostName.empty()    ? hostName
                                      : ToText(ownId_);
    return ownName_;
}

}  // namespace parlovine
