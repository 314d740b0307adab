// The external-address query of a call's preparation: the RTP relay socket asks the
// signalling server's responder from which address and port its datagrams arrive, and
// whether the line needs the tunnel. The answers come in through the relay socket's reads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/JxSysUtils.h"

namespace morvandel {

class TUDP2;

class TAddressQuery : public jx::TJxObject {
public:
    // log: the media control's.
    explicit TAddressQuery(jx::TLogMethod log) : jx::TJxObject(std::move(log)) {}

    struct TResult {
        std::string host;
        uint16_t port = 0;
        uint8_t tunnel = 0;
    };

    // A new query to the responder at host:port; until an answer the external address is
    // the one given. A Stop from before is forgotten.
    void Begin(const std::string& host, uint16_t port, const std::string& ownHost,
               uint16_t ownPort);
    // Sends the query up to tries times from sock, each time waiting waitMs for an answer
    // with the tunnel flag; ends early on Stop.
    void Run(TUDP2& sock, int tries, uint32_t waitMs);
    // Ends a Run; from any thread.
    void Stop() { stop_.Set(); }
    // A datagram the relay socket received from host:port while the query runs.
    void OnAnswer(const uint8_t* data, int n, const std::string& host, uint16_t port);
    TResult Result() const;

private:
    mutable std::mutex mutex_;
    std::string host_;
    uint16_t port_ = 0;
    uint8_t counter_ = 0;
    TResult result_;
    jx::TJxEvent stop_{true, false};
    jx::TJxEvent answer_{true, false};
};

}  // namespace morvandel
