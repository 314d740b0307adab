#include "foundation/MMTimerIRQs.h"

#include <algorithm>

namespace jx {

// --- TSteadyTickSource ---

TSteadyTickSource::~TSteadyTickSource() {
    Stop();
}

void TSteadyTickSource::Start(std::chrono::milliseconds interval, std::function<void()> onTick) {
    Stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
    }
    if (interval.count() <= 0) interval = std::chrono::milliseconds(1);
    thread_ = std::thread([this, interval, onTick = std::move(onTick)] {
        auto next = std::chrono::steady_clock::now() + interval;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (cv_.wait_until(lock, next, [&] { return stop_; })) return;
            lock.unlock();
            onTick();
            lock.lock();
            next += interval;
            // After a long stall, tick once and go on from now instead of bursting.
            auto now = std::chrono::steady_clock::now();
            if (next < now) next = now + interval;
        }
    });
}

void TSteadyTickSource::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// --- TManualTickSource ---

void TManualTickSource::Start(std::chrono::milliseconds interval, std::function<void()> onTick) {
    std::lock_guard<std::mutex> lock(mutex_);
    interval_ = interval;
    onTick_ = std::move(onTick);
}

void TManualTickSource::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    onTick_ = nullptr;
}

bool TManualTickSource::Tick(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!onTick_) return false;
    for (int i = 0; i < count; ++i) onTick_();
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

// --- TTimerIRQTrd ---

TTimerIRQTrd::TTimerIRQTrd(std::chrono::milliseconds interval, TLogMethod log)
    : TMessageTrd(std::move(log)), interval_(interval) {}

TTimerIRQTrd::~TTimerIRQTrd() {
    if (Started() && !Finished()) Stop();
    WaitFor();
}

TTimerJobPtr TTimerIRQTrd::AddJob(uint16_t period, uint8_t action, bool repeating, intptr_t target,
                                  uint32_t msg, int32_t wParam, int32_t lParam) {
    if (period == 0) return nullptr;
    auto job = std::make_shared<TTimerJob>();
    job->Period = period;
    job->Action = action;
    job->Repeating = repeating;
    job->Target = target;
    job->Msg = msg;
    job->WParam = wParam;
    job->LParam = lParam;
    std::lock_guard<std::mutex> lock(jobsMutex_);
    jobs_.push_back(job);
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
    std::lock_guard<std::mutex> lock(jobsMutex_);
    jobs_.push_back(job);
    return job;
}

void TTimerIRQTrd::RemoveJob(TTimerJobPtr& job) {
    if (job) {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        auto it = std::find(jobs_.begin(), jobs_.end(), job);
        if (it != jobs_.end()) jobs_.erase(it);
    }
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
    for (size_t i = jobs_.size(); i-- > 0;) {
        TTimerJob& job = *jobs_[i];
        // Counter wraps like the 32-bit signed original, without overflow UB.
        job.Counter = static_cast<int32_t>(static_cast<uint32_t>(job.Counter) + 1u);
        if (static_cast<uint32_t>(job.Counter) % job.Period != 0) continue;
        Fire(job, job.LParam != 0 ? job.LParam : job.Counter);
        if (!job.Repeating) jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void TTimerIRQTrd::ProcessMessage(TThreadMsg& msg) {
    if (msg.Msg == WM_TIMER_TICK) RunTick();
}

// --- TMMTimerIRQTrd ---

TMMTimerIRQTrd::TMMTimerIRQTrd(std::chrono::milliseconds interval,
                               std::shared_ptr<TTickSource> source, TLogMethod log)
    : TTimerIRQTrd(interval, std::move(log)), source_(std::move(source)) {
    if (!source_) source_ = std::make_shared<TSteadyTickSource>();
}

TMMTimerIRQTrd::~TMMTimerIRQTrd() {
    if (Started() && !Finished()) Stop();
    WaitFor();
}

void TMMTimerIRQTrd::Execute() {
    source_->Start(interval_, [this] { PostMessage(WM_TIMER_TICK, 0, 0); });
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
    return thread_->AddJob(period, action, repeating, target, msg, wParam, lParam);
}

TTimerJobPtr TTimerIRQ::AddThreadJob(uint16_t period, bool repeating,
                                     const std::shared_ptr<TMessageQueue>& queue, uint32_t msg,
                                     int32_t wParam, int32_t lParam) {
    return thread_->AddThreadJob(period, repeating, queue, msg, wParam, lParam);
}

void TTimerIRQ::RemoveJob(TTimerJobPtr& job) {
    thread_->RemoveJob(job);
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
    thread_->Start();
}

}  // namespace jx
