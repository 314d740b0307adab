// The route of a call with a path straight to the peer: the relay sockets send to the
// peer's media address (RTCP to its port + 1). Once the call may carry the microphone, an
// engine with the in-process path is handed a duplicate of the RTP relay socket and sends
// to the peer itself, so that the peer still sees the advertised port.
#pragma once

#include <mutex>

#include "media/GIPSShellIntf.h"
#include "media/MediaRoute.h"
#include "media/OldCoderHold.h"

namespace morvandel {

class TUDP2;

class TDirectRoute : public IMediaRoute {
public:
    TDirectRoute(TGIPSVoiceEngine& engine, TUDP2& rtp, TUDP2& rtcp);

    TMediaEndpoint Open(const TCallRecord& record) override;
    void Abort() override {}
    void Close() override;
    void RouteEngine(bool mayCarry, const TMediaEndpoint& dest) override;
    void RouteThroughRelaySocket() override;
    bool EngineSent() override;
    bool Unwrap(TMediaStream, uint8_t*, int&) override { return true; }
    void ToPeer(TMediaStream stream, const uint8_t* buf, int n,
                const TMediaEndpoint& dest) override;
    bool FromPeerRtcp(const std::string& host, uint16_t port,
                      const TMediaEndpoint& dest) const override;
    void HoldOldCoder(bool hold) override { hold_.Hold(hold); }
    bool HoldsOldCoder(const uint8_t* buf, int n) override { return hold_.Holds(buf, n); }

    // The engine holds a duplicate of the RTP relay socket.
    bool EngineDirect();

private:
    // The engine sends to the relay socket again, its duplicate taken back (or refused).
    // mutex_ held.
    void LeaveDirect(bool takeBack);

    TGIPSVoiceEngine& engine_;
    TUDP2& rtp_;
    TUDP2& rtcp_;
    // Packets of the old coder that reached the relay socket before the engine was handed
    // it, or with an engine that has no in-process path; ends when the engine leaves the
    // socket, whose first packet went straight to the peer.
    TOldCoderHold hold_;

    // open_ while the relay socket stays as it is for a call; direct_ while the engine holds
    // a duplicate of it; where it sends and what it had sent by then.
    std::mutex mutex_;
    bool open_ = false;
    bool direct_ = false;
    TMediaEndpoint handedTo_;
    int sentBaseline_ = 0;
};

}  // namespace morvandel
