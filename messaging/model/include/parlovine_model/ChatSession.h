// What a chat window does with its session, without the window: sending in
// the order typed, holding messages while a left peer is invited again, the
// reply time-outs, the answers to sent messages, and the history file. The
// window draws what this decides and reports what the user did.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "parlovine_model/ChatHistory.h"
#include "parlovine_model/ChatOutbox.h"
#include "parlovine_model/ChatSessions.h"
#include "parlovine_model/ParlovineVar.h"

namespace parlovine {

class TToldAfterUnlock;

// Writes a received message to the history on the thread that receives it, before the
// call client acknowledges it: what the sender is told was received is on disk even if
// this process dies at once. One per two-member session whose window has its history open.
class TIncomingRecorder {
public:
    TIncomingRecorder(std::shared_ptr<TChathistory> history, int32_t peer, std::u16string peerName,
                      std::u16string ownName)
        : history_(std::move(history)),
          peer_(peer),
          peerName_(std::move(peerName)),
          ownName_(std::move(ownName)) {}
    // Any thread, in the order messages arrive: numbers the message and writes it (and
    // whatever arrived before it) when the session's window has its history open.
    // `stored` learns whether it reached the file when this writes it (never under a lock
    // of the recorders); a message left to the window is the window's to report.
    // A message with the sender's stamp (tick) that the history holds already (sent again)
    // is not written again and `stored` learns true.
    static uint32_t Receive(const uint8_t* sessionId, int32_t sender, const std::u16string& text,
                            const std::string& fontName, int32_t colour,
                            std::function<void(bool)> stored = {}, uint32_t tick = 0);
    // The window, about to show a received message: true when it is in the history;
    // false leaves the writing to the window (no recorder, or not from the peer).
    // `duplicate` learns whether the history had it already (not to be shown again); the
    // flag is set once that is known (later, when the history is still opening).
    static bool Settle(const uint8_t* sessionId, uint32_t serial,
                       std::shared_ptr<std::atomic<bool>>* duplicate);
    static bool Settle(const uint8_t* sessionId, uint32_t serial, bool* duplicate = nullptr);
    static void Register(const std::array<uint8_t, 16>& sessionId,
                         std::shared_ptr<TIncomingRecorder> recorder);
    static void Unregister(const std::array<uint8_t, 16>& sessionId,
                           const TIncomingRecorder* recorder);

private:
    // Writes what waits for the session, in arrival order; what the writes learn while
    // the lock is held goes to `told`, to be told once the lock is let go.
    static void FlushLocked(const std::array<uint8_t, 16>& sessionId, TToldAfterUnlock& told);

    std::shared_ptr<TChathistory> history_;
    int32_t peer_;
    std::u16string peerName_, ownName_;
};

// What a session asks of the window that shows it.
class IChatView {
public:
    virtual ~IChatView() = default;
    // A notice line in the transcript, and one notice replaced by another.
    virtual void AppendNotice(const std::u16string& text) = 0;
    virtual void ReplaceNotice(const std::u16string& was, const std::u16string& now) = 0;
    // The reply time-out: event 49, 51 or 53; one at a time.
    virtual void StartReplyTimeout(int32_t eventId) = 0;
    virtual void CancelReplyTimeout() = 0;
    // The name the window shows for a member.
    virtual std::u16string DisplayName(int32_t number) const = 0;
};

class TChatSession {
public:
    // Invitations and messages go to the call client through the host's slots; its
    // texts are the notices' words. Both outlive the session.
    TChatSession(int32_t ownId, const TParlovineHost& host, IChatView& view);
    ~TChatSession();
    // Its window and the recorder it registered hold on to this one.
    TChatSession(const TChatSession&) = delete;
    TChatSession& operator=(const TChatSession&) = delete;

    const TSessionPtr& Session() const { return session_; }
    // A new record (a new or taken-over session): the message numbers start again.
    void SetSession(TSessionPtr session);
    // Where messages not confirmed wait to go again (none: they are only marked).
    void SetOutbox(std::shared_ptr<TOutbox> outbox) { outbox_ = std::move(outbox); }
    // The peer is online: what waits for it in the outbox goes again, with its stamp,
    // once the session is up and the peer in it.
    void ResendWaiting();
    // Where histories are kept (none: nothing is written); the peer's history is opened
    // now, so that received messages are written as they arrive.
    void SetHistoryFolder(std::filesystem::path folder);
    int32_t Peer() const;

    // Writes a message that is about to be shown to the history; the history of the
    // peer is opened on the first one. A damaged file is reported once as a notice, a
    // message that could not be written (a full disk) each time. `stored` learns whether
    // it reached the file. A received message with the sender's stamp (tick) that the
    // history holds already is not written again: true when that is known now; `known`
    // gets the flag that is set once it is known (see ShowOnce).
    bool Record(int32_t sender, const std::u16string& text, const std::string& fontName,
                int32_t colour, uint8_t style, int32_t size, std::function<void(bool)> stored = {},
                uint32_t tick = 0, std::shared_ptr<std::atomic<bool>>* known = nullptr);
    // Shows a received message (`show` draws it) unless the history had it already
    // (`duplicate`, as Settle or Record set it). While the history is still opening that is
    // not known yet: it is shown once the history is open, and what arrives meanwhile
    // after it, in the order received.
    void ShowOnce(const std::shared_ptr<std::atomic<bool>>& duplicate, std::function<void()> show);
    // Text of the notice of a message the history could not take.
    std::u16string NotStoredText(const std::u16string& text) const;
    // Sends a typed message that was just shown (and recorded). In a two-member session
    // whose peer left, the peer is invited first and everything typed waits for the answer.
    void Send(const TOutgoing& message);
    // The window invited the peer of a new session: what is typed waits for the answer.
    void Inviting() { inviting_ = true; }
    // Event 49 for a session not yet started: false when it failed; else it is
    // started, every other member is invited and what is typed waits for the peer.
    bool SessionCreated(int32_t result);
    // Event 54 in a started session: sets the invitee's flag (adding it when it is
    // new) and returns the result as counted (accepted but not online is 17).
    int32_t InviteResult(int32_t invitee, int32_t result, uint8_t kind);
    // Event 57: the member is gone (in a group it leaves the list). -1 when it is no
    // member; else how many other members are still in.
    int MemberLeft(int32_t number);
    // Event 54 for the peer, after the member flags were set.
    void InviteAnswered(int32_t invitee, int32_t result);
    // Event 52.
    void MessageAnswered(int32_t sequence, int32_t result);
    // A reply time-out ran out.
    void TimedOut(int32_t eventId);
    // Every chat event cancels the running time-out; this starts the one still due.
    void Rearm();

    // Typed and not yet sent (waiting for an invitation's answer).
    size_t Held() const { return held_.size(); }
    // Sent and not yet answered.
    size_t Unanswered() const { return sent_.size(); }
    // Not answered in time: not confirmed yet (a late answer still counts).
    size_t Unconfirmed() const { return unconfirmed_.size(); }
    const TChathistory* History() const { return history_.get(); }

    // What the window and the history say of a message given up (kept past the bounded
    // time); the outbox's entry's mark says so.
    static std::u16string GivenUpText(const TParlovineHost& host, const std::u16string& text);
    static void GiveUp(const TParlovineHost& host, const TOutbox::TEntry& entry);

    // Text of the reason a sent message was not accepted.
    static int32_t ResultText(int32_t result);
    // Language text of a session error code (taken as one byte), 0 for an unknown one.
    static int32_t ErrorTextId(int32_t code);

private:
    void Transmit(TOutgoing message);
    // A message kept in the outbox got no confirmation this time: it waits for the next.
    bool BackToOutbox(const TOutgoing& message);
    // The session's unanswered messages will not be answered now: into the outbox.
    void KeepUnanswered(bool notify);
    // The outcome of a message the outbox kept: its mark and notice give way.
    void SettleKept(TOutbox::TEntry entry, int32_t result);
    // Notice and history mark of a message that reached nobody.
    void Undelivered(const TOutgoing& message, int32_t textId);
    void OpenHistory();
    // What the mark of a kept message says of it, for a later run to send it again.
    static TSentAs SentAs(const TOutgoing& message);
    // Blanks a "not confirmed" mark keeps for a longer notice later.
    size_t MarkRoom() const;
    // A message whose answer did not come in time, or the server gave up waiting for.
    void NotConfirmed(const std::pair<uint64_t, int32_t>& key, const TOutgoing& message);
    std::u16string NotConfirmedText(const TOutgoing& message) const;
    // The session is over: no answer comes now; the marks stay as written.
    void SettleUnconfirmed();
    // Registers the recorder of received messages for the current session.
    void UpdateRecorder();

    int32_t ownId_;
    const TParlovineHost& host_;
    IChatView& view_;
    TSessionPtr session_;
    std::filesystem::path folder_;
    std::shared_ptr<TChathistory> history_;
    std::shared_ptr<TIncomingRecorder> recorder_;
    std::shared_ptr<TOutbox> outbox_;
    std::array<uint8_t, 16> recorderId_{};
    bool historyTried_ = false;
    // Typed while an invitation is out, in typing order.
    std::deque<TOutgoing> held_;
    bool inviting_ = false;
    // Sent and unanswered, by session record and the call client's message number in it.
    std::map<std::pair<uint64_t, int32_t>, TOutgoing> sent_;
    std::map<std::pair<uint64_t, int32_t>, TOutgoing> unconfirmed_;
    // The history's "not confirmed" mark of each, written when its notice was shown.
    std::map<std::pair<uint64_t, int32_t>, TChathistory::TMarkPtr> marks_;
    uint64_t generation_ = 0;
    int32_t sequence_ = 0;
    // Received messages waiting to be shown until the history knows them.
    std::deque<std::pair<std::shared_ptr<std::atomic<bool>>, std::function<void()>>> unshown_;
    void ShowUnshown();
    // Lets work posted from a worker know the session is still there.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace parlovine
