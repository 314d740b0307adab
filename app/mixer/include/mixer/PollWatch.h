// Waits in poll on descriptors another thread reads, so the owner's loop is
// woken only when something arrived instead of looking on a timer.
#pragma once

#include <poll.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace ombrix {

class TPollWatch {
public:
    // notify runs on the watch's thread, once per arrival: the watch then waits
    // for Drained before looking at the descriptors again.
    TPollWatch(std::vector<pollfd> fds, std::function<void()> notify);
    ~TPollWatch();
    TPollWatch(const TPollWatch&) = delete;
    TPollWatch& operator=(const TPollWatch&) = delete;

    // The owner has read what was waiting. Any thread.
    void Drained();
    bool Running() const { return wake_ >= 0; }

private:
    void Run();
    void Signal();

    std::vector<pollfd> fds_;
    std::function<void()> notify_;
    int wake_ = -1;  // eventfd: drained or stop
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ombrix
