/*
 * Sizes and enforces connection limits from the process's open-file limit. LimitsFor turns a
 * descriptor count into a total and a per-address cap; ConnectionBudget::Process holds one
 * process-wide budget that hands out Slot objects, each holding one counted connection for an IPv4
 * address until it is reset or moved from. Counts, limits and refusal statistics share one mutex,
 * so Take and Give may come from any thread.
 */
#include "localservice/limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>

namespace localservice {

ConnectionLimits LimitsFor(std::size_t openFiles) {
    ConnectionLimits l;
    // Leaves kReservedDescriptors free for everything else, but never goes below 64 connections.
    l.total = openFiles > kReservedDescriptors + 64 ? openFiles - kReservedDescriptors : 64;
    // A program on one address needs a handful; tests and relayed links share an address.
    l.perPeer = std::clamp<std::size_t>(l.total / 16, 8, 256);
    return l;
}

std::size_t RaiseOpenFileLimit() {
    rlimit r{};
    // If the limit cannot be read, 1024 is assumed.
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
    if (r.rlim_cur < r.rlim_max) {
        rlimit raised = r;
        raised.rlim_cur = r.rlim_max;
        // Only the soft limit is raised, up to the hard limit; if that fails the old soft limit is
        // reported.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    // poll() and the kernel take any count; keep the figure in a sane range.
    return r.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20
                                       : static_cast<std::size_t>(r.rlim_cur);
}

ConnectionBudget::Slot& ConnectionBudget::Slot::operator=(Slot&& o) noexcept {
    if (this != &o) {
        // The target gives back its own hold first; o loses its pointer, so its Reset does nothing
        // and the count is given back only once.
        Reset();
        budget_ = o.budget_;
        ip_ = o.ip_;
        o.budget_ = nullptr;
    }
    return *this;
}

void ConnectionBudget::Slot::Reset() {
    if (budget_) budget_->Give(ip_);
    budget_ = nullptr;
}

ConnectionBudget& ConnectionBudget::Process() {
    // A function-local static, built once on first call from the limit then in force; later
    // changes to the limit reach it only through SetLimits.
    static ConnectionBudget budget([] {
        rlimit r{};
        std::size_t files = 1024;
        if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
            files = static_cast<std::size_t>(r.rlim_cur);
        return LimitsFor(files);
    }());
    return budget;
}

void ConnectionBudget::SetLimits(ConnectionLimits limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
}

ConnectionLimits ConnectionBudget::Limits() const {
    std::lock_guard lock(mutex_);
    return limits_;
}

ConnectionBudget::Slot ConnectionBudget::Take(std::uint32_t peer) {
    std::lock_guard lock(mutex_);
    // operator[] inserts a zero count for a new peer; a refusal erases it again, so held_ keeps
    // only peers with live slots.
    auto& mine = held_[peer];
    if (mine >= limits_.perPeer || total_ >= limits_.total) {
        if (mine == 0) held_.erase(peer);
        ++refused_;
        lastRefused_ = peer;
        return {};
    }
    ++mine;
    ++total_;
    return Slot(this, peer);
}

ConnectionBudget::Slot ConnectionBudget::Take(const sockaddr_in& peer) {
    return Take(peer.sin_addr.s_addr);
}

void ConnectionBudget::Give(std::uint32_t peer) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(peer);
    // An unknown peer is ignored, so total_ is lowered only for a matching Take.
    if (it == held_.end()) return;
    if (--it->second == 0) held_.erase(it);
    --total_;
}

std::size_t ConnectionBudget::Held() const {
    std::lock_guard lock(mutex_);
    return total_;
}

std::size_t ConnectionBudget::HeldBy(std::uint32_t peer) const {
    std::lock_guard lock(mutex_);
    auto it = held_.find(peer);
    return it == held_.end() ? 0 : it->second;
}

std::optional<std::string> ConnectionBudget::RefusalNote(
    std::chrono::steady_clock::duration interval) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Nothing is reported without refusals or within interval of the last note, and a note resets
    // the count: three refusals give "3 connections refused, the last from" followed by the last
    // refused address and both limits.
    if (refused_ == 0 || (lastNote_ && now - *lastNote_ < interval)) return std::nullopt;
    lastNote_ = now;
    in_addr a{};
    a.s_addr = lastRefused_;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    std::string note = std::to_string(refused_) + " connection" + (refused_ == 1 ? "" : "s") +
                       " refused, the last from " + text + " (at most " +
                       std::to_string(limits_.perPeer) + " per address, " +
                       std::to_string(limits_.total) + " in all)";
    refused_ = 0;
    return note;
}

}  // namespace localservice
