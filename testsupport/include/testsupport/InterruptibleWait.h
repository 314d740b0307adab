// A wait until a clock time that another thread can end early: the pacing of the
// simulated sound cards in tests and benchmarks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ombrix::testsupport {

class InterruptibleWait {
public:
    // False once interrupted, whether before or during the wait.
    bool WaitUntil(std::chrono::steady_clock::time_point t) {
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, t, [&] { return stop_; });
        return !stop_;
    }
    void Interrupt() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
};

}  // namespace ombrix::testsupport
