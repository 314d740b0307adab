/*
 * Sends queued presence updates one at a time from a worker thread started in the constructor.
 * Send appends to a FIFO. Run pops an item, marks it busy, calls the host's StatusNotify outside
 * the lock and then pauses. busy_ lets Flush and Pending count the item in flight. The destructor
 * sets stop_ and joins, dropping anything still queued.
 */
#include "StatusSender.h"

namespace parlovine {

TStatusSender::TStatusSender(const TParlovineHost& host, std::chrono::milliseconds pause)
    : host_(host), pause_(pause), thread_([this] { Run(); }) {}

TStatusSender::~TStatusSender() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void TStatusSender::Send(uint8_t state, int32_t target, uint8_t replyWanted) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({state, target, replyWanted});
    }
    cv_.notify_all();
}

void TStatusSender::Flush() {
    std::unique_lock lock(mutex_);
    // Also returns once the sender is stopping, so a waiter does not block on items that will be
    // dropped.
    cv_.wait(lock, [this] { return stop_ || (queue_.empty() && !busy_); });
}

size_t TStatusSender::Pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + (busy_ ? 1 : 0);
}

void TStatusSender::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // Whatever is still queued at the end is dropped: the call client goes too.
        if (stop_) break;
        Item item = queue_.front();
        queue_.pop_front();
        busy_ = true;
        // The lock is released around the host call so that Send and Pending are not held up by
        // it.
        lock.unlock();
        int32_t rc = host_.StatusNotify(item.state, item.target, item.reply);
        lock.lock();
        // Only a send that returned 0 is followed by the pause, and setting stop_ cuts the pause
        // short.
        if (rc == 0) cv_.wait_for(lock, pause_, [this] { return stop_; });
        busy_ = false;
        // Wakes Flush waiters, which need an empty queue with nothing busy.
        cv_.notify_all();
    }
    queue_.clear();
    busy_ = false;
    cv_.notify_all();
}

}  // namespace parlovine
