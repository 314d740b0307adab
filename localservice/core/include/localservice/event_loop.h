// One thread that waits with poll() on the service's sockets and runs posted tasks and timers.
// Everything that touches a socket runs on that thread.
#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace localservice {

class EventLoop {
public:
    using Task = std::function<void()>;
    using FdHandler = std::function<void(short revents)>;
    using Clock = std::chrono::steady_clock;
    using TimerId = std::uint64_t;

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void Start();
    // Runs the stop hooks on the loop thread, then ends and joins it.
    void Stop();
    bool Running() const { return thread_.joinable(); }

    // Any thread.
    void Post(Task task);
    // Runs task on the loop thread and waits for it (directly when called on it).
    void RunSync(const Task& task);
    bool InLoopThread() const { return std::this_thread::get_id() == threadId_; }

    // Loop thread only (or before Start).
    void Watch(int fd, short events, FdHandler handler);
    void SetEvents(int fd, short events);
    void Unwatch(int fd);
    TimerId After(std::chrono::milliseconds delay, Task task);
    void Cancel(TimerId id);

private:
    void Run();
    void Wake();
    void RunTasks();
    void RunTimers();

    struct Watcher {
        std::uint64_t serial;
        short events;
        FdHandler handler;
    };

    int wakeFd_ = -1;
    std::thread thread_;
    std::thread::id threadId_;
    bool stop_ = false;  // loop thread

    std::mutex tasksMutex_;
    std::vector<Task> tasks_;
    bool stopRequested_ = false;

    std::map<int, Watcher> watchers_;
    std::uint64_t nextSerial_ = 1;
    std::multimap<Clock::time_point, std::pair<TimerId, Task>> timers_;
    TimerId nextTimer_ = 1;
};

}  // namespace localservice
