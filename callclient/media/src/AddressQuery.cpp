/*
 * Asks a remote host at which address and port it sees this socket. Begin bumps the counter,
 * resets the result to the socket's own host and port with no tunnel, and clears both events. Run
 * then sends the counter as one byte up to tries times, and stops early once an answer or stop is
 * signalled within waitMs. OnAnswer is fed replies and fills the result, which Result copies out
 * under the lock.
 */
#include "media/AddressQuery.h"

#include <chrono>

#include "Format.h"
#include "Sockts2.h"
#include "lines/CallRecord.h"
#include "media/RTPExplorers.h"

namespace morvandel {

void TAddressQuery::Begin(const std::string& host, uint16_t port, const std::string& ownHost,
                          uint16_t ownPort) {
    {
        std::lock_guard lock(mutex_);
        ++counter_;
        result_ = {ownHost, ownPort, 0};
        host_ = host;
        port_ = port;
    }
    stop_.Reset();
    answer_.Reset();
}

void TAddressQuery::Run(TUDP2& sock, int tries, uint32_t waitMs) {
    std::string host;
    uint16_t port;
    uint8_t counter;
    {
        std::lock_guard lock(mutex_);
        host = host_;
        port = port_;
        counter = counter_;
    }
    for (int i = 0; i < tries; ++i) {
        sock.SendTo(&counter, 1, port, host);
        if (jx::WaitForEvents({&answer_, &stop_}, std::chrono::milliseconds(waitMs)) >= 0) break;
    }
}

void TAddressQuery::OnAnswer(const uint8_t* data, int n, const std::string& host, uint16_t port) {
    std::lock_guard lock(mutex_);
    // Only 8-byte replies from the queried host, at its port or the next one, count: for port
    // 5000, replies from 5000 and 5001 are taken.
    if (n != 8 || host != host_ || (port != port_ && port != uint16_t(port_ + 1))) return;
    if (data[0] != counter_) {
        Log(jx::LOG_DEBUG, Fmt("received Tunnel explor data, but index %d is invalid.", data[0]));
        return;
    }
    TMediaAddress a;
    GetReversedIp(&data[2], a);
    result_.host = a.IpText();
    // Bytes 6 and 7 hold the port high byte first, so 0x13,0x88 gives 5000. The address is kept
    // even without the tunnel flag, but only flag 1 ends Run's wait.
    result_.port = uint16_t((data[6] << 8) | data[7]);
    if (data[1] == 1) {
        result_.tunnel = 1;
        answer_.Set();
    }
}

TAddressQuery::TResult TAddressQuery::Result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

}  // namespace morvandel
