// Work that must not hold up the UI thread (network queries) runs on threads
// owned here; each answer is handed back on the UI thread through `context`.
// Every thread is joined: finished ones at the next start, the rest on destruction.
#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

namespace ombrix::ui {

class BackgroundJobs {
public:
    BackgroundJobs() = default;
    ~BackgroundJobs() { JoinAll(); }
    BackgroundJobs(const BackgroundJobs&) = delete;
    BackgroundJobs& operator=(const BackgroundJobs&) = delete;

    // Runs work() on a new thread, then done(result) on context's thread.
    // context must outlive the jobs: its owner calls JoinAll before it goes.
    template <typename R>
    void Run(QObject* context, std::function<R()> work, std::function<void(R)> done) {
        Prune();
        auto job = std::make_unique<Job>();
        Job* raw = job.get();
        job->thread = std::thread([raw, context, work = std::move(work), done = std::move(done)] {
            R result = work();
            QMetaObject::invokeMethod(
                context, [done, result = std::move(result)] { done(result); },
                Qt::QueuedConnection);
            raw->finished = true;
        });
        jobs_.push_back(std::move(job));
    }

    void JoinAll() {
        for (auto& j : jobs_) {
            if (j->thread.joinable()) j->thread.join();
        }
        jobs_.clear();
    }
    std::size_t Running() const {
        std::size_t n = 0;
        for (const auto& j : jobs_) n += j->finished ? 0 : 1;
        return n;
    }

private:
    struct Job {
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    void Prune() {
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if ((*it)->finished) {
                (*it)->thread.join();
                it = jobs_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::list<std::unique_ptr<Job>> jobs_;
};

}  // namespace ombrix::ui
