// Waiting for effects in tests: a condition with a bound, polled or notified,
// and a check that an idle thread stays asleep. A loaded machine only makes
// these slower, never wrong: the bounds are for liveness, not speed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace ombrix::testsupport {

inline constexpr std::chrono::milliseconds kWaitLimit{30'000};

// Polls done() every `every` until it holds; false when limit passed first. A costly look
// (reading a file) takes a longer `every`.
template <typename Pred>
bool WaitFor(Pred&& done, std::chrono::milliseconds limit = kWaitLimit,
             std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(every);
    }
    return true;
}

// Like WaitFor, but runs pump() before each look: for effects that a message
// loop of the waiting thread delivers (the platform main loop, Qt's events).
template <typename Pump, typename Pred>
bool WaitPumping(Pump&& pump, Pred&& done, std::chrono::milliseconds limit = kWaitLimit) {
    return WaitFor(
        [&] {
            pump();
            return done();
        },
        limit);
}

// Waits on cv, with lock held on its mutex, until done() holds; false when limit
// passed first. For state that its writer announces on cv.
template <typename Pred>
bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred&& done,
             std::chrono::milliseconds limit = kWaitLimit) {
    return cv.wait_for(lock, limit, std::forward<Pred>(done));
}

// Kernel ids of this process's threads.
std::set<std::string> ThreadIds();
// The kernel id of a thread of this process with this name; empty when none.
std::string ThreadNamed(const std::string& name);
// The one thread that is in ThreadIds() but not in before, waiting for it to
// appear; empty when none did within the limit.
std::string NewThread(const std::set<std::string>& before,
                      std::chrono::milliseconds limit = kWaitLimit);

// True while thread tid waits (in the kernel's sleeping state); false when it
// runs or is gone.
bool Asleep(const std::string& tid);

// Waits until every thread that is not in before has ended or waits: what they were
// to do about what came before, they have done (a wake-up makes a thread run at once).
// False when one still ran at the limit. For "nothing more happens" checks.
bool Settled(const std::set<std::string>& before, std::chrono::milliseconds limit = kWaitLimit);

// How often thread tid woke over span: waits until it sleeps, then counts the
// times it gave up the processor by itself, in the quieter half of span, doubled
// (what it was still doing when first seen asleep falls in the first). A thread
// that waits for work without a timer stays at 0 (a stray wake-up falls in one
// half); a poll counts once for each period. -1 when the thread is gone or never
// slept.
long WakeUps(const std::string& tid, std::chrono::milliseconds span);

}  // namespace ombrix::testsupport
