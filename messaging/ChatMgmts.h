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

#include "ChatSessions.h"
#include "FriendMgmts.h"
#include "FriendRequests.h"
#include "FriendTree.h"
#include "ParlovineUtils.h"
#include "ParlovineVar.h"
#include "StateChecker.h"
#include "UserStateMgmts.h"
#include "platform/messages.h"
#include "platform/registry.h"

namespace parlovine {

class TfrmChat;
class TWavPlayer;

inline constexpr platform::MessageId kAgentMsgEventBase = 0xF400;

// Event 51 as kept by the library: the record with its two texts.
struct TChatMessageCopy {
    uint8_t SessionId[16];
    int32_t Sender;
    uint8_t Kind;
    int32_t LanguageId;
    uint8_t IsWide;
    int32_t FontColor;
    uint16_t FontSize;
    uint8_t FontStyle;
    std::string FontName;
    std::vector<uint8_t> Text;  // TextLen bytes
    // Its number among the session's arrivals (0: none), for the history's writer.
    uint32_t Serial = 0;
};

// The text of a received message as the window shows it.
std::u16string ChatMessageText(const TChatMessageCopy& m);

// Builds the payload that PutDoEvent posts for an event; nullopt drops it.
// Event 51's texts are taken in; a record shorter than its type is dropped.
std::optional<std::vector<uint8_t>> CopyEventPayload(int32_t type, const void* data, int32_t len);
// Reads an event 51 payload made by CopyEventPayload.
std::optional<TChatMessageCopy> ReadChatMessagePayload(const std::vector<uint8_t>& payload);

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
    };
    // Information boxes; tests replace them.
    using InfoBoxFn = std::function<void(const std::u16string& text)>;
    using QuestionFn = std::function<bool(const std::u16string& text)>;
    using RequestDialogFn = std::function<bool(int32_t asker, const std::u16string& caption,
                                               const std::u16string& text)>;

    TChatMgmt(const ParlovineInitRec& rec, Options options);
    ~TChatMgmt();
    TChatMgmt(const TChatMgmt&) = delete;
    TChatMgmt& operator=(const TChatMgmt&) = delete;

    platform::Handle EventWindow() const { return eventWindow_; }
    // Any thread: copies and posts to the event window.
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
    TSessionTable& Sessions() { return sessions_; }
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
    // Sees every event message before it is handled (tests).
    void SetEventObserver(std::function<void(const platform::Message&)> fn) {
        observer_ = std::move(fn);
    }

private:
    platform::LResult EventWndProc(const platform::Message& msg);
    void HandleEvent(int32_t type, const std::vector<uint8_t>& payload);
    void DoLogin(const std::vector<uint8_t>& payload);
    void DoLogout();
    void DoFriendState(uint8_t replyWanted, int32_t number, uint8_t state);
    void DoOnAddFriendReq(const std::vector<uint8_t>& payload);
    void DoAddFriendAnswer(const std::vector<uint8_t>& payload);
    void AnswerFriendRequest(int32_t asker, bool accept);
    void OnStateChanged(uint8_t state, uint8_t flag);
    void CheckerNotify(const TFriendPtr& f);
    TSessionPtr CreateSessionRecord(int32_t peer, TfrmChat* window, uint8_t state,
                                    const uint8_t* sessionId);
    TfrmChat* NewWindow(const TSessionPtr& session);
    void DoSessionInvited(const std::vector<uint8_t>& payload);
    void DoInviteResult(const std::vector<uint8_t>& payload);
    void RouteToSession(platform::MessageId id, const std::vector<uint8_t>& payload);
    void UpdateMemberState(int32_t number, uint8_t state);
    void PostToWindows(platform::MessageId id, platform::WParam wParam);
    void OnTick();
    void CloseAllWindows();
    void Log(int32_t level, const std::string& text) const;
    uint32_t Now() const { return tick_(); }

    // Friend tree on the host's tree view.
    void RebuildTree(bool full) { tree_->RebuildTree(full); }
    void PlaceFriendNode(const TFriendPtr& f) { tree_->PlaceFriendNode(f); }

    ParlovineInitRec controls_;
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
    std::function<void(const platform::Message&)> observer_;
    TSessionTable sessions_;
    std::vector<std::unique_ptr<TfrmChat>> windows_;
    struct TimeoutJob {
        platform::Handle target;
        platform::MessageId msg;
        int ticksLeft;
    };
    std::map<uint64_t, TimeoutJob> timeouts_;
    uint64_t nextJob_ = 1;
    std::unique_ptr<TWavPlayer> player_;
    std::function<bool(const std::string&)> historyOpener_;
    std::vector<std::thread> historyPages_;
};

}  // namespace parlovine
