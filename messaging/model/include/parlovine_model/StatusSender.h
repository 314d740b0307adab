// The paced presence sender.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "parlovine_model/ParlovineVar.h"

namespace parlovine {

// Presence sends leave one after another from their own thread, with a pause
// after each that went out, so neither the window nor the refresh pass waits.
// The own change for the server (target -1) goes before every friend's. A
// friend has at most one send waiting: a newer state takes the older one's
// place. The pause shrinks when the friends waiting could not all go out
// within drainPeriod of being queued at the full pause.
class TStatusSender {
public:
    static constexpr int32_t kServer = -1;

    explicit TStatusSender(const TParlovineHost& host,
                           std::chrono::milliseconds pause = std::chrono::milliseconds(50),
                           std::chrono::milliseconds drainPeriod = std::chrono::seconds(300));
    ~TStatusSender();
    TStatusSender(const TStatusSender&) = delete;
    TStatusSender& operator=(const TStatusSender&) = delete;

    void Send(uint8_t state, int32_t target, uint8_t replyWanted);
    // Waits until everything queued so far went out (tests, logout); not the pause after.
    void Flush();
    // Sends waiting or going out now.
    size_t Pending() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Item {
        uint8_t state;
        int32_t target;
        uint8_t reply;
    };
    struct Waiting {
        uint8_t state;
        uint8_t reply;
        Clock::time_point due;  // queued + drain period
    };
    void Run();
    bool TakeNext(Item& item);
    Clock::time_point PauseEnd(Clock::time_point sent) const;

    const TParlovineHost& host_;
    std::chrono::milliseconds pause_;
    std::chrono::milliseconds drainPeriod_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Item> own_;
    std::deque<int32_t> order_;  // friends in the order first queued
    std::unordered_map<int32_t, Waiting> waiting_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace parlovine
