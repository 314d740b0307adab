// Tick service: ticks are counted for a list of jobs; a job whose period has
// passed posts a thread message, posts a window message or sets an event. The
// steady source sleeps until the next job is due, so an idle service never wakes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/JxSysUtils.h"

namespace jx {

enum : uint8_t { JOB_THREAD_MESSAGE = 0, JOB_WINDOW_MESSAGE = 1, JOB_SET_EVENT = 2 };

struct TTimerJob {
    uint32_t Period = 1;  // ticks between firings, at least 1
    int32_t Counter = 0;  // ticks counted so far
    uint8_t Action = JOB_THREAD_MESSAGE;
    bool Repeating = false;  // false: removed after it fires once
    intptr_t Target = 0;     // TMessageQueue* (0), window handle (1), TJxEvent* (2)
    uint32_t Msg = 0;        // message id (actions 0 and 1)
    int32_t WParam = 0;
    int32_t LParam = 0;  // 0: pass the Counter instead
    // Action 0 through a shared queue: a queue already gone is skipped.
    std::weak_ptr<TMessageQueue> Queue;
};

// The owner holds a reference so the job's address is never reused while it
// still holds it; the service drops its own reference when the job ends.
using TTimerJobPtr = std::shared_ptr<TTimerJob>;

// Posts a window message for action 1; installed by the host (the platform layer).
using TWindowPoster =
    std::function<void(intptr_t window, uint32_t msg, intptr_t wParam, intptr_t lParam)>;

// Source of ticks. onTick(n) says n ticks have passed (n = 0: only asking) and
// answers how many ticks from now the next job is due (0: none). Start calls it
// from the source's own thread until Stop; Stop returns only after the last
// call has ended.
class TTickSource {
public:
    using TickProc = std::function<uint32_t(uint32_t ticks)>;
    virtual ~TTickSource() = default;
    virtual void Start(std::chrono::milliseconds interval, TickProc onTick) = 0;
    virtual void Stop() = 0;
    // The jobs changed: ask onTick again before sleeping on an old answer. Any thread.
    virtual void Reschedule() {}
    // Hands the ticks passed so far to onTick now, on the calling thread, so that a
    // job added next counts only the ticks after it. Any thread.
    virtual void CatchUp() {}
    // Ticks passed since Start, counting those not yet handed to onTick.
    virtual uint64_t Now() const = 0;
};

// Ticks on the steady clock, without drift, waking only when a job is due or
// the jobs changed; the ticks slept through are handed over at once.
class TSteadyTickSource : public TTickSource {
public:
    ~TSteadyTickSource() override;
    void Start(std::chrono::milliseconds interval, TickProc onTick) override;
    void Stop() override;
    void Reschedule() override;
    void CatchUp() override;
    uint64_t Now() const override;

private:
    uint64_t PassedLocked(std::chrono::steady_clock::time_point now) const;
    // Counts the passed ticks as handed over; how many.
    uint32_t TakePassedLocked();

    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool rescheduled_ = false;
    std::chrono::milliseconds interval_{1000};
    std::chrono::steady_clock::time_point last_;  // the last tick handed over
    uint64_t delivered_ = 0;
    std::shared_ptr<TickProc> onTick_;
};

// Ticks only when told: for tests, so long time-outs run without waiting.
class TManualTickSource : public TTickSource {
public:
    void Start(std::chrono::milliseconds interval, TickProc onTick) override;
    void Stop() override;
    void Reschedule() override;
    uint64_t Now() const override;
    // Fires count ticks now (nothing while not started); false when not started.
    bool Tick(int count = 1);
    bool Running() const;
    std::chrono::milliseconds Interval() const;
    // What the service last answered: ticks until its next job (0: none).
    uint32_t NextDue() const;

private:
    mutable std::mutex mutex_;
    TickProc onTick_;
    std::chrono::milliseconds interval_{0};
    std::atomic<uint64_t> delivered_{0};
    std::atomic<uint32_t> nextDue_{0};
};

// The job list; RunTicks runs on the source's thread (or on WM_TIMER_TICK).
class TTimerIRQTrd : public TMessageTrd {
public:
    TTimerIRQTrd(std::chrono::milliseconds interval, TLogMethod log = {});
    ~TTimerIRQTrd() override;

    TTimerJobPtr AddJob(uint16_t period, uint8_t action, bool repeating, intptr_t target,
                        uint32_t msg, int32_t wParam, int32_t lParam);
    TTimerJobPtr AddThreadJob(uint16_t period, bool repeating,
                              const std::shared_ptr<TMessageQueue>& queue, uint32_t msg,
                              int32_t wParam, int32_t lParam);
    TTimerJobPtr AddThreadJobAt(uint64_t dueTick, const std::shared_ptr<TMessageQueue>& queue,
                                uint32_t msg, int32_t wParam);
    void RemoveJob(TTimerJobPtr& job);
    size_t JobCount() const;
    void SetWindowPoster(TWindowPoster poster);
    // One tick: every job from the last to the first.
    void RunTick();
    // count ticks; answers the ticks until the next job is due (0: none).
    uint32_t RunTicks(uint32_t count);
    virtual uint64_t Now() const;

protected:
    void ProcessMessage(TThreadMsg& msg) override;
    void Fire(const TTimerJob& job, int32_t lParam);
    TTimerJobPtr Listed(TTimerJobPtr job);
    void RunTickLocked();
    uint32_t DueInLocked() const;
    // Before a job is listed: the ticks passed until now are run first.
    virtual void CatchUp() {}
    // The jobs changed: a sleeping source looks again.
    virtual void JobsChanged() {}

    std::chrono::milliseconds interval_;
    mutable std::mutex jobsMutex_;
    std::vector<TTimerJobPtr> jobs_;
    uint64_t ticksRun_ = 0;
    TWindowPoster poster_;
};

// The tick thread driven by a tick source; the source is stopped when the loop ends.
class TMMTimerIRQTrd : public TTimerIRQTrd {
public:
    TMMTimerIRQTrd(std::chrono::milliseconds interval, std::shared_ptr<TTickSource> source,
                   TLogMethod log = {});
    ~TMMTimerIRQTrd() override;
    uint64_t Now() const override;

protected:
    void Execute() override;
    void CatchUp() override;
    void JobsChanged() override;

private:
    std::shared_ptr<TTickSource> source_;
};

class TTimerIRQ {
public:
    virtual ~TTimerIRQ();
    TTimerIRQ(const TTimerIRQ&) = delete;
    TTimerIRQ& operator=(const TTimerIRQ&) = delete;

    // nullptr when period is 0. Target: TMessageQueue* for action 0 (see
    // QueueTarget), a window handle for 1, TJxEvent* for 2 (see EventTarget).
    TTimerJobPtr AddJob(uint16_t period, uint8_t action, bool repeating, intptr_t target,
                        uint32_t msg, int32_t wParam, int32_t lParam);
    // Action 0 to a shared queue (e.g. TMessageTrd::QueuePtr()); safe when the
    // queue's thread is gone before the job is removed. nullptr when period is 0.
    TTimerJobPtr AddThreadJob(uint16_t period, bool repeating,
                              const std::shared_ptr<TMessageQueue>& queue, uint32_t msg,
                              int32_t wParam, int32_t lParam);
    // A one-shot action 0 job due at the given tick of Now(); one already due
    // posts at once (nullptr then).
    TTimerJobPtr AddThreadJobAt(uint64_t dueTick, const std::shared_ptr<TMessageQueue>& queue,
                                uint32_t msg, int32_t wParam);
    // Removes the job when it is still listed; always clears the reference.
    void RemoveJob(TTimerJobPtr& job);
    // Ticks passed since the service started, exact even while its source sleeps.
    uint64_t Now() const;
    size_t JobCount() const;
    void SetWindowPoster(TWindowPoster poster);

    static intptr_t QueueTarget(TMessageQueue& q) { return reinterpret_cast<intptr_t>(&q); }
    static intptr_t QueueTarget(TMessageTrd& t) { return QueueTarget(t.Queue()); }
    static intptr_t EventTarget(TJxEvent& e) { return reinterpret_cast<intptr_t>(&e); }

protected:
    TTimerIRQ() = default;
    std::unique_ptr<TTimerIRQTrd> thread_;
};

// Tick service with a periodic tick of Interval ms. Without a source it ticks
// on the steady clock; tests pass a TManualTickSource.
class TMMTimerIRQ : public TTimerIRQ {
public:
    explicit TMMTimerIRQ(uint32_t intervalMs, std::shared_ptr<TTickSource> source = nullptr,
                         TLogMethod log = {});
};

}  // namespace jx
