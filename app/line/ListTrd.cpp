/*
 * Runs a worker thread that drains a FIFO of items. `Add` queues from any thread and wakes the
 * worker. `Execute`, on the worker, hands each item to `DoData` and then to `RemoveData`.
 * `StopThread` flags termination, wakes the worker and waits for it. `Clear` then passes every
 * item still queued to `RemoveData`.
 */
#include "line/ListTrd.h"

#include <exception>
#include <string>

namespace ombrix {

TListTrd::TListTrd(jx::TLogMethod log) : TJxThread(std::move(log)) {}

TListTrd::~TListTrd() {
    StopThread();
    Clear();
}

void TListTrd::StopThread() {
    Terminate();
    // Taking the lock orders the flag before the waiter's check: the wake-up cannot fall
    // between its check and its wait.
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
    WaitFor();
}

void TListTrd::Add(std::unique_ptr<TListItem> item) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(item));
    }
    cv_.notify_one();
}

void TListTrd::Clear() {
    std::deque<std::unique_ptr<TListItem>> items;
    {
        std::lock_guard lock(mutex_);
        // Swapped out under the lock and disposed outside it, so `RemoveData` never runs while
        // `Add` is blocked; items go newest first.
        items.swap(queue_);
    }
    while (!items.empty()) {
        auto item = std::move(items.back());
        items.pop_back();
        if (item) RemoveData(std::move(item));
    }
}

size_t TListTrd::Count() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void TListTrd::Execute() {
    while (!Terminated()) {
        std::unique_ptr<TListItem> item;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return !queue_.empty() || Terminated(); });
            // Reached only when terminated with nothing left to do. After termination, at most one
            // more queued item is handled before the loop test stops the thread.
            if (queue_.empty()) break;
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        if (!item) continue;
        try {
            // A `std::exception` from `DoData` is logged, and the item still goes to `RemoveData`.
            DoData(*item);
        } catch (const std::exception& e) {
            LogFmt(jx::LOG_ERROR, std::string("DoData Error, ") + e.what());
        }
        try {
            RemoveData(std::move(item));
        } catch (const std::exception& e) {
            LogFmt(jx::LOG_ERROR, std::string("RemoveData Error, ") + e.what());
        }
    }
}

}  // namespace ombrix
