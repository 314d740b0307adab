/*
 * Keeps one chat window's side of a session: the messages it sends, the invitation that revives a
 * session whose peer has left, and the history file it writes. Send either transmits at once or,
 * when the peer slot is gone, invites first and holds messages in order until InviteAnswered or a
 * timeout settles them. Each transmitted message waits under a (generation, sequence) key until
 * MessageAnswered clears it. Every failure ends in Undelivered, which both notifies through the
 * host and writes the history. Rearm keeps timeout 53 or 51 running while anything is pending.
 */
#include "ChatSession.h"

#include "ParlovineVar.h"
#include "TextUtil.h"

namespace parlovine {
namespace {

// Text ids asked of the host; kTextFailed is the fallback for any result that is not mapped.
constexpr int32_t kTextFailed = 4093;
constexpr int32_t kTextNotDelivered = 4095;
constexpr int32_t kTextInviteUnanswered = 4096;
constexpr int32_t kTextHistorySetAside = 4111;

}  // namespace

TChatSession::TChatSession(int32_t ownId, Host host) : ownId_(ownId), host_(std::move(host)) {}

// Resetting sequence_ is only sound because the generation also changes. Old entries stay in sent_
// under the old generation, distinct from new keys, until a timeout on event 51 flushes them.
void TChatSession::SetSession(TSessionPtr session) {
    session_ = std::move(session);
    // Answers to what went out in the old session never come: they time out.
    ++generation_;
    sequence_ = 0;
}

// The peer is member slot 1. With no session or fewer than two members the result is 0, and
// OpenHistory treats 0 as no peer.
int32_t TChatSession::Peer() const {
    return session_ && session_->MemberCount > 1 ? session_->Members[1].Id : 0;
}

// Only the four listed results get their own text; every other value, 0 included, falls to
// kTextFailed.
int32_t TChatSession::ResultText(int32_t result) {
    switch (result) {
        case 8:
            return 4092;
        case 81:
            return 4090;
        case 82:
            return 4091;
        case 83:
            return 4104;
        default:
            return kTextFailed;
    }
}

// Only the low byte counts: a code of 0x105 reads as 5 and gives 4155. Codes outside the listed
// set give 0.
int32_t TChatSession::ErrorTextId(int32_t code) {
    const auto c = static_cast<uint8_t>(code);
    const bool known = (c >= 1 && c <= 9) || c == 17 || c == 22 || c == 80;
    return known ? 4150 + c : 0;
}

// historyTried_ is set only once folder and peer are known, so an early call with no peer is
// retried later. A failed Open is never retried, and history_ then stays null, so Record and
// Undelivered skip writing.
void TChatSession::OpenHistory() {
    if (historyTried_ || folder_.empty() || Peer() == 0) return;
    historyTried_ = true;
    history_ = std::make_unique<TChathistory>(
        folder_, Peer(), ownId_,
        [](int32_t level, const std::string& line) { HostLogLine(level, line); });
    if (!history_->Open()) {
        history_.reset();
        return;
    }
    // A non-empty SetAside path is reported once, as a notice naming the peer.
    if (!history_->SetAside().empty() && host_.Notice)
        host_.Notice(
            FormatText(host_.Text(kTextHistorySetAside),
                       {host_.DisplayName(Peer()), FromUtf8(history_->SetAside().string())}));
}

void TChatSession::Record(int32_t sender, const std::u16string& text, const std::string& fontName,
                          int32_t colour, uint8_t style, int32_t size) {
    OpenHistory();
    if (!history_) return;
    // The first name given is the other party of the message (the peer when the sender is self,
    // self otherwise); the second is always the sender.
    const bool own = sender == ownId_;
    history_->AddMessage(style, size, colour, FromUtf8(fontName), text,
                         host_.DisplayName(own ? Peer() : ownId_), host_.DisplayName(sender));
}

void TChatSession::Send(const TOutgoing& message) {
    // A two-member session whose peer slot is kMemberGone must be re-invited before anything goes
    // out. The slot is marked pending and timeout 53 starts. If Invite returns non-zero, the slot
    // goes back to gone and only this message is reported.
    if (!inviting_ && session_ && session_->MemberCount == 2 &&
        session_->Members[1].Flag == kMemberGone) {
        session_->Members[1].Flag = kMemberPending;
        inviting_ = true;
        if (host_.Invite(*session_, Peer()) != 0) {
            inviting_ = false;
            session_->Members[1].Flag = kMemberGone;
            Undelivered(message, kTextFailed);
            return;
        }
        host_.StartTimeout(53);
    }
    // Nothing overtakes what waits for the invitation.
    if (inviting_) {
        held_.push_back(message);
        return;
    }
    Transmit(message);
}

void TChatSession::Transmit(const TOutgoing& message) {
    if (!session_ || host_.Send(*session_, message) != 0) {
        Undelivered(message, kTextFailed);
        return;
    }
    // Sequences start at 1 in each generation. For example, the third message after SetSession is
    // keyed (g, 3). Each transmit restarts timeout 51.
    sent_[{generation_, ++sequence_}] = message;
    host_.StartTimeout(51);
}

// kTextNotDelivered is a format taking a line break and the text; any other id is followed by the
// text on its own line. The history always gets kTextFailed's text, whichever id the notice used.
void TChatSession::Undelivered(const TOutgoing& message, int32_t textId) {
    const std::u16string notice =
        textId == kTextNotDelivered
            ? FormatText(host_.Text(kTextNotDelivered), {u"\n", message.Text})
            : host_.Text(textId) + u"\n" + message.Text;
    if (host_.Notice) host_.Notice(notice);
    OpenHistory();
    if (history_)
        history_->AddUndelivered(message.Colour, FromUtf8(message.FontName),
                                 host_.Text(kTextFailed), message.Text, host_.DisplayName(Peer()),
                                 host_.DisplayName(ownId_));
}

void TChatSession::InviteAnswered(int32_t invitee, int32_t result) {
    // Answers for another invitee, or with no invitation pending, are ignored. The held messages
    // are swapped into a local deque so held_ is empty while host callbacks run.
    if (!inviting_ || invitee != Peer()) return;
    inviting_ = false;
    // Refused: the next message invites again.
    if (result != 0 && session_->MemberCount == 2) session_->Members[1].Flag = kMemberGone;
    std::deque<TOutgoing> held;
    held.swap(held_);
    for (const TOutgoing& m : held) {
        if (result == 0)
            Transmit(m);
        else
            Undelivered(m, kTextFailed);
    }
}

void TChatSession::MessageAnswered(int32_t sequence, int32_t result) {
    // Only the current generation is searched, so an answer to a message sent before SetSession
    // finds nothing here.
    auto it = sent_.find({generation_, sequence});
    if (it == sent_.end()) {
        // An answer the window cannot place still says why.
        if (result != 0 && host_.Notice) host_.Notice(host_.Text(ResultText(result)));
        return;
    }
    const TOutgoing message = std::move(it->second);
    sent_.erase(it);
    if (result != 0) Undelivered(message, ResultText(result));
}

void TChatSession::TimedOut(int32_t eventId) {
    // On 53 with an invitation pending, every held message fails and the slot returns to gone, so
    // the next Send invites again. On 51, every message still waiting, of any generation, is
    // reported with kTextNotDelivered. A 53 with no invitation changes nothing.
    if (eventId == 53 && inviting_) {
        inviting_ = false;
        if (session_ && session_->MemberCount == 2) session_->Members[1].Flag = kMemberGone;
        if (host_.Notice) host_.Notice(host_.Text(kTextInviteUnanswered));
        std::deque<TOutgoing> held;
        held.swap(held_);
        for (const TOutgoing& m : held) Undelivered(m, kTextFailed);
    } else if (eventId == 51) {
        // Moved out and emptied before the loop, so the callbacks in Undelivered see an empty
        // sent_.
        auto sent = std::move(sent_);
        sent_.clear();
        for (const auto& entry : sent) Undelivered(entry.second, kTextNotDelivered);
    }
    Rearm();
}

// Arms at most one timer: 53 while an invitation is pending, otherwise 51 while answers are
// outstanding, otherwise none.
void TChatSession::Rearm() {
    if (inviting_)
        host_.StartTimeout(53);
    else if (!sent_.empty())
        host_.StartTimeout(51);
}

}  // namespace parlovine
