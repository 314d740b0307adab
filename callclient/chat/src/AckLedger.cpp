/*
 * Holds acknowledgement payloads by receipt until a link registered for the same number and key
 * can carry them, and keeps each sent one for a doubt window so it can be resent if its link goes
 * away. Hold issues a receipt and Stored releases or drops it. Attach and Detach flush or reclaim
 * entries, and Probe with Answered confirm delivery. Every public method takes mu_, and the Locked
 * helpers expect it held.
 */
#include "chat/AckLedger.h"

#include <algorithm>

namespace morvandel::chat {

// A null clock falls back to steady_clock, so clock_ is always callable.
TAckLedger::TAckLedger(Clock clock, std::chrono::milliseconds doubtWindow)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      doubtWindow_(doubtWindow) {}

uint64_t TAckLedger::Attach(int32_t number, const Key& key, SendMethod send) {
    std::lock_guard lk(mu_);
    PruneLocked();
    const uint64_t id = ++nextLink_;
    const Link& link = links_[id] = Link{number, key, std::move(send), {}};
    // Stored entries that found no link earlier go out on the new one; each is erased from open_
    // before sending, so it leaves exactly once.
    for (auto it = open_.begin(); it != open_.end();) {
        if (it->second.stored && it->second.number == number && it->second.key == key) {
            Entry entry = std::move(it->second);
            const uint32_t receipt = it->first;
            it = open_.erase(it);
            SendLocked(receipt, std::move(entry), id, link);
        } else {
            ++it;
        }
    }
    return id;
}

void TAckLedger::Detach(uint64_t link) {
    std::lock_guard lk(mu_);
    if (!links_.erase(link)) return;
    const auto now = clock_();
    for (auto it = sent_.begin(); it != sent_.end();) {
        if (it->link != link) {
            ++it;
            continue;
        }
        // A send this recent may not have arrived, so its entry returns to open_ still marked
        // stored, and the next matching Attach resends it; older sends are dropped.
        if (now - it->at <= doubtWindow_) open_[it->receipt] = std::move(it->entry);
        it = sent_.erase(it);
    }
}

uint32_t TAckLedger::Hold(int32_t number, const Key& key, std::vector<uint8_t> ack) {
    std::lock_guard lk(mu_);
    PruneLocked();
    MakeRoomLocked();
    // Receipt 0 is skipped on wrap: 0xFFFFFFFF becomes 0, then 1.
    if (++nextReceipt_ == 0) ++nextReceipt_;
    open_[nextReceipt_] = Entry{number, key, std::move(ack), false};
    return nextReceipt_;
}

int TAckLedger::Stored(uint32_t receipt, bool stored) {
    std::lock_guard lk(mu_);
    auto it = open_.find(receipt);
    // Returns 80 for an unknown receipt or one already stored, so a second call is refused.
    if (it == open_.end() || it->second.stored) return 80;
    if (!stored) {
        open_.erase(it);
        return 0;
    }
    it->second.stored = true;
    uint64_t id = 0;
    // With no matching link the entry stays in open_, stored, until Attach sends it.
    if (const Link* link = LinkForLocked(it->second.number, it->second.key, &id)) {
        Entry entry = std::move(it->second);
        open_.erase(it);
        SendLocked(receipt, std::move(entry), id, *link);
    }
    return 0;
}

size_t TAckLedger::Waiting(int32_t number) const {
    std::lock_guard lk(mu_);
    return size_t(std::count_if(open_.begin(), open_.end(), [&](const auto& e) {
        return e.second.stored && e.second.number == number;
    }));
}

void TAckLedger::SendLocked(uint32_t receipt, Entry entry, uint64_t link, const Link& to) {
    if (to.send) to.send(entry.ack.data(), entry.ack.size());
    sent_.push_back(Sent{receipt, link, ++sentSerial_, clock_(), std::move(entry)});
}

void TAckLedger::Probe(uint64_t link) {
    std::lock_guard lk(mu_);
    auto it = links_.find(link);
    if (it == links_.end()) return;
    // A link that answers none is dead: a few marks are enough. One left out only makes
    // a later answer prove less.
    if (it->second.probes.size() >= 16) return;
    // The mark is the serial of the latest send, so an answer to this probe vouches for every send
    // up to it.
    it->second.probes.push_back(sentSerial_);
}

void TAckLedger::Answered(uint64_t link) {
    std::lock_guard lk(mu_);
    auto it = links_.find(link);
    if (it == links_.end() || it->second.probes.empty()) return;
    const uint64_t carried = it->second.probes.front();
    it->second.probes.pop_front();
    // The oldest mark belongs to the probe being answered; sends on this link at or before it are
    // confirmed and dropped.
    std::erase_if(sent_, [&](const Sent& s) { return s.link == link && s.serial <= carried; });
}

const TAckLedger::Link* TAckLedger::LinkForLocked(int32_t number, const Key& key,
                                                  uint64_t* id) const {
    // The newest registration of the user.
    for (auto it = links_.rbegin(); it != links_.rend(); ++it)
        if (it->second.number == number && it->second.key == key) {
            *id = it->first;
            return &it->second;
        }
    return nullptr;
}

void TAckLedger::PruneLocked() {
    // sent_ is in send order, so popping from the front until the first young entry leaves only
    // young ones.
    const auto now = clock_();
    while (!sent_.empty() && now - sent_.front().at > doubtWindow_) sent_.pop_front();
}

void TAckLedger::MakeRoomLocked() {
    while (!open_.empty() || !sent_.empty()) {
        // At capacity the oldest sent entry goes first, then the first open entry, until one slot
        // is free.
        if (open_.size() + sent_.size() < kCapacity) return;
        if (!sent_.empty())
            sent_.pop_front();
        else
            open_.erase(open_.begin());
    }
}

}  // namespace morvandel::chat
