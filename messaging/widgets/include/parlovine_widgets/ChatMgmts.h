// The core of the library: its hidden event window, the friends, groups and
// own profile, the own presence and its spreading, friend requests, and the
// friend tree drawn on the host's tree view.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parlovine_model/ChatEventRecords.h"
#include "parlovine_model/ChatOutbox.h"
#include "parlovine_model/ChatSessions.h"
#include "parlovine_model/FriendMgmts.h"
#include "parlovine_model/FriendRequests.h"
#include "parlovine_model/ParlovineVar.h"
#include "parlovine_model/StateChecker.h"
#include "parlovine_widgets/FriendTree.h"
#include "parlovine_widgets/ParlovineUtils.h"
#include "parlovine_widgets/UserStateMgmts.h"
#include "platform/messages.h"
#include "platform/registry.h"

namespace parlovine {

class TfrmChat;
class TWavPlayer;

inline constexpr platform::MessageId kAgentMsgEventBase = 0xF400;

// Posted to the event window and to chat windows: wParam is the inbox key of a
// typed event.
inline constexpr platform::MessageId kMsgChatEvent = kAgentMsgEventBase;
// The event window's timer that sends what waits in the outbox again and gives up what
// waited too long (1 is the reply time-outs').
inline constexpr std::uintptr_t kOutboxTimer = 2;

class TChatMgmt {
public:
    struct Options {
        // Tick count in milliseconds (presence stamps, refresh period).
        TStateChecker::TickFn tick;
        std::chrono::milliseconds statusPause{50};
        // The shortest pause between two presence refresh passes.
        std::chrono::milliseconds checkerPass{1000};
        // Where the view options live; null: the process-wide store.
        platform::RegistryStore* registry = nullptr;
        // Messages not confirmed go again until this long after they were first sent: when
        // their peer comes online, and this often while it is.
        std::chrono::milliseconds giveUp = TOutbox::kGiveUp;
        std::chrono::milliseconds resendEvery{20000};
        TOutbox::Clock clock;
    };
    // Information boxes; tests replace them.
    using InfoBoxFn = std::function<void(const std::u16string& text)>;
    using QuestionFn = std::function<bool(const std::u16string& text)>;
    using RequestDialogFn = std::function<bool(int32_t asker, const std::u16string& caption,
                                               const std::u16string& text)>;

    // The host is the program as the init record described it; it outlives the manager.
    TChatMgmt(TParlovineHost& host, Options options);
    ~TChatMgmt();
    TChatMgmt(const TChatMgmt&) = delete;
    TChatMgmt& operator=(const TChatMgmt&) = delete;

    platform::Handle EventWindow() const { return eventWindow_; }
    // Any thread: reads the event into its typed record and posts that to the
    // event window; a record that does not hold together is dropped here.
    void QueueEvent(int32_t type, const void* data, int32_t len);

    void ConfirmLogout(uint8_t& allow, uint8_t force);
    void SetState(uint8_t state, uint8_t flag);
    void SetConnection(void* connection);
    void SetDenyAddFriendReq(bool deny) { denyAddFriendReq_ = deny; }
    void SetOwnName(const std::u16string& name) { ownName_ = name; }
    void RefreshFriendAll();
    void FriendInfoChanged(int32_t friendId);
    void Relabel();
    void TreeEdited(void* node, char16_t* buffer, int32_t size);
    // Yes/No box (or the test's question); true for Yes.
    bool AskYesNo(const std::u16string& text);

    // Chat sessions.
    // Opens (or shows) the chat with a friend, as a double click on its node does.
    void OpenChatWithSelected(int32_t friendId);
    TSessionPtr FindSessionByPeer(int32_t number) const;
    // A received message that the history could not take: said in its session's window.
    void NotStored(const TSessionId& sessionId, const std::u16string& text);
    TSessionTable& Sessions() { return sessions_; }
    // Sent messages not confirmed, across windows and logins.
    TOutbox& Outbox() { return *outbox_; }
    // The peer is online: what waits for it goes again (in its window's session, else in a
    // new one whose window stays hidden until something shows); what waited past the
    // bounded time is given up first.
    void ResendTo(int32_t peer);
    std::vector<TfrmChat*> Windows() const;
    // Services of the chat windows.
    void RestartSession(TfrmChat* window, int32_t peer);
    void SessionClosedByWindow(const TSessionPtr& session);
    void OpenLink(int kind, const std::string& text);
    // Shows the history of a service number (digits only) as a web page, made on a
    // worker; a page nothing can open is reported in an information box.
    void OpenHistory(const std::string& number);
    // Opens a made page (tests replace it); false when nothing could open it.
    void SetHistoryOpener(std::function<bool(const std::string& file)> fn) {
        historyOpener_ = std::move(fn);
    }
    uint64_t AddTimeout(platform::Handle target, platform::MessageId msg, int ticks);
    void RemoveTimeout(uint64_t job);
    // Plays the new-message sound (tests wait for it).
    void PlayArrivalSound();
    TWavPlayer* Player() { return player_.get(); }

    // Services of the chat windows and menus.
    std::u16string OwnDisplayName();
    void AddFriend(int32_t friendId, const std::u16string& name, uint8_t flag);

    TParlovineHost& Host() { return host_; }
    bool LoggedIn() const { return loggedIn_; }
    int32_t OwnId() const { return ownId_; }
    uint8_t OwnState() const { return ownState_; }
    const TFriendInfo& OwnInfo() const { return ownInfo_; }
    TFriendTable& Friends() { return friends_; }
    TGroupTable& Groups() { return groups_; }
    TStatusSender& Sender() { return *sender_; }
    TStateChecker* Checker() { return checker_.get(); }
    TUserStateMgmt& Presence() { return *presence_; }
    bool AsGroup() const { return tree_->AsGroup(); }
    std::u16string GroupCaption(const TGroupInfo& group) const {
        return tree_->GroupCaption(group);
    }
    std::u16string FriendCaption(const TFriendInfo& f) const { return tree_->FriendCaption(f); }
    TFriendTree& Tree() { return *tree_; }

    void SetInfoBox(InfoBoxFn fn) { infoBox_ = std::move(fn); }
    void SetQuestion(QuestionFn fn) { question_ = std::move(fn); }
    // Answers each request at once (tests); the real dialogs otherwise.
    void SetRequestDialog(RequestDialogFn fn);
    TFriendRequests& Requests() { return *requests_; }
    // Sees every event before it is handled (tests).
    void SetEventObserver(std::function<void(const TChatEvent&)> fn) { observer_ = std::move(fn); }

private:
    platform::LResult EventWndProc(const platform::Message& msg);
    void HandleEvent(const TChatEvent& event);
    void DoLogin(const TLoginEvent& login);
    void DoLogout();
    void DoFriendState(uint8_t replyWanted, int32_t number, uint8_t state);
    void DoOnAddFriendReq(const TAddFriendRequestEvent& request);
    void DoAddFriendAnswer(const TAddFriendResultEvent& answer);
    void AnswerFriendRequest(int32_t asker, bool accept);
    void OnStateChanged(uint8_t state, uint8_t flag);
    void CheckerNotify(const TFriendPtr& f);
    // A new session asked of the call client with its window, waiting for the answer;
    // null when the call client refuses.
    TSessionPtr StartSessionWith(int32_t peer);
    TSessionPtr CreateSessionRecord(int32_t peer, TfrmChat* window, uint8_t state,
                                    const uint8_t* sessionId);
    TfrmChat* NewWindow(const TSessionPtr& session);
    void DoSessionInvited(const TChatEvent& event);
    void DoInviteResult(const TChatEvent& event);
    void RouteToSession(const TChatEvent& event);
    void UpdateMemberState(int32_t number, uint8_t state);
    void PostToWindows(const TChatEvent& event);
    void OnTick();
    void CloseAllWindows();
    void Log(int32_t level, const std::string& text) const;
    uint32_t Now() const { return tick_(); }

    // Friend tree on the host's tree view.
    void RebuildTree(bool full) { tree_->RebuildTree(full); }
    void PlaceFriendNode(const TFriendPtr& f) { tree_->PlaceFriendNode(f); }

    TParlovineHost& host_;
    TStateChecker::TickFn tick_;
    Options options_;
    bool loggedIn_ = false;
    std::u16string ownName_;
    platform::Handle eventWindow_ = platform::kNoTarget;
    TFriendTable friends_;
    TGroupTable groups_;
    TFriendMgmt friendMgmt_;
    TFriendInfo ownInfo_;
    std::atomic<int32_t> ownId_{0};
    std::atomic<uint8_t> ownState_{0};
    std::unique_ptr<TStatusSender> sender_;
    std::unique_ptr<TStateChecker> checker_;
    std::unique_ptr<TUserStateMgmt> presence_;
    TGroupPtr onlineGroup_, offlineGroup_;
    std::unique_ptr<TFriendTree> tree_;
    bool denyAddFriendReq_ = false;
    // Cleared at destruction: code after a modal dialog checks it.
    std::shared_ptr<bool> alive_;
    InfoBoxFn infoBox_;
    QuestionFn question_;
    std::unique_ptr<TFriendRequests> requests_;
    std::function<void(const TChatEvent&)> observer_;
    TEventInbox inbox_;
    TSessionTable sessions_;
    std::vector<std::unique_ptr<TfrmChat>> windows_;
    struct TimeoutJob {
        platform::Handle target;
        platform::MessageId msg;
        int ticksLeft;
    };
    std::map<uint64_t, TimeoutJob> timeouts_;
    std::shared_ptr<TOutbox> outbox_;
    // Gives up what waited too long, also while no peer comes online.
    void GiveUpExpired();
    // The outbox timer: what waits for a friend who is online goes again.
    void OnOutboxTimer();
    // At a login: what a former run left waiting in the user's histories (within the
    // give-up time) is read on a worker and joins the outbox.
    void RestoreOutbox();
    uint64_t nextJob_ = 1;
    std::unique_ptr<TWavPlayer> player_;
    std::function<bool(const std::string&)> historyOpener_;
    std::vector<std::thread> historyPages_;
    // The outbox's restore: one at a time, joined once it is done or when the manager goes.
    std::thread restorer_;
    std::shared_ptr<std::atomic<bool>> restoring_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace parlovine
