// The TLS tunnel client: the system's stunnel program in client mode, started
// with a generated configuration that checks the server's certificate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/JxSysUtils.h"
#include "platform/process.h"

namespace morvandel {

struct TunnelConfig {
    std::string program;    // the stunnel executable
    std::string caFile;     // certificates the server's chain must lead to
    std::string checkHost;  // name the certificate must carry (empty: chain only)
    uint16_t acceptPort = 18150;
    int startTimeoutMs = 10000;
};

class TStunnelClient {
public:
    explicit TStunnelClient(jx::TLogMethod log);
    ~TStunnelClient();
    TStunnelClient(const TStunnelClient&) = delete;
    TStunnelClient& operator=(const TStunnelClient&) = delete;

    // Writes the configuration, starts the program and waits until its accept
    // port listens. False (and nothing left running) when it did not come up.
    // cancelled: asked while waiting; true gives up at once.
    bool Start(const TunnelConfig& cfg, const std::string& serverHost, uint16_t serverPort,
               const std::function<bool()>& cancelled = {});
    // Ends the program, reaps it and removes its private folder.
    void Stop();
    bool Running() const { return child_.has_value(); }
    int Pid() const { return child_ ? child_->Pid() : 0; }
    const std::string& Arguments() const { return arguments_; }
    // The configuration text for the given values (for tests and logs).
    static std::string ConfigText(const TunnelConfig& cfg, const std::string& folder,
                                  const std::string& serverHost, uint16_t serverPort);

private:
    void RemoveFolder();
    jx::TLogMethod log_;
    std::optional<platform::ChildProcess> child_;
    std::string folder_;
    std::string arguments_;
};

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortListens(uint16_t port);

}  // namespace morvandel
