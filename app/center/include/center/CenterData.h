// Data-server questions the controller asks without holding the main loop:
// each runs on an owned worker with its own client and the answer is posted
// back to the loop. Answers that arrive after the object is gone are dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dataserver/DataClient.h"
#include "dsproto/Value.h"
#include "platform/main_loop.h"

namespace ombrix {

class TCenterData {
public:
    // client gives the host, port, account and settings of each question.
    TCenterData(dataserver::TdmDataClient& client, dataserver::TdmDataClient::Settings settings,
                platform::MessageLoop& loop);
    ~TCenterData();
    TCenterData(const TCenterData&) = delete;
    TCenterData& operator=(const TCenterData&) = delete;

    void GetOfflineMessages(std::function<void(std::int32_t code, dsproto::Table rows)> done);
    void CheckNewVersion(
        std::function<void(std::int32_t code, std::string version, std::string address)> done);

    // Where the questions go (the data server of the current login).
    void SetEndpoint(std::string host, std::uint16_t port) {
        settings_.host = std::move(host);
        settings_.port = port;
    }
    // Questions not answered yet.
    std::size_t Pending() const;

private:
    using Job = std::function<void(dataserver::TdmDataClient&)>;
    void Queue(Job job);
    void Run();

    dataserver::TdmDataClient& client_;
    dataserver::TdmDataClient::Settings settings_;
    platform::MessageLoop& loop_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    std::size_t running_ = 0;
    bool stop_ = false;
    std::thread worker_;
};

}  // namespace ombrix
