// The data server as a part of ombrix-localservice: accounts taken from the
// local service's configuration, started and stopped with the service.
#pragma once

#include <cstdint>
#include <memory>

#include "localdataserver/DataServer.h"
#include "localservice/config.h"
#include "localservice/local_service.h"

namespace localdataserver {

// The port the program's "DataServer Port" option must name to reach it.
inline constexpr uint16_t kDefaultPort = 18107;

// Each configured account with its key, alias and name as profile, the default
// friend group 1 "Friends", no friends yet, and its account value as balance.
DataServerConfig FromServiceConfig(const localservice::ServiceConfig& config);

class DataServerComponent : public localservice::LocalService::Component {
public:
    DataServerComponent(DataServerConfig config, uint16_t port = kDefaultPort);
    void Start(localservice::EventLoop& loop, localservice::ServiceLog& log,
               const std::string& address) override;
    void Stop() override;
    uint16_t Port() const { return boundPort_; }
    DataServer& Server() { return server_; }

private:
    DataServer server_;
    uint16_t port_;
    uint16_t boundPort_ = 0;
};

}  // namespace localdataserver
