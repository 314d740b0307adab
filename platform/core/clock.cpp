#include "platform/clock.h"

namespace platform {

Clock::~Clock() = default;

Clock::time_point SteadyClock::Now() const {
    return std::chrono::steady_clock::now();
}

// Starts at an arbitrary non-zero point so that "zero" never looks like a due time.
FakeClock::FakeClock()
    : ticks_(std::chrono::duration_cast<duration>(std::chrono::hours(1)).count()) {}

Clock::time_point FakeClock::Now() const {
    return time_point(duration(ticks_.load()));
}

void FakeClock::Advance(duration d) {
    ticks_.fetch_add(d.count());
}

}  // namespace platform
