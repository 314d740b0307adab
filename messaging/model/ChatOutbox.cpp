#include "parlovine_model/ChatOutbox.h"

#include <time.h>

#include <atomic>
#include <set>
#include <utility>

namespace parlovine {

uint32_t NextMessageStamp() {
    static std::atomic<uint32_t> last{0};
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const auto now = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                           static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
    uint32_t prev = last.load();
    uint32_t next = 0;
    do {
        // Later than the last one (a burst within one millisecond counts on), never 0.
        next = prev == 0 || static_cast<int32_t>(now - prev) > 0 ? now : prev + 1;
        if (next == 0) next = 1;
    } while (!last.compare_exchange_weak(prev, next));
    return next;
}

TOutbox::TOutbox(Clock clock, std::chrono::milliseconds giveUp)
    : clock_(clock ? std::move(clock) : Clock(&std::chrono::system_clock::now)), giveUp_(giveUp) {}

void TOutbox::Keep(int32_t peer, const TOutgoing& message, std::shared_ptr<TChathistory> history,
                   TChathistory::TMarkPtr mark) {
    if (message.Tick == 0) return;
    auto [it, added] = entries_.try_emplace(message.Tick);
    if (!added) {
        it->second.Out = false;
        return;
    }
    it->second = TEntry{peer, message, std::move(history), std::move(mark), false};
    if (it->second.Message.First == std::chrono::system_clock::time_point{})
        it->second.Message.First = clock_();
}

std::optional<TOutbox::TEntry> TOutbox::Take(uint32_t tick) {
    auto it = entries_.find(tick);
    if (it == entries_.end()) return std::nullopt;
    TEntry e = std::move(it->second);
    entries_.erase(it);
    Settle(tick);
    return e;
}

void TOutbox::Settle(uint32_t tick) {
    const auto now = clock_();
    std::erase_if(settled_, [&](const auto& s) { return now - s.second >= giveUp_; });
    settled_[tick] = now;
}

std::vector<TOutgoing> TOutbox::TakeDue(int32_t peer) {
    std::vector<TOutgoing> out;
    for (auto& [tick, e] : entries_) {
        if (e.Peer != peer || e.Out) continue;
        e.Out = true;
        out.push_back(e.Message);
    }
    return out;
}

void TOutbox::Back(uint32_t tick) {
    if (auto it = entries_.find(tick); it != entries_.end()) it->second.Out = false;
}

std::vector<TOutbox::TEntry> TOutbox::Expired() {
    std::vector<TEntry> out;
    const auto now = clock_();
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->second.Message.First >= giveUp_) {
            out.push_back(std::move(it->second));
            Settle(it->first);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

bool TOutbox::Waiting(int32_t peer) const {
    for (const auto& [tick, e] : entries_)
        if (e.Peer == peer) return true;
    return false;
}

bool TOutbox::Due(int32_t peer) const {
    for (const auto& [tick, e] : entries_)
        if (e.Peer == peer && !e.Out) return true;
    return false;
}

std::vector<int32_t> TOutbox::Peers() const {
    std::set<int32_t> peers;
    for (const auto& [tick, e] : entries_) peers.insert(e.Peer);
    return {peers.begin(), peers.end()};
}

}  // namespace parlovine
