// The paced presence sender.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "ParlovineVar.h"

namespace parlovine {

// Presence sends leave one after another from their own thread, with a pause
// after each that went out, so neither the window nor the refresh pass waits.
class TStatusSender {
public:
    explicit TStatusSender(const TParlovineHost& host,
                           std::chrono::milliseconds pause = std::chrono::milliseconds(50));
    ~TStatusSender();
    TStatusSender(const TStatusSender&) = delete;
    TStatusSender& operator=(const TStatusSender&) = delete;

    void Send(uint8_t state, int32_t target, uint8_t replyWanted);
    // Waits until everything queued so far went out (tests, logout).
    void Flush();
    size_t Pending() const;

private:
    struct Item {
        uint8_t state;
        int32_t target;
        uint8_t reply;
    };
    void Run();

    const TParlovineHost& host_;
    std::chrono::milliseconds pause_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace parlovine
