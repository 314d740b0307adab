// How many client connections the service holds, per peer address and in all, so that one
// client cannot take the descriptors every other client needs. The count is shared by all
// servers of a process: they share its descriptor table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

struct sockaddr_in;

namespace localservice {

struct ConnectionLimits {
    std::size_t perPeer = 0;
    std::size_t total = 0;
};

// Descriptors kept clear of client connections: listeners, wake-ups, the data file with its
// journal and lock, the relay's reserved and relayed sockets, and a margin.
inline constexpr std::size_t kReservedDescriptors = 384;

// The limits that fit an open-file limit of openFiles.
ConnectionLimits LimitsFor(std::size_t openFiles);
// Raises the process's soft open-file limit to its hard one; returns the soft limit in force.
std::size_t RaiseOpenFileLimit();

class ConnectionBudget {
public:
    // The place of one connection; given back when destroyed (or reset).
    class Slot {
    public:
        Slot() = default;
        ~Slot() { Reset(); }
        Slot(Slot&& o) noexcept : budget_(o.budget_), ip_(o.ip_) { o.budget_ = nullptr; }
        Slot& operator=(Slot&& o) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        explicit operator bool() const { return budget_ != nullptr; }
        void Reset();

    private:
        friend class ConnectionBudget;
        Slot(ConnectionBudget* budget, std::uint32_t ip) : budget_(budget), ip_(ip) {}
        ConnectionBudget* budget_ = nullptr;
        std::uint32_t ip_ = 0;
    };

    explicit ConnectionBudget(ConnectionLimits limits) : limits_(limits) {}
    ConnectionBudget(const ConnectionBudget&) = delete;
    ConnectionBudget& operator=(const ConnectionBudget&) = delete;

    // The process's budget; its first limits fit the open-file limit in force then.
    static ConnectionBudget& Process();

    void SetLimits(ConnectionLimits limits);
    ConnectionLimits Limits() const;
    // A place for a connection from peer (an IPv4 address in network order); empty when
    // the peer or the process holds all it may.
    Slot Take(std::uint32_t peer);
    Slot Take(const sockaddr_in& peer);
    std::size_t Held() const;
    std::size_t HeldBy(std::uint32_t peer) const;
    // What was refused since the last note, at most one note per interval (the first
    // refusal is noted at once): floods are summarised in the log, never a line each.
    std::optional<std::string> RefusalNote(
        std::chrono::steady_clock::duration interval = std::chrono::seconds(10));

private:
    void Give(std::uint32_t peer);

    mutable std::mutex mutex_;
    ConnectionLimits limits_;
    std::unordered_map<std::uint32_t, std::size_t> held_;
    std::size_t total_ = 0;
    std::size_t refused_ = 0;
    std::uint32_t lastRefused_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastNote_;
};

}  // namespace localservice
