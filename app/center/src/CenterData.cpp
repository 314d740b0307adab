/*
 * Runs data-server questions on one worker thread and hands each answer back to the message loop.
 * Queue wraps a question so it runs on a client of its own, built from the settings and account
 * read at queue time. Run takes the jobs in order. Each public query posts its result to the loop,
 * where a shared alive flag stops any late answer once the destructor has cleared it.
 */
#include "center/CenterData.h"

namespace ombrix {

TCenterData::TCenterData(dataserver::TdmDataClient& client,
                         dataserver::TdmDataClient::Settings settings, platform::MessageLoop& loop)
    : client_(client), settings_(std::move(settings)), loop_(loop) {
    // The worker never shows boxes: the answer's handler does, on the loop.
    settings_.messageBox = nullptr;
    // Started in the body, after every member it reads has been initialised.
    worker_ = std::thread([this] { Run(); });
}

TCenterData::~TCenterData() {
    *alive_ = false;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        jobs_.clear();
    }
    cv_.notify_all();
    worker_.join();
}

std::size_t TCenterData::Pending() const {
    std::lock_guard lock(mutex_);
    // A job that is running counts too, so this is zero only when the worker is idle with nothing
    // queued.
    return jobs_.size() + running_;
}

void TCenterData::Queue(Job job) {
    // A private client per question: the worker shares nothing with the loop.
    auto settings = settings_;
    auto number = client_.Number();
    auto key = client_.Key();
    Job bound = [settings, number, key, job = std::move(job)](dataserver::TdmDataClient&) {
        dataserver::TdmDataClient own(settings);
        own.SetAccount(number, key);
        job(own);
    };
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(bound));
    }
    cv_.notify_one();
}

void TCenterData::Run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            // Stop wins over queued work; the destructor has cleared the queue anyway.
            if (stop_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // Counted under the same lock as the pop, so Pending never misses a job between the
            // two.
            ++running_;
        }
        // Run outside the lock so Queue can add jobs meanwhile. Every job comes from Queue and
        // ignores this client.
        job(client_);
        std::lock_guard lock(mutex_);
        --running_;
    }
}

void TCenterData::GetOfflineMessages(
    std::function<void(std::int32_t code, dsproto::Table rows)> done) {
    std::weak_ptr<bool> alive = alive_;
    Queue([this, alive, done = std::move(done)](dataserver::TdmDataClient& c) {
        // Shared so the posted task carries the table without copying it and can move it out for
        // the handler.
        auto rows = std::make_shared<dsproto::Table>();
        const std::int32_t code = c.GetOfflineMessages(*rows);
        loop_.PostTask([alive, done, code, rows] {
            if (auto a = alive.lock(); a && *a) done(code, std::move(*rows));
        });
    });
}

void TCenterData::CheckNewVersion(
    std::function<void(std::int32_t code, std::string version, std::string address)> done) {
    std::weak_ptr<bool> alive = alive_;
    Queue([this, alive, done = std::move(done)](dataserver::TdmDataClient& c) {
        std::string version, address;
        const std::int32_t code = c.CheckNewVersion(version, address);
        loop_.PostTask([alive, done, code, version, address] {
            if (auto a = alive.lock(); a && *a) done(code, version, address);
        });
    });
}

}  // namespace ombrix
