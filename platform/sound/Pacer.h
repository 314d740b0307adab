#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>

namespace platform::sound::detail {

// Paces a simulated device: frame n is due at start + n / rate / speed, the start being the
// first wait. speed 0 means unpaced. Waits end early when interrupted.
//
// A wait is one futex wait on the interrupt word with the due time as its absolute monotonic
// time-out: one system call per device period, no descriptor, and none when the frame is
// already due. The kernel compares the word before it sleeps, so an interrupt that lands
// between the check and the wait still ends it. Only the stream's own thread waits;
// interrupt() may come from any thread.
class Pacer {
public:
    Pacer(int rate, double speed) : rate_(rate), speed_(speed) {}
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

    // Waits until `frame` is due; false when interrupted.
    bool waitForFrame(uint64_t frame) {
        if (interrupted()) return false;
        if (speed_ <= 0.0) return true;
        const auto now = clock::now();
        if (!started_) {
            start_ = now;
            started_ = true;
        }
        const auto due = dueTime(frame);
        if (due <= now) return true;
        // steady_clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET's time-out.
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
        const timespec until{time_t(ns / 1000000000), long(ns % 1000000000)};
        for (;;) {
            const long r = ::syscall(SYS_futex, wordAddress(), FUTEX_WAIT_BITSET_PRIVATE, 0u,
                                     &until, nullptr, FUTEX_BITSET_MATCH_ANY);
            if (interrupted()) return false;
            if (r < 0 && errno == ETIMEDOUT) return true;
            if (r == 0 || errno == EINTR || errno == EAGAIN) {
                if (clock::now() >= due) return true;
                continue;  // a stray wake: the time-out still holds
            }
            // The futex refused the wait: keep the pace without an early end.
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
            }
            return !interrupted();
        }
    }

    // Frames due by now; none before the first wait, every one when unpaced (nothing).
    std::optional<uint64_t> framesDue() const {
        if (speed_ <= 0.0) return std::nullopt;
        if (!started_) return 0;
        const std::chrono::duration<double> since = clock::now() - start_;
        return uint64_t(since.count() * rate_ * speed_);
    }

    void interrupt() {
        word_.store(1);
        ::syscall(SYS_futex, wordAddress(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }

    bool interrupted() const { return word_.load() != 0; }

private:
    using clock = std::chrono::steady_clock;
    static_assert(std::atomic<uint32_t>::is_always_lock_free &&
                  sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

    uint32_t* wordAddress() { return reinterpret_cast<uint32_t*>(&word_); }

    clock::time_point dueTime(uint64_t frame) const {
        return start_ + std::chrono::duration_cast<clock::duration>(
                            std::chrono::duration<double>(double(frame) / rate_ / speed_));
    }

    const int rate_;
    const double speed_;
    std::atomic<uint32_t> word_{0};  // 1 once interrupted: the futex word
    // The stream's own thread only.
    bool started_ = false;
    clock::time_point start_;
};

}  // namespace platform::sound::detail
