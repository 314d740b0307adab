/*
 * Runs a background thread, started in the constructor, that walks a copy of the friend table in
 * passes. Each pass calls onRefresh for every friend never stamped or last notified longer ago
 * than the drawn period. Between passes the thread waits passPause, counts the pass for Passes(),
 * and wakes early when Terminate sets the flag. The period stays fixed for the checker's life, and
 * ticks come from the injected clock or SteadyTick.
 */
#include "StateChecker.h"

#include <chrono>
#include <random>

namespace parlovine {

TStateChecker::TStateChecker(const TFriendTable& friends, RefreshFn onRefresh, TickFn tick,
                             std::chrono::milliseconds passPause, LogFn log)
    : friends_(friends),
      onRefresh_(std::move(onRefresh)),
      tick_(tick ? std::move(tick) : TickFn(&TStateChecker::SteadyTick)),
      passPause_(passPause),
      log_(std::move(log)),
      period_(DrawPeriod()),
      thread_([this] { Execute(); }) {}

TStateChecker::~TStateChecker() {
    Terminate();
    // Terminate only ends the loop; the join keeps the members alive until the thread has
    // returned.
    thread_.join();
}

void TStateChecker::Terminate() {
    {
        std::lock_guard lock(mutex_);
        terminated_ = true;
    }
    cv_.notify_all();
}

uint64_t TStateChecker::Passes() const {
    std::lock_guard lock(mutex_);
    return passes_;
}

uint32_t TStateChecker::DrawPeriod() {
    static std::mutex m;
    // One generator serves all checkers. It is seeded from the steady clock and guarded by its own
    // mutex because checkers may be built on different threads.
    static std::mt19937 rng(
        static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::lock_guard lock(m);
    std::uniform_int_distribution<uint32_t> below600(0, 599);
    uint32_t p = 0;
    // Redraws from 0..599 until the value is at least 300, so each value in 300..599 is equally
    // likely.
    do {
        p = below600(rng);
    } while (p < 300);
    return p;
}

uint32_t TStateChecker::SteadyTick() {
    // Milliseconds truncated to 32 bits, so the tick wraps about every 49.7 days.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void TStateChecker::Execute() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (terminated_) return;
        }
        const uint32_t now = tick_();
        TFriendTable copy;
        // The pass iterates a copy rather than friends_ itself.
        copy.Assign(friends_);
        for (const TFriendPtr& f : copy.Values()) {
            {
                std::lock_guard lock(mutex_);
                // Checked per friend so that Terminate stops a long pass midway.
                if (terminated_) return;
            }
            try {
                // A friend never stamped is due at once.
                uint32_t last = f->LastNotify;
                // Unsigned subtraction keeps this working across a tick wrap. With period 450, a
                // friend is due once now-last exceeds 450000 ms. After a wrap, now 100 and last
                // 4294967000 give 396 ms, so that friend is not yet due.
                if (last == 0 || now - last > period_ * 1000u) onRefresh_(f);
            } catch (const std::exception& e) {
                // A failing refresh is logged when a logger was given, and the pass continues with
                // the next friend.
                if (log_) log_(0, std::string("Refresh user state error, ") + e.what());
            }
        }
        std::unique_lock lock(mutex_);
        ++passes_;
        cv_.notify_all();
        // The wait returns true only on termination, which ends the thread; a timeout starts the
        // next pass.
        if (cv_.wait_for(lock, passPause_, [this] { return terminated_; })) return;
    }
}

}  // namespace parlovine
