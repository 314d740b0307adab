// The thread that re-sends the own presence to every friend at a random period.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "FriendMgmts.h"

namespace parlovine {

// Re-sends the own state to each friend not notified for P seconds, P drawn
// once in 300..599. Ticks are milliseconds of an injectable clock.
class TStateChecker {
public:
    using TickFn = std::function<uint32_t()>;
    using RefreshFn = std::function<void(const TFriendPtr&)>;
    using LogFn = std::function<void(int32_t level, const std::string& text)>;

    TStateChecker(const TFriendTable& friends, RefreshFn onRefresh, TickFn tick,
                  std::chrono::milliseconds passPause = std::chrono::milliseconds(100),
                  LogFn log = {});
    ~TStateChecker();
    TStateChecker(const TStateChecker&) = delete;
    TStateChecker& operator=(const TStateChecker&) = delete;

    uint32_t PeriodSeconds() const { return period_; }
    void Terminate();
    // Completed passes (tests wait on it).
    uint64_t Passes() const;

    static uint32_t DrawPeriod();
    static uint32_t SteadyTick();

private:
    void Execute();

    const TFriendTable& friends_;
    RefreshFn onRefresh_;
    TickFn tick_;
    std::chrono::milliseconds passPause_;
    LogFn log_;
    uint32_t period_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool terminated_ = false;
    uint64_t passes_ = 0;
    std::thread thread_;
};

}  // namespace parlovine
