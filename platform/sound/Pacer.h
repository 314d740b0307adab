#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform::sound::detail {

// Paces a simulated device: frame n is due at start + n / rate / speed.
// speed 0 means unpaced. Waits end early when interrupted.
class Pacer {
public:
    Pacer(int rate, double speed) : rate_(rate), speed_(speed) {}

    // Waits until `frame` is due; false when interrupted.
    bool waitForFrame(uint64_t frame) {
        std::unique_lock lock(mutex_);
        if (interrupted_) return false;
        if (speed_ <= 0.0) return true;
        if (!started_) {
            start_ = std::chrono::steady_clock::now();
            started_ = true;
        }
        const auto due =
            start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(double(frame) / rate_ / speed_));
        cv_.wait_until(lock, due, [&] { return interrupted_; });
        return !interrupted_;
    }

    void interrupt() {
        {
            std::lock_guard lock(mutex_);
            interrupted_ = true;
        }
        cv_.notify_all();
    }

    bool interrupted() const {
        std::lock_guard lock(mutex_);
        return interrupted_;
    }

private:
    const int rate_;
    const double speed_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool started_ = false;
    bool interrupted_ = false;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace platform::sound::detail
