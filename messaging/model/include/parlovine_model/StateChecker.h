// Re-sends the own presence to every friend at a random period, on main-loop
// timers: it wakes only when a friend is due and sleeps while none is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "parlovine_model/FriendMgmts.h"
#include "platform/messages.h"

namespace parlovine {

// Re-sends the own state to each friend not notified for P seconds, P drawn
// once in 300..599. Ticks are milliseconds of an injectable clock. Main loop only.
class TStateChecker {
public:
    using TickFn = std::function<uint32_t()>;
    using RefreshFn = std::function<void(const TFriendPtr&)>;
    using LogFn = std::function<void(int32_t level, const std::string& text)>;

    // The first pass runs at once; later ones when the earliest friend is due,
    // at least minPause apart.
    TStateChecker(const TFriendTable& friends, RefreshFn onRefresh, TickFn tick,
                  std::chrono::milliseconds minPause = std::chrono::seconds(1), LogFn log = {});
    ~TStateChecker();
    TStateChecker(const TStateChecker&) = delete;
    TStateChecker& operator=(const TStateChecker&) = delete;

    uint32_t PeriodSeconds() const { return period_; }
    // The friends changed (records replaced or added): a pass soon.
    void Reschedule();
    // Completed passes.
    uint64_t Passes() const { return passes_; }
    // The wait armed for the next pass; none while no friend is left to watch.
    std::optional<std::chrono::milliseconds> NextWait() const { return nextWait_; }

    static uint32_t DrawPeriod();
    static uint32_t SteadyTick();

private:
    void Execute();
    void Arm(std::chrono::milliseconds wait);

    const TFriendTable& friends_;
    RefreshFn onRefresh_;
    TickFn tick_;
    std::chrono::milliseconds minPause_;
    LogFn log_;
    uint32_t period_;
    uint64_t passes_ = 0;
    std::optional<std::chrono::milliseconds> nextWait_;
    platform::Handle timer_ = platform::kNoTarget;
};

}  // namespace parlovine
