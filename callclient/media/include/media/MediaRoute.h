// The route of a call's media between the line's relay sockets and the far end: straight
// to the peer's address, or through the TURN relay. The media control drives the route the
// call took; the peer sees the advertised relay port (or the relay's address) either way.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "Sockts2.h"
#include "lines/CallRecord.h"

namespace morvandel {

// A media address as the relay compares it.
struct TMediaEndpoint {
    std::string host;
    uint16_t port = 0;
    // host as an address, when it is written the way datagram sources are: a source
    // then matches by number, with no text made for it.
    uint32_t ip = 0;
    bool numeric = false;

    TMediaEndpoint() = default;
    TMediaEndpoint(std::string h, uint16_t p) : host(std::move(h)), port(p) {
        numeric = ParseIPv4Text(host, ip);
    }
    bool operator==(const TMediaEndpoint& o) const { return host == o.host && port == o.port; }
    // The same as comparing with the source's dotted text and port.
    bool Matches(uint32_t srcIp, uint16_t srcPort) const {
        return numeric && ip == srcIp && port == srcPort;
    }
};

enum TMediaStream : uint8_t { msRtp = 0, msRtcp = 1 };

class IMediaRoute {
public:
    virtual ~IMediaRoute() = default;

    // A call starts or goes on on this route: where the relay sockets send the engine's
    // media. The relayed route opens its channels to the record's remote media address
    // first, and waits for them.
    virtual TMediaEndpoint Open(const TCallRecord& record) = 0;
    // Ends a wait in Open; from any thread.
    virtual void Abort() = 0;
    // Before the relay sockets close or rebind: the engine's socket taken back, the relay's
    // allocations given back through them.
    virtual void Close() = 0;

    // The engine's send path towards dest: on the direct route, once the call may carry the
    // microphone (mayCarry), a duplicate of the RTP relay socket; otherwise the relay socket,
    // which forwards or holds back.
    virtual void RouteEngine(bool mayCarry, const TMediaEndpoint& dest) = 0;
    // The engine sends to the relay socket again: before its send stops or restarts.
    virtual void RouteThroughRelaySocket() = 0;
    // The engine sent media on its own since it was handed the socket.
    virtual bool EngineSent() = 0;

    // Takes the route's framing off a datagram from the network; false when nothing is
    // left for the line.
    virtual bool Unwrap(TMediaStream stream, uint8_t* buf, int& n) = 0;
    // Sends one of the engine's datagrams on towards dest (where the RTP goes).
    virtual void ToPeer(TMediaStream stream, const uint8_t* buf, int n,
                        const TMediaEndpoint& dest) = 0;
    // Whether an RTCP datagram from host:port is the far end's.
    virtual bool FromPeerRtcp(const std::string& host, uint16_t port,
                              const TMediaEndpoint& dest) const = 0;

    // At the answer a ringing caller's coder restarts: until the fresh coder is heard, the
    // old coder's packets still on their way are held back (hold), or nothing is.
    virtual void HoldOldCoder(bool hold) = 0;
    // Whether this datagram from the engine is the old coder's, held back; asked for each
    // one while the call talks.
    virtual bool HoldsOldCoder(const uint8_t* buf, int n) = 0;
};

}  // namespace morvandel
