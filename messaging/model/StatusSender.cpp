#include "parlovine_model/StatusSender.h"

#include <algorithm>

namespace parlovine {

TStatusSender::TStatusSender(const TParlovineHost& host, std::chrono::milliseconds pause,
                             std::chrono::milliseconds drainPeriod)
    : host_(host), pause_(pause), drainPeriod_(drainPeriod), thread_([this] { Run(); }) {}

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
        if (target == kServer) {
            own_ = Item{state, target, replyWanted};
        } else if (auto it = waiting_.find(target); it != waiting_.end()) {
            // Still in line: it keeps its place and leaves with the newest state;
            // a reply asked for by either send is still asked for.
            it->second.state = state;
            it->second.reply = std::max(it->second.reply, replyWanted);
        } else {
            waiting_.emplace(target, Waiting{state, replyWanted, Clock::now() + drainPeriod_});
            order_.push_back(target);
        }
    }
    cv_.notify_all();
}

void TStatusSender::Flush() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return stop_ || (!own_ && order_.empty() && !busy_); });
}

size_t TStatusSender::Pending() const {
    std::lock_guard lock(mutex_);
    return (own_ ? 1 : 0) + order_.size() + (busy_ ? 1 : 0);
}

bool TStatusSender::TakeNext(Item& item) {
    if (own_) {
        item = *own_;
        own_.reset();
        return true;
    }
    if (order_.empty()) return false;
    const int32_t target = order_.front();
    order_.pop_front();
    const auto it = waiting_.find(target);
    item = {it->second.state, target, it->second.reply};
    waiting_.erase(it);
    return true;
}

// The full pause after a send, unless the friends waiting would then go out
// after the first of them is due: the time left is shared among them.
TStatusSender::Clock::time_point TStatusSender::PauseEnd(Clock::time_point sent) const {
    Clock::time_point end = sent + pause_;
    if (!order_.empty()) {
        const Clock::duration left = waiting_.at(order_.front()).due - sent;
        const auto n = static_cast<int64_t>(order_.size());
        end = std::min(end, sent + std::max(Clock::duration::zero(), left / n));
    }
    return end;
}

void TStatusSender::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || own_ || !order_.empty(); });
        // Whatever is still queued at the end is dropped: the call client goes too.
        if (stop_) break;
        Item item{};
        TakeNext(item);
        busy_ = true;
        lock.unlock();
        int32_t rc = host_.StatusNotify(item.state, item.target, item.reply);
        lock.lock();
        busy_ = false;
        cv_.notify_all();
        if (rc != 0) continue;
        // Friends queued during the pause may shorten it; the own change ends it.
        const Clock::time_point sent = Clock::now();
        while (!stop_ && !own_) {
            const Clock::time_point end = PauseEnd(sent);
            if (Clock::now() >= end) break;
            cv_.wait_until(lock, end);
        }
    }
    own_.reset();
    order_.clear();
    waiting_.clear();
    busy_ = false;
    cv_.notify_all();
}

}  // namespace parlovine
