/*
 * Dispatches window-style messages inside a process. A process-wide TargetTable maps each Handle
 * to a handler and the MessageLoop it belongs to. Each loop keeps a queue of posted messages and
 * tasks, plus timers keyed by target and id. Posting finds the target's loop, enqueues an item and
 * wakes the loop's backend; the backend calls ProcessPending, which drains the queue and fires due
 * timers through Deliver. SendMessage calls the handler directly on the loop's own thread and
 * otherwise posts a task and blocks for its result. Locks cover only table and queue access, never
 * a handler call.
 */
#include "platform/main_loop.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "messages_internal.h"

namespace platform {

static_assert(sizeof(Handle) == 8, "handles carry the process id in their upper half");

namespace detail {

TargetTable& TargetTable::Get() {
    static TargetTable table;
    return table;
}

// The entry is built before the lock is taken. The handle is the process id in the upper 32 bits
// ORed with a counter: pid 1234 and counter 1 give 0x000004D200000001.
Handle TargetTable::Add(MessageHandler handler, MessageLoop* loop) {
    auto t = std::make_shared<Target>();
    t->handler = std::move(handler);
    t->loop = loop;
    std::lock_guard lock(mutex_);
    const Handle pidPart = static_cast<Handle>(static_cast<std::uint32_t>(getpid())) << 32;
    // Repeats until the value is free, so a counter that wraps never hands out a live handle
    // twice.
    do {
        t->handle = pidPart | next_++;
        // Low values are reserved (0 none, 0xFFFF broadcast) when the pid part is 0.
    } while (t->handle <= kBroadcast || targets_.count(t->handle) != 0);
    targets_.emplace(t->handle, t);
    return t->handle;
}

// Returns a shared_ptr, so the entry stays usable after the lock is released even if another
// thread removes it.
std::shared_ptr<Target> TargetTable::Find(Handle h) const {
    std::lock_guard lock(mutex_);
    auto it = targets_.find(h);
    return it == targets_.end() ? nullptr : it->second;
}

// The returned entry lets the caller still reach the target's loop after the table has forgotten
// it.
std::shared_ptr<Target> TargetTable::Remove(Handle h) {
    std::lock_guard lock(mutex_);
    auto it = targets_.find(h);
    if (it == targets_.end()) return nullptr;
    auto t = std::move(it->second);
    targets_.erase(it);
    return t;
}

void TargetTable::RemoveLoop(const MessageLoop* loop) {
    std::vector<std::shared_ptr<Target>> gone;  // handlers are destroyed outside the lock
    // Declared after gone, so the lock is released before the removed handlers are destroyed at
    // scope exit.
    std::lock_guard lock(mutex_);
    for (auto it = targets_.begin(); it != targets_.end();) {
        if (it->second->loop == loop) {
            gone.push_back(std::move(it->second));
            it = targets_.erase(it);
        } else {
            ++it;
        }
    }
}

// Returns 0 with *delivered false when the handle is unknown, belongs to another loop or has an
// empty handler. Callers use the flag to tell this case from a handler that returned 0.
LResult Deliver(MessageLoop& loop, const Message& msg, bool* delivered) {
    auto t = TargetTable::Get().Find(msg.target);
    if (delivered) *delivered = false;
    if (!t || t->loop != &loop || !t->handler) return 0;
    if (delivered) *delivered = true;
    // The entry is held by `t`, so the handler may destroy its own target.
    return t->handler(msg);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Loop

struct __attribute__((visibility("hidden"))) MessageLoop::Impl {
    // One queue entry: a message when task is empty, otherwise a task.
    struct Item {
        Message msg;
        std::function<void()> task;  // set for tasks, msg unused then
    };
    // Ordered by target, then id, so a target may run several timers and a (target, id) pair names
    // at most one.
    struct TimerKey {
        Handle target;
        std::uintptr_t id;
        bool operator<(const TimerKey& o) const {
            return target != o.target ? target < o.target : id < o.id;
        }
    };
    struct Timer {
        Clock::duration interval{};
        Clock::time_point due{};
        std::uint64_t seq = 0;  // order of equal due times; changes on restart
    };

    // Guards every field below; handlers and backend calls run without it.
    mutable std::mutex mutex;
    std::deque<Item> queue;
    std::map<TimerKey, Timer> timers;
    // Raised on every SetTimer, so each start of a timer gets a distinct seq.
    std::uint64_t timerSeq = 0;
    std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    // This is the default backend. SetBackend replaces it; with a null backend Run returns 0 and
    // Wake does nothing.
    std::shared_ptr<LoopBackend> backend = MakeHeadlessBackend();
    std::thread::id thread;
    bool bound = false;

    std::shared_ptr<LoopBackend> Backend() const {
        std::lock_guard lock(mutex);
        return backend;
    }
    // Wakes the backend only after the mutex is released, so Wake never runs under the loop's
    // lock.
    void Enqueue(Item item) {
        std::shared_ptr<LoopBackend> b;
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(item));
            b = backend;
        }
        if (b) b->Wake();
    }
    // Removes the queued messages and the timers of a destroyed target. Queued tasks stay; any
    // that deliver to the target find no entry and return 0.
    void DropFor(Handle target) {
        std::lock_guard lock(mutex);
        std::erase_if(queue, [&](const Item& i) { return !i.task && i.msg.target == target; });
        for (auto it = timers.begin(); it != timers.end();) {
            it = it->first.target == target ? timers.erase(it) : std::next(it);
        }
    }
};

// The creating thread is the loop thread until Run or ProcessPending claims another.
MessageLoop::MessageLoop() : impl_(std::make_unique<Impl>()) {
    BindToCurrentThread();
}
// Targets left behind would point at a loop that no longer exists.
MessageLoop::~MessageLoop() {
    detail::TargetTable::Get().RemoveLoop(this);
}

// The new backend is woken so that it sees items queued before it was installed.
void MessageLoop::SetBackend(std::unique_ptr<LoopBackend> backend) {
    std::shared_ptr<LoopBackend> b(std::move(backend));
    {
        std::lock_guard lock(impl_->mutex);
        impl_->backend = b;
    }
    if (b) b->Wake();
}

void MessageLoop::SetClock(std::shared_ptr<Clock> clock) {
    // A null clock falls back to the steady clock. The loop is woken so that a backend waiting for
    // a timer measures its wait against the new clock.
    if (!clock) clock = std::make_shared<SteadyClock>();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->clock = std::move(clock);
    }
    Wake();
}

std::shared_ptr<Clock> MessageLoop::GetClock() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->clock;
}

// Records the thread on which SendMessage may call handlers directly. Run and ProcessPending both
// call this, so the last thread to drive the loop owns it.
void MessageLoop::BindToCurrentThread() {
    std::lock_guard lock(impl_->mutex);
    impl_->thread = std::this_thread::get_id();
    impl_->bound = true;
}

bool MessageLoop::IsLoopThread() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->bound && impl_->thread == std::this_thread::get_id();
}

void MessageLoop::Wake() {
    if (auto b = impl_->Backend()) b->Wake();
}

// Blocks in the backend until Quit; without a backend it returns 0 at once.
int MessageLoop::Run() {
    BindToCurrentThread();
    auto b = impl_->Backend();
    return b ? b->Run(*this) : 0;
}

void MessageLoop::Quit(int exitCode) {
    if (auto b = impl_->Backend()) b->Quit(exitCode);
}

// Empty functions are ignored, because an Item with an empty task is read as a message.
void MessageLoop::PostTask(std::function<void()> fn) {
    if (!fn) return;
    Impl::Item item;
    item.task = std::move(fn);
    impl_->Enqueue(std::move(item));
}

// Returns the number of tasks run plus the number of messages and timer ticks that reached a
// handler.
std::size_t MessageLoop::ProcessPending() {
    BindToCurrentThread();
    std::size_t ran = 0;
    std::size_t count;
    {
        std::lock_guard lock(impl_->mutex);
        count = impl_->queue.size();
    }
    // Only what was queued at entry: a handler that posts again cannot starve the caller.
    for (std::size_t i = 0; i < count; ++i) {
        Impl::Item item;
        {
            std::lock_guard lock(impl_->mutex);
            // Another thread may have drained the queue since the count was taken.
            if (impl_->queue.empty()) break;
            item = std::move(impl_->queue.front());
            impl_->queue.pop_front();
        }
        if (item.task) {
            item.task();
            ++ran;
        } else {
            bool delivered = false;
            detail::Deliver(*this, item.msg, &delivered);
            if (delivered) ++ran;
        }
    }

    // Due timers fire once each, earliest first, then restart from now (no bursts
    // after a long pause, as window timers behave).
    struct Due {
        Impl::TimerKey key;
        Clock::time_point due;
        std::uint64_t seq;
    };
    // Due timers are copied out under the lock and fired after it is released, so handlers may
    // call SetTimer or KillTimer.
    std::vector<Due> due;
    Clock::time_point now;
    {
        std::lock_guard lock(impl_->mutex);
        now = impl_->clock->Now();
        for (const auto& [key, t] : impl_->timers) {
            if (t.due <= now) due.push_back({key, t.due, t.seq});
        }
    }
    // Timers with equal due times fire in the order they were started, by seq.
    std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
        return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    for (const auto& d : due) {
        {
            std::lock_guard lock(impl_->mutex);
            auto it = impl_->timers.find(d.key);
            // Killed or restarted by an earlier handler in this round.
            if (it == impl_->timers.end() || it->second.seq != d.seq) continue;
            // The timer is rescheduled before its handler runs. With a 100 ms interval and a 350
            // ms pause, it fires once now and next at now + 100 ms.
            it->second.due = now + it->second.interval;
        }
        Message msg;
        msg.target = d.key.target;
        msg.id = kMsgTimer;
        // Timer messages carry the timer id in wParam.
        msg.wParam = d.key.id;
        bool delivered = false;
        detail::Deliver(*this, msg, &delivered);
        if (delivered) ++ran;
    }
    return ran;
}

// Scans all timers. The result is empty when there are none, which lets a backend wait with no
// deadline.
std::optional<Clock::time_point> MessageLoop::NextTimerDue() const {
    std::lock_guard lock(impl_->mutex);
    std::optional<Clock::time_point> next;
    for (const auto& [key, t] : impl_->timers) {
        if (!next || t.due < *next) next = t.due;
    }
    return next;
}

MessageLoop& MainLoop() {
    // The target table must outlive the loop that its entries point to.
    detail::TargetTable::Get();
    static MessageLoop loop;
    return loop;
}

// ---------------------------------------------------------------------------
// Headless back end

LoopBackend::~LoopBackend() = default;

namespace {

// Drives a loop without a GUI by sleeping on a condition variable between rounds; Wake and Quit
// set flags under its mutex and notify it.
class HeadlessBackend final : public LoopBackend {
public:
    void Wake() override {
        std::lock_guard lock(mutex_);
        woken_ = true;
        cv_.notify_all();
    }
    int Run(MessageLoop& loop) override {
        for (;;) {
            // Runs outside the backend's mutex, so handlers can call Wake or Quit without blocking
            // on it.
            loop.ProcessPending();
            std::unique_lock lock(mutex_);
            if (quit_) break;
            // A wake during the round means new work may be queued, so the round repeats without
            // sleeping.
            if (woken_) {
                woken_ = false;
                continue;
            }
            auto next = loop.NextTimerDue();
            if (!next) {
                // With no timers, the thread sleeps until Wake or Quit.
                cv_.wait(lock, [&] { return woken_ || quit_; });
                continue;
            }
            auto left = *next - loop.GetClock()->Now();
            // A timer that is already due runs in the next round without waiting.
            if (left <= Clock::duration::zero()) continue;
            // A fake clock does not move while we sleep; the cap keeps us looking.
            left = std::min<Clock::duration>(left, std::chrono::seconds(1));
            cv_.wait_for(lock, left, [&] { return woken_ || quit_; });
        }
        std::lock_guard lock(mutex_);
        // Cleared so that Run can be entered again after it returns.
        quit_ = false;
        return code_;
    }
    void Quit(int exitCode) override {
        std::lock_guard lock(mutex_);
        quit_ = true;
        code_ = exitCode;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
    bool quit_ = false;
    int code_ = 0;
};

}  // namespace

std::unique_ptr<LoopBackend> MakeHeadlessBackend() {
    return std::make_unique<HeadlessBackend>();
}

// ---------------------------------------------------------------------------
// Targets and messages

Handle CreateMessageTarget(MessageHandler handler, MessageLoop* loop) {
    // A null loop attaches the target to MainLoop().
    return detail::TargetTable::Get().Add(std::move(handler), loop ? loop : &MainLoop());
}

// Returns false for an unknown handle. The handler is destroyed when its last holder lets go,
// which may be a Deliver still running it.
bool DestroyMessageTarget(Handle target) {
    auto t = detail::TargetTable::Get().Remove(target);
    if (!t) return false;
    // Without this, the target's timers would stay in the loop's map and keep coming due and
    // waking the backend, each tick finding no target.
    t->loop->impl().DropFor(target);
    return true;
}

bool IsMessageTarget(Handle target) {
    return detail::TargetTable::Get().Find(target) != nullptr;
}

namespace {

// Copies the payload into the queued message. Fails only for an unknown handle; a sender of 0
// marks a message from this process.
bool Post(Handle target, MessageId id, WParam wParam, LParam lParam,
          std::span<const std::uint8_t> payload, std::uint32_t sender) {
    auto t = detail::TargetTable::Get().Find(target);
    if (!t) return false;
    MessageLoop::Impl::Item item;
    item.msg.target = target;
    item.msg.id = id;
    item.msg.wParam = wParam;
    item.msg.lParam = lParam;
    item.msg.payload.assign(payload.begin(), payload.end());
    item.msg.senderProcess = sender;
    t->loop->impl().Enqueue(std::move(item));
    return true;
}

}  // namespace

bool PostMessage(Handle target, MessageId id, WParam wParam, LParam lParam,
                 std::span<const std::uint8_t> payload) {
    return Post(target, id, wParam, lParam, payload, 0);
}

// Used for messages from other processes; these carry no payload but record the sender's pid.
bool detail::PostFromProcess(Handle target, MessageId id, WParam wParam, LParam lParam,
                             std::uint32_t sender) {
    return Post(target, id, wParam, lParam, {}, sender);
}

LResult SendMessage(Handle target, MessageId id, WParam wParam, LParam lParam,
                    std::span<const std::uint8_t> payload) {
    auto t = detail::TargetTable::Get().Find(target);
    // An unknown target gives 0.
    if (!t) return 0;
    Message msg;
    msg.target = target;
    msg.id = id;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.payload.assign(payload.begin(), payload.end());
    MessageLoop& loop = *t->loop;
    bool direct;
    {
        std::lock_guard lock(loop.impl().mutex);
        // On the loop's own thread, the handler runs at once; queuing there would wait for the
        // very loop the caller is occupying.
        direct = !loop.impl().bound || loop.impl().thread == std::this_thread::get_id();
    }
    if (direct) return detail::Deliver(loop, msg);
    auto done = std::make_shared<std::promise<LResult>>();
    auto result = done->get_future();
    // Otherwise the delivery is posted as a task, and the caller blocks until the loop thread runs
    // it and sets the promise.
    loop.PostTask([&loop, done, m = std::move(msg)] { done->set_value(detail::Deliver(loop, m)); });
    return result.get();
}

// ---------------------------------------------------------------------------
// Timers

bool SetTimer(Handle target, std::uintptr_t id, std::chrono::milliseconds interval) {
    // Non-positive intervals are refused.
    if (interval <= std::chrono::milliseconds::zero()) return false;
    auto t = detail::TargetTable::Get().Find(target);
    if (!t) return false;
    auto& impl = t->loop->impl();
    {
        std::lock_guard lock(impl.mutex);
        // operator[] creates the timer or replaces the one with the same (target, id). The new seq
        // makes a ProcessPending round already under way skip the old instance.
        auto& timer = impl.timers[{target, id}];
        timer.interval = interval;
        timer.due = impl.clock->Now() + interval;
        timer.seq = ++impl.timerSeq;
    }
    // Woken so that a backend sleeping until a later deadline takes the new one into account.
    t->loop->Wake();
    return true;
}

bool KillTimer(Handle target, std::uintptr_t id) {
    auto t = detail::TargetTable::Get().Find(target);
    if (!t) return false;
    auto& impl = t->loop->impl();
    std::lock_guard lock(impl.mutex);
    // Returns whether such a timer existed. A tick already collected in this round is skipped,
    // because its entry is gone.
    return impl.timers.erase({target, id}) != 0;
}

}  // namespace platform
