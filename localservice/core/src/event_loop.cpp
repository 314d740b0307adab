/*
 * Runs a single-thread poll() loop over watched descriptors, a wake eventfd, posted tasks and
 * millisecond timers. Other threads hand work over through Post, which queues under tasksMutex_
 * and writes the eventfd so a blocked poll returns; RunSync posts and then waits for the task to
 * finish. Each turn rebuilds the poll set from watchers_, sleeps until the earliest timer, drains
 * the task queue, dispatches ready descriptors, then fires due timers. Watchers and timers are
 * used without a lock, so they are changed from the loop thread or before Start.
 */
#include "localservice/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <stdexcept>
#include <system_error>

namespace localservice {

EventLoop::EventLoop() {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

EventLoop::~EventLoop() {
    Stop();
    close(wakeFd_);
}

void EventLoop::Start() {
    if (thread_.joinable()) return;
    {
        std::lock_guard lock(tasksMutex_);
        stopRequested_ = false;
    }
    stop_ = false;
    std::promise<void> started;
    auto ready = started.get_future();
    // threadId_ is set before the promise is fulfilled, so InLoopThread is already correct when
    // Start returns; the wait also keeps the captured promise alive while the thread uses it.
    thread_ = std::thread([this, &started] {
        threadId_ = std::this_thread::get_id();
        started.set_value();
        Run();
    });
    ready.wait();
}

void EventLoop::Stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(tasksMutex_);
        stopRequested_ = true;
    }
    Wake();
    thread_.join();
    threadId_ = {};
    // Tasks posted while the loop was ending still run, so no RunSync caller waits forever.
    RunTasks();
}

void EventLoop::Post(Task task) {
    {
        std::lock_guard lock(tasksMutex_);
        tasks_.push_back(std::move(task));
    }
    Wake();
}

void EventLoop::RunSync(const Task& task) {
    // On the loop thread, posting and then waiting would block the thread that must run the task;
    // with no thread running, nothing would ever run it, so the task runs inline.
    if (InLoopThread() || !thread_.joinable()) {
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    Post([&task, &done] {
        task();
        done.set_value();
    });
    finished.wait();
}

void EventLoop::Wake() {
    std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
}

void EventLoop::Watch(int fd, short events, FdHandler handler) {
    // Each registration gets a fresh serial, so Run can tell a watcher replaced on the same fd
    // during a turn from the one it polled.
    watchers_[fd] = Watcher{nextSerial_++, events, std::move(handler)};
}

void EventLoop::SetEvents(int fd, short events) {
    auto it = watchers_.find(fd);
    if (it != watchers_.end()) it->second.events = events;
}

void EventLoop::Unwatch(int fd) {
    watchers_.erase(fd);
}

EventLoop::TimerId EventLoop::After(std::chrono::milliseconds delay, Task task) {
    TimerId id = nextTimer_++;
    timers_.emplace(Clock::now() + delay, std::make_pair(id, std::move(task)));
    return id;
}

void EventLoop::Cancel(TimerId id) {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.first == id) {
            timers_.erase(it);
            return;
        }
    }
}

void EventLoop::RunTasks() {
    std::vector<Task> batch;
    {
        std::lock_guard lock(tasksMutex_);
        batch.swap(tasks_);
        // The stop request becomes stop_ only after the queue is swapped under the same lock, so
        // every task posted before Stop's request is in this batch and runs before the loop
        // leaves.
        if (stopRequested_) stop_ = true;
    }
    for (auto& t : batch) t();
}

void EventLoop::RunTimers() {
    auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
        // The task is moved out and its entry erased before it runs, so it may add or cancel
        // timers without disturbing the entry in use.
        auto task = std::move(timers_.begin()->second.second);
        timers_.erase(timers_.begin());
        task();
    }
}

void EventLoop::Run() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> serials;
    while (!stop_) {
        fds.clear();
        serials.clear();
        fds.push_back({wakeFd_, POLLIN, 0});
        serials.push_back(0);
        for (auto& [fd, w] : watchers_) {
            fds.push_back({fd, w.events, 0});
            serials.push_back(w.serial);
        }
        int timeout = -1;
        if (!timers_.empty()) {
            auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
        }
        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "poll");
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            // Reading the eventfd resets its counter to zero, so any number of Wake calls since
            // the last turn cost one read.
            [[maybe_unused]] auto r = read(wakeFd_, &count, sizeof count);
        }
        RunTasks();
        if (stop_) break;
        for (std::size_t i = 1; i < fds.size() && n > 0; ++i) {
            if (fds[i].revents == 0) continue;
            // A handler may have closed this fd (or a new socket may have reused it).
            auto it = watchers_.find(fds[i].fd);
            if (it == watchers_.end() || it->second.serial != serials[i]) continue;
            // Copied before the call: the handler may Unwatch its own fd, which destroys the
            // stored function.
            auto handler = it->second.handler;
            handler(fds[i].revents);
        }
        RunTimers();
    }
    // Leave nothing half done: posted tasks (e.g. waiting RunSync callers) still run.
    RunTasks();
}

}  // namespace localservice
