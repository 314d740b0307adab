#pragma once

#include <atomic>
#include <chrono>

#include "platform/export.h"

namespace platform {

// Time source of the main loop's timers; tests swap in a FakeClock.
class OMBRIX_PLATFORM_API Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock();
    virtual time_point Now() const = 0;
};

class OMBRIX_PLATFORM_API SteadyClock final : public Clock {
public:
    time_point Now() const override;
};

// A clock that moves only when told to. Safe to read and advance from any thread.
class OMBRIX_PLATFORM_API FakeClock final : public Clock {
public:
    FakeClock();
    time_point Now() const override;
    void Advance(duration d);

private:
    std::atomic<duration::rep> ticks_;
};

}  // namespace platform
