#include "parlovine_model/ChatSession.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/Funbase.h"
#include "morvandel/Morvandel.h"
#include "parlovine_model/ParlovineVar.h"
#include "parlovine_model/TextUtil.h"
#include "platform/main_loop.h"

namespace parlovine {
namespace {

constexpr int32_t kTextFailed = 4093;
constexpr int32_t kTextNotDelivered = 4095;
constexpr int32_t kTextInviteUnanswered = 4096;
constexpr int32_t kTextHistorySetAside = 4111;
constexpr int32_t kTextConfirmedLate = 4113;
constexpr int32_t kTextNotConfirmed = 4114;
constexpr int32_t kTextNotStored = 4115;
constexpr int32_t kTextGivenUp = 4117;
// The server gave up waiting for the receiver's acknowledgement: not known to have failed.
constexpr int32_t kResultNotOnline = 17;

std::mutex gRecordersMu;
std::map<std::array<uint8_t, 16>, std::shared_ptr<TIncomingRecorder>>& Recorders() {
    static std::map<std::array<uint8_t, 16>, std::shared_ptr<TIncomingRecorder>> recorders;
    return recorders;
}

// Received messages of a session, numbered as they arrive, that are not written yet.
struct TArrivals {
    struct Entry {
        uint32_t serial;
        int32_t sender;
        std::u16string text;
        std::string font;
        int32_t colour;
        std::function<void(bool)> stored;
        std::u16string id;
    };
    uint32_t next = 1;
    std::deque<Entry> waiting;
    // Written (or found in the history already) with an id: whether it was there already,
    // as the window asks when it shows it.
    std::map<uint32_t, std::shared_ptr<std::atomic<bool>>> duplicates;
};
std::map<std::array<uint8_t, 16>, TArrivals>& Arrivals() {
    static std::map<std::array<uint8_t, 16>, TArrivals> arrivals;
    return arrivals;
}

std::array<uint8_t, 16> IdOf(const uint8_t* sessionId) {
    std::array<uint8_t, 16> id;
    std::memcpy(id.data(), sessionId, 16);
    return id;
}

}  // namespace

// What the writes under gRecordersMu learn, told once the lock is let go: whoever is told
// may take locks of its own (the call client's) that a receiving thread holds. A write
// that finishes later, on a worker, is told there at once.
class TToldAfterUnlock {
public:
    TToldAfterUnlock() = default;
    TToldAfterUnlock(const TToldAfterUnlock&) = delete;
    TToldAfterUnlock& operator=(const TToldAfterUnlock&) = delete;
    ~TToldAfterUnlock() { Release(); }

    std::function<void(bool)> Wrap(std::function<void(bool)> stored) const {
        if (!stored) return {};
        return [state = state_, stored = std::move(stored)](bool ok) {
            {
                std::lock_guard lock(state->mutex);
                if (state->held) {
                    state->waiting.emplace_back(stored, ok);
                    return;
                }
            }
            stored(ok);
        };
    }
    // The lock is let go: tells what waited; from now on each is told at once.
    void Release() {
        std::vector<std::pair<std::function<void(bool)>, bool>> waiting;
        {
            std::lock_guard lock(state_->mutex);
            state_->held = false;
            waiting.swap(state_->waiting);
        }
        for (auto& [fn, ok] : waiting) fn(ok);
    }

private:
    struct State {
        std::mutex mutex;
        bool held = true;
        std::vector<std::pair<std::function<void(bool)>, bool>> waiting;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

void TIncomingRecorder::FlushLocked(const std::array<uint8_t, 16>& id, TToldAfterUnlock& told) {
    auto r = Recorders().find(id);
    auto a = Arrivals().find(id);
    if (r == Recorders().end() || a == Arrivals().end()) return;
    const TIncomingRecorder& rec = *r->second;
    // In arrival order; one from someone else is left to the window, and so is the rest.
    while (!a->second.waiting.empty() && a->second.waiting.front().sender == rec.peer_) {
        auto& e = a->second.waiting.front();
        std::function<void()> duplicate;
        if (!e.id.empty()) {
            auto& flags = a->second.duplicates;
            // The window asks soon after; what it never asked about goes in time.
            while (flags.size() > 1000) flags.erase(flags.begin());
            auto flag = std::make_shared<std::atomic<bool>>(false);
            flags[e.serial] = flag;
            duplicate = [flag] { *flag = true; };
        }
        rec.history_->AddMessage(0, 0, e.colour, jx::Utf8ToUtf16(e.font), e.text, rec.ownName_,
                                 rec.peerName_, told.Wrap(std::move(e.stored)), e.id,
                                 std::move(duplicate));
        a->second.waiting.pop_front();
    }
}

uint32_t TIncomingRecorder::Receive(const uint8_t* sessionId, int32_t sender,
                                    const std::u16string& text, const std::string& fontName,
                                    int32_t colour, std::function<void(bool)> stored,
                                    uint32_t tick) {
    const auto id = IdOf(sessionId);
    uint32_t serial = 0;
    TToldAfterUnlock told;
    {
        std::lock_guard lock(gRecordersMu);
        TArrivals& a = Arrivals()[id];
        serial = a.next++;
        a.waiting.push_back({serial, sender, text, fontName, colour, std::move(stored),
                             TChathistory::MessageId(sender, tick, text)});
        FlushLocked(id, told);
    }
    told.Release();
    return serial;
}

bool TIncomingRecorder::Settle(const uint8_t* sessionId, uint32_t serial, bool* duplicate) {
    std::shared_ptr<std::atomic<bool>> flag;
    const bool written = Settle(sessionId, serial, &flag);
    if (duplicate && flag && *flag) *duplicate = true;
    return written;
}

bool TIncomingRecorder::Settle(const uint8_t* sessionId, uint32_t serial,
                               std::shared_ptr<std::atomic<bool>>* duplicate) {
    if (serial == 0) return false;
    const auto id = IdOf(sessionId);
    bool written = true;
    TToldAfterUnlock told;
    {
        std::lock_guard lock(gRecordersMu);
        FlushLocked(id, told);
        auto a = Arrivals().find(id);
        if (a != Arrivals().end()) {
            auto& flags = a->second.duplicates;
            if (auto f = flags.find(serial); f != flags.end()) {
                if (duplicate) *duplicate = f->second;
                flags.erase(f);
            }
            auto& waiting = a->second.waiting;
            for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                if (it->serial != serial) continue;
                waiting.erase(it);
                written = false;  // the window writes it
                break;
            }
        } else {
            written = false;
        }
    }
    told.Release();
    return written;
}

void TIncomingRecorder::Register(const std::array<uint8_t, 16>& sessionId,
                                 std::shared_ptr<TIncomingRecorder> recorder) {
    TToldAfterUnlock told;
    {
        std::lock_guard lock(gRecordersMu);
        Recorders()[sessionId] = std::move(recorder);
        // What arrived before the window had its history goes in first.
        FlushLocked(sessionId, told);
    }
    told.Release();
}

void TIncomingRecorder::Unregister(const std::array<uint8_t, 16>& sessionId,
                                   const TIncomingRecorder* recorder) {
    std::lock_guard lock(gRecordersMu);
    auto it = Recorders().find(sessionId);
    if (it != Recorders().end() && it->second.get() == recorder) Recorders().erase(it);
}

TChatSession::TChatSession(int32_t ownId, const TParlovineHost& host, IChatView& view)
    : ownId_(ownId), host_(host), view_(view) {}

TChatSession::~TChatSession() {
    // The window goes: nothing is said in it now, but what waits keeps waiting.
    for (const TOutgoing& m : held_) BackToOutbox(m);
    held_.clear();
    KeepUnanswered(false);
    SettleUnconfirmed();
    if (recorder_) TIncomingRecorder::Unregister(recorderId_, recorder_.get());
}

void TChatSession::SetHistoryFolder(std::filesystem::path folder) {
    folder_ = std::move(folder);
    OpenHistory();
}

void TChatSession::UpdateRecorder() {
    if (recorder_) TIncomingRecorder::Unregister(recorderId_, recorder_.get());
    recorder_.reset();
    if (!history_ || !session_ || session_->MemberCount != 2) return;
    recorder_ = std::make_shared<TIncomingRecorder>(history_, Peer(), view_.DisplayName(Peer()),
                                                    view_.DisplayName(ownId_));
    recorderId_ = session_->SessionId;
    TIncomingRecorder::Register(recorderId_, recorder_);
}

void TChatSession::SetSession(TSessionPtr session) {
    // Answers of the old session never come now.
    SettleUnconfirmed();
    session_ = std::move(session);
    UpdateRecorder();
    // Answers to what went out in the old session never come: they time out.
    ++generation_;
    sequence_ = 0;
    // Taken over by a session the peer is in already (it invited us while our invitation
    // was out): what waited for the answer goes now.
    if (inviting_ && session_ && session_->State == 1 && session_->MemberCount == 2 &&
        session_->Members[1].Flag == kMemberIn) {
        inviting_ = false;
        std::deque<TOutgoing> held;
        held.swap(held_);
        for (const TOutgoing& m : held) Transmit(m);
    }
}

void TChatSession::ResendWaiting() {
    if (!outbox_ || !host_.CanStamp() || Peer() == 0) return;
    for (const TOutgoing& m : outbox_->TakeDue(Peer())) {
        // A session not started yet invites the peer once it is; they wait for that.
        if (!session_ || session_->State == 0)
            held_.push_back(m);
        else
            Send(m);
    }
}

bool TChatSession::BackToOutbox(const TOutgoing& message) {
    // Its outcome came through another time it went: nothing is left to do or say.
    if (outbox_ && outbox_->Settled(message.Tick)) return true;
    if (!outbox_ || !outbox_->Holds(message.Tick)) return false;
    outbox_->Back(message.Tick);
    return true;
}

void TChatSession::KeepUnanswered(bool notify) {
    auto sent = std::move(sent_);
    sent_.clear();
    for (const auto& [key, message] : sent) {
        if (BackToOutbox(message)) continue;
        if (!outbox_ || !host_.CanStamp()) continue;
        if (notify) {
            NotConfirmed(key, message);
            continue;
        }
        OpenHistory();
        if (!history_) continue;
        auto mark = history_->AddMark(message.Colour, jx::Utf8ToUtf16(message.FontName),
                                      host_.Text(kTextNotConfirmed), message.Text,
                                      view_.DisplayName(Peer()), view_.DisplayName(ownId_),
                                      MarkRoom(), SentAs(message));
        outbox_->Keep(Peer(), message, history_, std::move(mark));
    }
}

void TChatSession::SettleKept(TOutbox::TEntry entry, int32_t result) {
    const TOutgoing& message = entry.Message;
    if (result == 0) {
        if (entry.History && entry.Mark) entry.History->ReplaceMark(entry.Mark, u"");
        view_.ReplaceNotice(NotConfirmedText(message),
                            FormatText(host_.Text(kTextConfirmedLate), {u"\n", message.Text}));
        return;
    }
    view_.ReplaceNotice(NotConfirmedText(message),
                        host_.Text(ResultText(result)) + u"\n" + message.Text);
    if (entry.History && entry.Mark &&
        entry.History->ReplaceMark(entry.Mark, host_.Text(ResultText(result))))
        return;
    OpenHistory();
    if (history_)
        history_->AddUndelivered(message.Colour, jx::Utf8ToUtf16(message.FontName),
                                 host_.Text(ResultText(result)), message.Text,
                                 view_.DisplayName(Peer()), view_.DisplayName(ownId_));
}

std::u16string TChatSession::GivenUpText(const TParlovineHost& host, const std::u16string& text) {
    return host.Text(kTextGivenUp) + u"\n" + text;
}

void TChatSession::GiveUp(const TParlovineHost& host, const TOutbox::TEntry& entry) {
    if (entry.History && entry.Mark)
        entry.History->ReplaceMark(entry.Mark, host.Text(kTextGivenUp));
}

TSentAs TChatSession::SentAs(const TOutgoing& message) {
    TSentAs a;
    a.Stamp = message.Tick;
    a.Kind = message.IsSms ? 2 : 1;
    a.Size = message.FontSize;
    a.Style = message.Style;
    return a;
}

size_t TChatSession::MarkRoom() const {
    // Room for the longest refusal, so that a late one takes the mark's place.
    const std::u16string notice = host_.Text(kTextNotConfirmed);
    size_t longest = host_.Text(kTextGivenUp).size();
    for (int32_t result : {8, 81, 82, 83, 0})
        longest = std::max(longest, host_.Text(ResultText(result)).size());
    return longest > notice.size() ? longest - notice.size() + 16 : 0;
}

int32_t TChatSession::Peer() const {
    return session_ && session_->MemberCount > 1 ? session_->Members[1].Id : 0;
}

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

int32_t TChatSession::ErrorTextId(int32_t code) {
    const auto c = static_cast<uint8_t>(code);
    const bool known = (c >= 1 && c <= 9) || c == 17 || c == 22 || c == 80;
    return known ? 4150 + c : 0;
}

void TChatSession::OpenHistory() {
    if (historyTried_ || folder_.empty() || Peer() == 0) return;
    historyTried_ = true;
    history_ = std::make_shared<TChathistory>(
        folder_, Peer(), ownId_,
        [](int32_t level, const std::string& line) { HostLogLine(level, line); });
    // A file that needs mending is mended on a worker: the window never waits for it,
    // and what it shows meanwhile is written once the file is ready.
    std::weak_ptr<TChathistory> weak = history_;
    std::weak_ptr<int> alive = alive_;
    IChatView* view = &view_;
    const std::u16string text = host_.Text(kTextHistorySetAside);
    const std::u16string name = view_.DisplayName(Peer());
    history_->OpenSoon([this, weak, alive, view, text, name] {
        platform::MainLoop().PostTask([this, weak, alive, view, text, name] {
            auto history = weak.lock();
            if (alive.expired() || !history) return;
            if (!history->SetAside().empty())
                view->AppendNotice(
                    FormatText(text, {name, jx::Utf8ToUtf16(history->SetAside().string())}));
            // What it holds already is known now.
            ShowUnshown();
        });
    });
    UpdateRecorder();
}

bool TChatSession::Record(int32_t sender, const std::u16string& text, const std::string& fontName,
                          int32_t colour, uint8_t style, int32_t size,
                          std::function<void(bool)> stored, uint32_t tick,
                          std::shared_ptr<std::atomic<bool>>* known) {
    OpenHistory();
    if (!history_) {
        if (stored) stored(false);
        return false;
    }
    const bool own = sender == ownId_;
    auto duplicate = std::make_shared<std::atomic<bool>>(false);
    if (known) *known = duplicate;
    // A message the history could not take (a full disk) is said in the window, each one.
    std::weak_ptr<int> alive = alive_;
    IChatView* view = &view_;
    const std::u16string said = NotStoredText(text);
    history_->AddMessage(
        style, size, colour, jx::Utf8ToUtf16(fontName), text,
        view_.DisplayName(own ? Peer() : ownId_), view_.DisplayName(sender),
        [stored = std::move(stored), alive, view, said](bool ok) {
            if (stored) stored(ok);
            if (ok) return;
            platform::MainLoop().PostTask([alive, view, said] {
                if (!alive.expired()) view->AppendNotice(said);
            });
        },
        own ? std::u16string() : TChathistory::MessageId(sender, tick, text),
        [duplicate] { *duplicate = true; });
    return *duplicate;
}

void TChatSession::ShowOnce(const std::shared_ptr<std::atomic<bool>>& duplicate,
                            std::function<void()> show) {
    if (unshown_.empty() && !(history_ && history_->Opening())) {
        if (!(duplicate && *duplicate)) show();
        return;
    }
    unshown_.emplace_back(duplicate, std::move(show));
}

void TChatSession::ShowUnshown() {
    // A show may run a nested loop (a sound, a flash): take them off first.
    auto unshown = std::move(unshown_);
    unshown_.clear();
    for (auto& [duplicate, show] : unshown)
        if (!(duplicate && *duplicate)) show();
}

std::u16string TChatSession::NotStoredText(const std::u16string& text) const {
    return FormatText(host_.Text(kTextNotStored), {u"\n", text});
}

void TChatSession::Send(const TOutgoing& message) {
    if (!inviting_ && session_ && session_->MemberCount == 2 &&
        session_->Members[1].Flag == kMemberGone) {
        session_->Members[1].Flag = kMemberPending;
        inviting_ = true;
        if (host_.InviteFriend(session_->SessionId.data(), Peer()) != 0) {
            inviting_ = false;
            session_->Members[1].Flag = kMemberGone;
            if (!BackToOutbox(message)) Undelivered(message, kTextFailed);
            return;
        }
        view_.StartReplyTimeout(::CE_SessionInvited);
    }
    // Nothing overtakes what waits for the invitation.
    if (inviting_) {
        held_.push_back(message);
        return;
    }
    Transmit(message);
}

void TChatSession::Transmit(TOutgoing message) {
    // Its stamp stays the same each time it goes.
    if (message.Tick == 0) message.Tick = NextMessageStamp();
    if (message.First == std::chrono::system_clock::time_point{})
        message.First = outbox_ ? outbox_->Now() : std::chrono::system_clock::now();
    // Confirmed or refused while it waited for the invitation: it need not go.
    if (outbox_ && outbox_->Settled(message.Tick)) return;
    // Wide text, language 0; a size of 0 goes as 1.
    const auto size = static_cast<uint16_t>(std::max(message.FontSize, 1));
    const uint8_t kind = message.IsSms ? 2 : 1;
    int32_t result = -1;
    if (session_ && host_.CanStamp())
        result = host_.SendChatMessageAs(session_->SessionId.data(), kind, 0, 1,
                                         message.FontName.c_str(), size, message.Colour,
                                         message.Style, message.Text.c_str(), message.Tick);
    else if (session_)
        result =
            host_.SendChatMessage(session_->SessionId.data(), kind, 0, 1, message.FontName.c_str(),
                                  size, message.Colour, message.Style, message.Text.c_str());
    if (result != 0) {
        if (!BackToOutbox(message)) Undelivered(message, kTextFailed);
        return;
    }
    sent_[{generation_, ++sequence_}] = message;
    view_.StartReplyTimeout(::CE_ChatMessage);
}

void TChatSession::Undelivered(const TOutgoing& message, int32_t textId) {
    const std::u16string notice =
        textId == kTextNotDelivered
            ? FormatText(host_.Text(kTextNotDelivered), {u"\n", message.Text})
            : host_.Text(textId) + u"\n" + message.Text;
    view_.AppendNotice(notice);
    OpenHistory();
    if (history_)
        history_->AddUndelivered(message.Colour, jx::Utf8ToUtf16(message.FontName),
                                 host_.Text(kTextFailed), message.Text, view_.DisplayName(Peer()),
                                 view_.DisplayName(ownId_));
}

void TChatSession::InviteAnswered(int32_t invitee, int32_t result) {
    if (!inviting_ || invitee != Peer()) return;
    inviting_ = false;
    // Refused: the next message invites again.
    if (result != 0 && session_->MemberCount == 2) session_->Members[1].Flag = kMemberGone;
    std::deque<TOutgoing> held;
    held.swap(held_);
    for (const TOutgoing& m : held) {
        if (result == 0)
            Transmit(m);
        else if (!BackToOutbox(m))
            Undelivered(m, kTextFailed);
    }
}

std::u16string TChatSession::NotConfirmedText(const TOutgoing& message) const {
    return FormatText(host_.Text(kTextNotDelivered), {u"\n", message.Text});
}

void TChatSession::NotConfirmed(const std::pair<uint64_t, int32_t>& key, const TOutgoing& message) {
    // Kept already (this was its next chance): it waits, marked as it was.
    if (BackToOutbox(message)) return;
    view_.AppendNotice(NotConfirmedText(message));
    unconfirmed_[key] = message;
    // In the history as it is shown: if this program ends now, the history still says so.
    OpenHistory();
    const bool keep = outbox_ && host_.CanStamp();
    if (!history_) {
        if (keep) outbox_->Keep(Peer(), message, nullptr, nullptr);
        return;
    }
    auto mark = history_->AddMark(message.Colour, jx::Utf8ToUtf16(message.FontName),
                                  host_.Text(kTextNotConfirmed), message.Text,
                                  view_.DisplayName(Peer()), view_.DisplayName(ownId_), MarkRoom(),
                                  keep ? SentAs(message) : TSentAs{});
    // Sent again until it is confirmed or refused; the outbox has its mark then.
    if (keep)
        outbox_->Keep(Peer(), message, history_, std::move(mark));
    else
        marks_[key] = std::move(mark);
}

void TChatSession::SettleUnconfirmed() {
    unconfirmed_.clear();
    marks_.clear();
}

void TChatSession::MessageAnswered(int32_t sequence, int32_t result) {
    const std::pair<uint64_t, int32_t> key{generation_, sequence};
    // One the outbox keeps: this answer, or the late one of an earlier time it went.
    if (outbox_) {
        const auto late = unconfirmed_.find(key);
        const auto sent = sent_.find(key);
        const TOutgoing* m = late != unconfirmed_.end() ? &late->second
                             : sent != sent_.end()      ? &sent->second
                                                        : nullptr;
        if (m && outbox_->Holds(m->Tick)) {
            const uint32_t tick = m->Tick;
            const bool thisTime = late == unconfirmed_.end();
            if (result == kResultNotOnline) {
                // Not confirmed this time either: it waits for the next chance.
                if (thisTime) {
                    sent_.erase(sent);
                    outbox_->Back(tick);
                }
                return;
            }
            if (late != unconfirmed_.end()) unconfirmed_.erase(late);
            if (sent != sent_.end()) sent_.erase(sent);
            SettleKept(*outbox_->Take(tick), result);
            return;
        }
        // The answer of a copy whose outcome an earlier try brought already.
        if (m && outbox_->Settled(m->Tick)) {
            if (late != unconfirmed_.end()) unconfirmed_.erase(late);
            if (sent != sent_.end()) sent_.erase(sent);
            return;
        }
    }
    // A late answer: the notice that it was not confirmed gives way to what happened.
    if (auto late = unconfirmed_.find(key); late != unconfirmed_.end()) {
        const TOutgoing message = late->second;
        if (result == kResultNotOnline) return;
        unconfirmed_.erase(late);
        TChathistory::TMarkPtr mark;
        if (auto m = marks_.find(key); m != marks_.end()) {
            mark = m->second;
            marks_.erase(m);
        }
        if (result == 0) {
            // The history's mark goes: the message is there as sent.
            if (history_ && mark) history_->ReplaceMark(mark, u"");
            view_.ReplaceNotice(NotConfirmedText(message),
                                FormatText(host_.Text(kTextConfirmedLate), {u"\n", message.Text}));
            return;
        }
        // Refused after all: the notice and the mark say why, in their places.
        view_.ReplaceNotice(NotConfirmedText(message),
                            host_.Text(ResultText(result)) + u"\n" + message.Text);
        if (history_ && !(mark && history_->ReplaceMark(mark, host_.Text(ResultText(result)))))
            history_->AddUndelivered(message.Colour, jx::Utf8ToUtf16(message.FontName),
                                     host_.Text(ResultText(result)), message.Text,
                                     view_.DisplayName(Peer()), view_.DisplayName(ownId_));
        return;
    }
    auto it = sent_.find(key);
    if (it == sent_.end()) {
        // An answer the window cannot place still says why.
        if (result != 0) view_.AppendNotice(host_.Text(ResultText(result)));
        return;
    }
    const TOutgoing message = std::move(it->second);
    sent_.erase(it);
    // Nobody acknowledged it in time: it may still arrive.
    if (result == kResultNotOnline)
        NotConfirmed(key, message);
    else if (result != 0)
        Undelivered(message, ResultText(result));
}

void TChatSession::TimedOut(int32_t eventId) {
    if (eventId == ::CE_SessionInvited && inviting_) {
        inviting_ = false;
        if (session_ && session_->MemberCount == 2) session_->Members[1].Flag = kMemberGone;
        view_.AppendNotice(host_.Text(kTextInviteUnanswered));
        std::deque<TOutgoing> held;
        held.swap(held_);
        for (const TOutgoing& m : held)
            if (!BackToOutbox(m)) Undelivered(m, kTextFailed);
    } else if (eventId == ::CE_ChatMessage) {
        auto sent = std::move(sent_);
        sent_.clear();
        for (const auto& [key, message] : sent) NotConfirmed(key, message);
    }
    Rearm();
}

bool TChatSession::SessionCreated(int32_t result) {
    if (!session_ || result != 0) {
        // What the outbox sent with it waits for the next chance.
        std::erase_if(held_, [this](const TOutgoing& m) { return BackToOutbox(m); });
        return false;
    }
    session_->State = 1;
    if (session_->MemberCount == 2) inviting_ = true;
    for (int i = 1; i < session_->MemberCount; ++i) {
        host_.InviteFriend(session_->SessionId.data(),
                           session_->Members[static_cast<size_t>(i)].Id);
        view_.StartReplyTimeout(::CE_SessionInvited);
    }
    return true;
}

int32_t TChatSession::InviteResult(int32_t invitee, int32_t result, uint8_t kind) {
    if (result == 0 && kind == 2) result = 17;
    if (!session_) return result;
    int index = session_->FindMember(invitee);
    if (index < 0) {
        session_->AddMember(invitee, kMemberPending);
        index = session_->FindMember(invitee);
    }
    if (index >= 0)
        session_->Members[static_cast<size_t>(index)].Flag = result == 0 ? kMemberIn : kMemberGone;
    return result;
}

int TChatSession::MemberLeft(int32_t number) {
    if (!session_) return -1;
    const int index = session_->FindMember(number);
    if (index < 0) return -1;
    if (session_->MemberCount < 3)
        session_->Members[static_cast<size_t>(index)].Flag = kMemberGone;
    else
        session_->RemoveMember(index);
    int others = 0;
    for (int i = 0; i < session_->MemberCount; ++i) {
        const auto& m = session_->Members[static_cast<size_t>(i)];
        others += m.Id != ownId_ && m.Flag == kMemberIn;
    }
    return others;
}

void TChatSession::Rearm() {
    if (inviting_)
        view_.StartReplyTimeout(::CE_SessionInvited);
    else if (!sent_.empty())
        view_.StartReplyTimeout(::CE_ChatMessage);
    else
        view_.CancelReplyTimeout();
}

}  // namespace parlovine
