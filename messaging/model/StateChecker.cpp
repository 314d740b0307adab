/*
 * Asks for each friend's state to be refreshed, driven by a platform timer that is stopped each
 * time it fires. Each checker draws its own period of 300 to 599 seconds. A pass refreshes every
 * friend that was never stamped or is older than that period, then arms the timer for when the
 * earliest friend falls due, but never sooner than the minimum pause. The constructor runs the
 * first pass at once.
 */
#include "parlovine_model/StateChecker.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

#include "platform/main_loop.h"

namespace parlovine {
namespace {

constexpr std::uintptr_t kPassTimer = 1;

}  // namespace

TStateChecker::TStateChecker(const TFriendTable& friends, RefreshFn onRefresh, TickFn tick,
                             std::chrono::milliseconds minPause, LogFn log)
    : friends_(friends),
      onRefresh_(std::move(onRefresh)),
      tick_(tick ? std::move(tick) : TickFn(&TStateChecker::SteadyTick)),
      minPause_(std::max(minPause, std::chrono::milliseconds(1))),
      log_(std::move(log)),
      period_(DrawPeriod()) {
    // The timer is killed before the pass so it fires only once; Execute re-arms it while there
    // are friends.
    timer_ = platform::CreateMessageTarget([this](const platform::Message& m) -> platform::LResult {
        if (m.id == platform::kMsgTimer) {
            platform::KillTimer(timer_, kPassTimer);
            nextWait_.reset();
            Execute();
        }
        return 0;
    });
    Execute();
}

TStateChecker::~TStateChecker() {
    platform::DestroyMessageTarget(timer_);
}

// Draws below 300 are thrown away, which leaves 300..599 seconds. The generator is static and
// shared by every checker, hence the mutex.
uint32_t TStateChecker::DrawPeriod() {
    static std::mutex m;
    static std::mt19937 rng(
        static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::lock_guard lock(m);
    std::uniform_int_distribution<uint32_t> below600(0, 599);
    uint32_t p = 0;
    do {
        p = below600(rng);
    } while (p < 300);
    return p;
}

// Milliseconds cut to 32 bits, so the value wraps; the unsigned differences in Execute still give
// correct ages across the wrap.
uint32_t TStateChecker::SteadyTick() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void TStateChecker::Arm(std::chrono::milliseconds wait) {
    nextWait_ = wait;
    platform::SetTimer(timer_, kPassTimer, wait);
}

void TStateChecker::Reschedule() {
    Arm(minPause_);
}

void TStateChecker::Execute() {
    const uint32_t now = tick_();
    const uint32_t periodMs = period_ * 1000u;
    // Milliseconds until the earliest friend is due after this pass.
    std::optional<uint32_t> earliest;
    for (const TFriendPtr& f : friends_.Values()) {
        try {
            // A friend never stamped is due at once.
            const uint32_t last = f->LastNotify;
            if (last == 0 || now - last > periodMs) onRefresh_(f);
        } catch (const std::exception& e) {
            if (log_) log_(0, std::string("Refresh user state error, ") + e.what());
        }
        const uint32_t last = f->LastNotify;
        const uint32_t age = now - last;
        // A due friend counts as 1 ms; otherwise the time until it is due plus one. With a period
        // of 400000 ms and an age of 100000, that gives 300001.
        const uint32_t left = last == 0 || age > periodMs ? 1u : periodMs - age + 1u;
        earliest = std::min(earliest.value_or(left), left);
    }
    ++passes_;
    // Nobody to watch: no timer until the friends change.
    if (!earliest) return;
    Arm(std::max(std::chrono::milliseconds(*earliest), minPause_));
}

}  // namespace parlovine
