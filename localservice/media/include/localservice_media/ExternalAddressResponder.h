// The UDP external-address responder of the signalling server (port 18160):
// a client sends one byte, a query counter, from its RTP relay socket and gets
// back 8 bytes: the counter, a tunnel flag, the IPv4 address (octets in reverse
// order) and the port (big-endian) from which the query was seen.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "localservice/local_service.h"
#include "localservice/net.h"

namespace localservice {

constexpr std::uint16_t kExternalAddressPort = 18160;

// The 8-byte answer for a query from ip:port; false when ip is not IPv4 text.
bool BuildExternalAddressAnswer(std::uint8_t counter, std::uint8_t tunnel, const std::string& ip,
                                std::uint16_t port, std::uint8_t (&out)[8]);

class ExternalAddressResponder : public LocalService::Component {
public:
    explicit ExternalAddressResponder(std::uint16_t port = kExternalAddressPort);

    void Start(EventLoop& loop, ServiceLog& log, const std::string& address) override;
    void Stop() override;
    // The bound port (after Start).
    std::uint16_t Port() const { return boundPort_; }

    // The tunnel flag tells a client to look for a direct path to its peer by
    // probing. This service cannot see address translators, so every client is
    // told to probe (flag 1) except those at the addresses named here (flag 0:
    // the client then offers its addresses and probes only towards a probing peer).
    void SetDirectAddresses(std::set<std::string> addresses);

private:
    void OnReadable();

    std::uint16_t port_;
    std::uint16_t boundPort_ = 0;
    EventLoop* loop_ = nullptr;
    ServiceLog* log_ = nullptr;
    UniqueFd fd_;
    std::mutex mutex_;
    std::set<std::string> direct_;
};

}  // namespace localservice
