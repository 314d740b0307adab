/*
 * Runs timer jobs on ticks. A tick source, either driven by the steady clock on its own thread or
 * advanced by hand, counts elapsed intervals and calls back with how many have passed.
 * TTimerIRQTrd applies each tick to its job list, firing due jobs by posting to a queue, calling a
 * window poster or setting an event, and answers with the ticks left until the next firing so the
 * source knows how long to sleep. TMMTimerIRQTrd joins a source to that list, and TTimerIRQ
 * forwards to a thread it owns, which TMMTimerIRQ creates and starts.
 */
#include "foundation/MMTimerIRQs.h"

#include <algorithm>

namespace jx {

// --- TSteadyTickSource ---

TSteadyTickSource::~TSteadyTickSource() {
    Stop();
}

// Whole intervals since last_, rounded down: with a 10 ms interval and now 35 ms past last_, the
// result is 3. A clock reading not after last_ gives 0.
uint64_t TSteadyTickSource::PassedLocked(std::chrono::steady_clock::time_point now) const {
    if (now <= last_) return 0;
    return static_cast<uint64_t>((now - last_) / interval_);
}

// last_ advances by whole intervals only, keeping the leftover 5 ms of the example, so the tick
// phase does not drift. The count is clamped to 32 bits.
uint32_t TSteadyTickSource::TakePassedLocked() {
    const auto n = static_cast<uint32_t>(
        std::min<uint64_t>(PassedLocked(std::chrono::steady_clock::now()), UINT32_MAX));
    delivered_ += n;
    last_ += interval_ * n;
    return n;
}

void TSteadyTickSource::Start(std::chrono::milliseconds interval, TickProc onTickProc) {
    Stop();
    // Held in a shared_ptr so the thread and CatchUp keep the callback alive even after Stop
    // resets onTick_.
    auto onTick = std::make_shared<TickProc>(std::move(onTickProc));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
        rescheduled_ = false;
        // A zero or negative interval is raised to 1 ms, since elapsed time is divided by it.
        interval_ = interval.count() > 0 ? interval : std::chrono::milliseconds(1);
        last_ = std::chrono::steady_clock::now();
        delivered_ = 0;
        onTick_ = onTick;
    }
    thread_ = std::thread([this, onTick] {
        // The first call, with 0 ticks, only asks how many ticks remain until a job is due; a
        // reply of 0 means none, and the thread then sleeps until stopped or rescheduled.
        uint32_t due = (*onTick)(0);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const auto woken = [&] { return stop_ || rescheduled_; };
            if (due == 0)
                cv_.wait(lock, woken);
            else
                cv_.wait_until(lock, last_ + interval_ * due, woken);
            if (stop_) return;
            rescheduled_ = false;
            // After a long stall only the due ticks count, and the phase starts again
            // from now, so time-outs do not fire in a burst.
            if (due != 0 && PassedLocked(std::chrono::steady_clock::now()) > due)
                last_ = std::chrono::steady_clock::now() - interval_ * due;
            // With due 2, a 10 ms interval and a wake 100 ms late, the reset above makes n 2
            // rather than 10.
            const uint32_t n = TakePassedLocked();
            // The lock is released for the callback, which may call Reschedule, CatchUp or Now,
            // each of which takes mutex_.
            lock.unlock();
            due = (*onTick)(n);
            lock.lock();
        }
    });
}

void TSteadyTickSource::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    // stop_ is set under the lock before notifying so the thread's predicate sees it; the join
    // then also waits out any callback in progress.
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    onTick_.reset();
}

// Wakes the thread so it calls onTick again with the ticks passed so far, possibly 0, and then
// waits for the newly returned due count.
void TSteadyTickSource::Reschedule() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rescheduled_ = true;
    }
    cv_.notify_all();
}

// Delivers the ticks already passed on the caller's thread, ahead of the source thread; ticks
// taken here are not delivered again there. Before Start or after Stop it does nothing.
void TSteadyTickSource::CatchUp() {
    std::shared_ptr<TickProc> onTick;
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!onTick_ || stop_) return;
        onTick = onTick_;
        n = TakePassedLocked();
    }
    if (n > 0) (*onTick)(n);
}

uint64_t TSteadyTickSource::Now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Includes intervals that have passed but are not yet delivered.
    return delivered_ + PassedLocked(std::chrono::steady_clock::now());
}

// --- TManualTickSource ---

void TManualTickSource::Start(std::chrono::milliseconds interval, TickProc onTick) {
    std::lock_guard<std::mutex> lock(mutex_);
    interval_ = interval;
    onTick_ = std::move(onTick);
    // Unlike the steady source, every callback here runs with mutex_ held.
    nextDue_ = onTick_(0);
}

void TManualTickSource::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    onTick_ = nullptr;
}

void TManualTickSource::Reschedule() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (onTick_) nextDue_ = onTick_(0);
}

uint64_t TManualTickSource::Now() const {
    return delivered_;
}

// Delivers count ticks one at a time, each as a call with 1, keeping the last due count; false
// when not running. A count of 0 or less only returns true when running.
bool TManualTickSource::Tick(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!onTick_) return false;
    for (int i = 0; i < count; ++i) {
        ++delivered_;
        nextDue_ = onTick_(1);
    }
    return true;
}

bool TManualTickSource::Running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(onTick_);
}

std::chrono::milliseconds TManualTickSource::Interval() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return interval_;
}

uint32_t TManualTickSource::NextDue() const {
    return nextDue_;
}

// --- TTimerIRQTrd ---

TTimerIRQTrd::TTimerIRQTrd(std::chrono::milliseconds interval, TLogMethod log)
    : TMessageTrd(std::move(log)), interval_(interval) {}

TTimerIRQTrd::~TTimerIRQTrd() {
    if (Started() && !Finished()) Stop();
    WaitFor();
}

TTimerJobPtr TTimerIRQTrd::AddJob(uint16_t period, uint8_t action, bool repeating, intptr_t target,
                                  uint32_t msg, int32_t wParam, int32_t lParam) {
    // A period of 0 is refused since the period is used as a modulus.
    if (period == 0) return nullptr;
    auto job = std::make_shared<TTimerJob>();
    job->Period = period;
    job->Action = action;
    job->Repeating = repeating;
    job->Target = target;
    job->Msg = msg;
    job->WParam = wParam;
    job->LParam = lParam;
    return Listed(std::move(job));
}

TTimerJobPtr TTimerIRQTrd::Listed(TTimerJobPtr job) {
    // Running overdue ticks first keeps them from counting toward the new job's period.
    CatchUp();
    {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        jobs_.push_back(job);
    }
    // Lets the source work out its sleep again, since the new job may be due sooner.
    JobsChanged();
    return job;
}

TTimerJobPtr TTimerIRQTrd::AddThreadJob(uint16_t period, bool repeating,
                                        const std::shared_ptr<TMessageQueue>& queue, uint32_t msg,
                                        int32_t wParam, int32_t lParam) {
    if (period == 0 || !queue) return nullptr;
    auto job = std::make_shared<TTimerJob>();
    job->Period = period;
    job->Action = JOB_THREAD_MESSAGE;
    job->Repeating = repeating;
    job->Queue = queue;
    job->Msg = msg;
    job->WParam = wParam;
    job->LParam = lParam;
    return Listed(std::move(job));
}

TTimerJobPtr TTimerIRQTrd::AddThreadJobAt(uint64_t dueTick,
                                          const std::shared_ptr<TMessageQueue>& queue, uint32_t msg,
                                          int32_t wParam) {
    if (!queue) return nullptr;
    auto job = std::make_shared<TTimerJob>();
    job->Action = JOB_THREAD_MESSAGE;
    job->Queue = queue;
    job->Msg = msg;
    job->WParam = wParam;
    CatchUp();
    {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        // Counted against the ticks run, so ticks on their way still count for it.
        if (dueTick <= ticksRun_) {
            Fire(*job, 0);
            return nullptr;
        }
        job->Period = static_cast<uint32_t>(std::min<uint64_t>(dueTick - ticksRun_, UINT32_MAX));
        jobs_.push_back(job);
    }
    JobsChanged();
    return job;
}

void TTimerIRQTrd::RemoveJob(TTimerJobPtr& job) {
    if (job) {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        auto it = std::find(jobs_.begin(), jobs_.end(), job);
        if (it != jobs_.end()) jobs_.erase(it);
    }
    // The caller's pointer is cleared whether or not the job was still listed, as after a one-shot
    // job has fired.
    job.reset();
}

size_t TTimerIRQTrd::JobCount() const {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    return jobs_.size();
}

void TTimerIRQTrd::SetWindowPoster(TWindowPoster poster) {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    poster_ = std::move(poster);
}

// Runs with jobsMutex_ held, which also guards poster_. A thread message goes to the weakly held
// Queue if it still exists, else to Target taken as a TMessageQueue pointer; a set-event job takes
// Target as a TJxEvent pointer. Unknown actions do nothing.
void TTimerIRQTrd::Fire(const TTimerJob& job, int32_t lParam) {
    switch (job.Action) {
        case JOB_THREAD_MESSAGE:
            if (auto q = job.Queue.lock())
                q->Post(job.Msg, job.WParam, lParam);
            else if (job.Target)
                reinterpret_cast<TMessageQueue*>(job.Target)->Post(job.Msg, job.WParam, lParam);
            break;
        case JOB_WINDOW_MESSAGE:
            if (poster_) poster_(job.Target, job.Msg, job.WParam, lParam);
            break;
        case JOB_SET_EVENT:
            if (job.Target) reinterpret_cast<TJxEvent*>(job.Target)->Set();
            break;
        default:
            break;
    }
}

void TTimerIRQTrd::RunTick() {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    RunTickLocked();
}

uint32_t TTimerIRQTrd::RunTicks(uint32_t count) {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    for (uint32_t i = 0; i < count; ++i) {
        // With no jobs, the remaining ticks are only counted, not run one by one.
        if (jobs_.empty()) {
            ticksRun_ += count - i;
            break;
        }
        RunTickLocked();
    }
    // Ticks until the next firing, which the source sleeps for; 0 when there are no jobs.
    return DueInLocked();
}

uint32_t TTimerIRQTrd::DueInLocked() const {
    uint32_t due = 0;
    for (const auto& job : jobs_) {
        // Ticks left until the next multiple of Period: Period 5 and Counter 7 give 5 - 2 = 3.
        // Counter is read as unsigned, as in RunTickLocked.
        const uint32_t left = job->Period - static_cast<uint32_t>(job->Counter) % job->Period;
        if (due == 0 || left < due) due = left;
    }
    return due;
}

uint64_t TTimerIRQTrd::Now() const {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    return ticksRun_;
}

void TTimerIRQTrd::RunTickLocked() {
    ++ticksRun_;
    // Walks backwards so erasing entry i leaves the entries still to visit in place.
    for (size_t i = jobs_.size(); i-- > 0;) {
        TTimerJob& job = *jobs_[i];
        // Counter wraps like the 32-bit signed original, without overflow UB.
        job.Counter = static_cast<int32_t>(static_cast<uint32_t>(job.Counter) + 1u);
        // A job fires whenever its counter reaches a multiple of its period; Period 3 fires at 3,
        // 6 and 9.
        if (static_cast<uint32_t>(job.Counter) % job.Period != 0) continue;
        // A zero LParam is replaced by the job's counter.
        Fire(job, job.LParam != 0 ? job.LParam : job.Counter);
        // A job that does not repeat leaves the list after its first firing.
        if (!job.Repeating) jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void TTimerIRQTrd::ProcessMessage(TThreadMsg& msg) {
    // Each tick message posted to this thread's queue runs one tick.
    if (msg.Msg == WM_TIMER_TICK) RunTick();
}

// --- TMMTimerIRQTrd ---

TMMTimerIRQTrd::TMMTimerIRQTrd(std::chrono::milliseconds interval,
                               std::shared_ptr<TTickSource> source, TLogMethod log)
    : TTimerIRQTrd(interval, std::move(log)), source_(std::move(source)) {
    // Without a given source, a steady-clock source is used.
    if (!source_) source_ = std::make_shared<TSteadyTickSource>();
}

TMMTimerIRQTrd::~TMMTimerIRQTrd() {
    if (Started() && !Finished()) Stop();
    WaitFor();
}

uint64_t TMMTimerIRQTrd::Now() const {
    return source_->Now();
}

void TMMTimerIRQTrd::CatchUp() {
    source_->CatchUp();
}

void TMMTimerIRQTrd::JobsChanged() {
    source_->Reschedule();
}

void TMMTimerIRQTrd::Execute() {
    // The source runs the ticks on its own thread; this one only waits for the end.
    source_->Start(interval_, [this](uint32_t n) { return RunTicks(n); });
    // Stops the source when Execute leaves, including by an exception, so no tick callback reaches
    // this object after its thread has ended.
    struct StopSource {
        TTickSource& s;
        ~StopSource() { s.Stop(); }
    } stopper{*source_};
    TMessageTrd::Execute();
}

// --- TTimerIRQ ---

TTimerIRQ::~TTimerIRQ() {
    if (thread_) {
        thread_->Stop();
        thread_->WaitFor();
        thread_.reset();
    }
}

TTimerJobPtr TTimerIRQ::AddJob(uint16_t period, uint8_t action, bool repeating, intptr_t target,
                               uint32_t msg, int32_t wParam, int32_t lParam) {
    // Requires thread_ to be set, as TMMTimerIRQ's constructor does; the other forwarders below
    // need the same.
    return thread_->AddJob(period, action, repeating, target, msg, wParam, lParam);
}

TTimerJobPtr TTimerIRQ::AddThreadJob(uint16_t period, bool repeating,
                                     const std::shared_ptr<TMessageQueue>& queue, uint32_t msg,
                                     int32_t wParam, int32_t lParam) {
    return thread_->AddThreadJob(period, repeating, queue, msg, wParam, lParam);
}

TTimerJobPtr TTimerIRQ::AddThreadJobAt(uint64_t dueTick,
                                       const std::shared_ptr<TMessageQueue>& queue, uint32_t msg,
                                       int32_t wParam) {
    return thread_->AddThreadJobAt(dueTick, queue, msg, wParam);
}

void TTimerIRQ::RemoveJob(TTimerJobPtr& job) {
    thread_->RemoveJob(job);
}

uint64_t TTimerIRQ::Now() const {
    return thread_->Now();
}

size_t TTimerIRQ::JobCount() const {
    return thread_->JobCount();
}

void TTimerIRQ::SetWindowPoster(TWindowPoster poster) {
    thread_->SetWindowPoster(std::move(poster));
}

TMMTimerIRQ::TMMTimerIRQ(uint32_t intervalMs, std::shared_ptr<TTickSource> source, TLogMethod log) {
    thread_ = std::make_unique<TMMTimerIRQTrd>(std::chrono::milliseconds(intervalMs),
                                               std::move(source), std::move(log));
    // Started at once, so jobs can be added right after construction.
    thread_->Start();
}

}  // namespace jx
