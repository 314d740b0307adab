#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

namespace platform::sound::detail {

// Paces a simulated device: frame n is due at start + n / rate / speed, the start being the
// first wait. speed 0 means unpaced. Waits end early when interrupted.
//
// A wait is one poll on an event descriptor with the time left as its time-out: one system
// call per device period, and none when the frame is already due. Only the stream's own
// thread waits; interrupt() may come from any thread.
class Pacer {
public:
    Pacer(int rate, double speed)
        : rate_(rate), speed_(speed), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Pacer() {
        if (wake_ >= 0) ::close(wake_);
    }
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

    // Waits until `frame` is due; false when interrupted.
    bool waitForFrame(uint64_t frame) {
        if (interrupted_) return false;
        if (speed_ <= 0.0) return true;
        const auto now = clock::now();
        if (!started_) {
            start_ = now;
            started_ = true;
        }
        const auto due = dueTime(frame);
        for (auto left = due - now; left > clock::duration::zero(); left = due - clock::now()) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec timeout{time_t(ns / 1000000000), long(ns % 1000000000)};
            pollfd p{wake_, POLLIN, 0};
            const int n = ::ppoll(&p, 1, &timeout, nullptr);
            if (n < 0 && errno != EINTR) break;  // no descriptor: the clock still holds
            if (interrupted_) return false;
        }
        return !interrupted_;
    }

    // Frames due by now; none before the first wait, every one when unpaced (nothing).
    std::optional<uint64_t> framesDue() const {
        if (speed_ <= 0.0) return std::nullopt;
        if (!started_) return 0;
        const std::chrono::duration<double> since = clock::now() - start_;
        return uint64_t(since.count() * rate_ * speed_);
    }

    void interrupt() {
        interrupted_ = true;
        const uint64_t one = 1;
        if (wake_ >= 0) (void)!::write(wake_, &one, sizeof(one));
    }

    bool interrupted() const { return interrupted_; }

private:
    using clock = std::chrono::steady_clock;

    clock::time_point dueTime(uint64_t frame) const {
        return start_ + std::chrono::duration_cast<clock::duration>(
                            std::chrono::duration<double>(double(frame) / rate_ / speed_));
    }

    const int rate_;
    const double speed_;
    const int wake_;
    std::atomic<bool> interrupted_{false};
    // The stream's own thread only.
    bool started_ = false;
    clock::time_point start_;
};

}  // namespace platform::sound::detail
