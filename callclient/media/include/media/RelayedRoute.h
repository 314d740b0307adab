// The route of a call through the TURN relay, taken when the signalling link runs through
// it and probing finds no direct path: both ends of the call name the relay's address, and
// the relay sockets carry the media over two datagram channels of the relay client (RTP and
// RTCP), wrapped in ChannelData; the relay's own messages go to the relay client.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/JxSysUtils.h"
#include "lines/IRTPCtrl.h"
#include "media/MediaRoute.h"
#include "media/OldCoderHold.h"
#include "turnclient/TurnClient.h"

namespace morvandel {

class TUDP2;

// Receives the relay library's events and sends for the channels of one line.
class ITurnChannelOwner {
public:
    virtual ~ITurnChannelOwner() = default;
    // Called with the routing lock held: must not attach or detach channels.
    virtual void OnTurnChannelEvent(uint32_t channel, int32_t code, int32_t value) = 0;
    virtual void OnTurnSend(uint32_t channel, const uint8_t* data, int32_t count) = 0;
};

class TRelayedRoute : public IMediaRoute, public jx::TJxObject, private ITurnChannelOwner {
public:
    // The relay and its credentials from the line's parameters; log: the media control's.
    TRelayedRoute(const RTPCtrlParams& params, jx::TLogMethod log, TUDP2& rtp, TUDP2& rtcp);
    ~TRelayedRoute() override;

    // Takes one-time credentials for the call's two channels; on success the call takes
    // this route and the record names the relay for both ends.
    bool Take(TCallRecord& record);

    TMediaEndpoint Open(const TCallRecord& record) override;
    void Abort() override;
    void Close() override;
    // The engine always sends to the relay socket, which wraps every datagram.
    void RouteEngine(bool, const TMediaEndpoint&) override {}
    void RouteThroughRelaySocket() override {}
    bool EngineSent() override { return false; }
    bool Unwrap(TMediaStream stream, uint8_t* buf, int& n) override;
    void ToPeer(TMediaStream stream, const uint8_t* buf, int n,
                const TMediaEndpoint& dest) override;
    bool FromPeerRtcp(const std::string& host, uint16_t port,
                      const TMediaEndpoint& dest) const override;
    void HoldOldCoder(bool hold) override { hold_.Hold(hold); }
    bool HoldsOldCoder(const uint8_t* buf, int n) override { return hold_.Holds(buf, n); }

private:
    uint32_t Channel(TMediaStream stream) const;
    void OnTurnChannelEvent(uint32_t channel, int32_t code, int32_t value) override;
    void OnTurnSend(uint32_t channel, const uint8_t* data, int32_t count) override;

    RTPCtrlParams params_;
    TUDP2& rtp_;
    TUDP2& rtcp_;
    // The engine's packets all pass the relay socket: held until the fresh coder is heard.
    TOldCoderHold hold_;

    // The relay's IPv4 and port, resolved when the credentials are taken; the channels;
    // the wait for the first channel to open.
    mutable std::mutex mutex_;
    std::string relayHost_;
    uint16_t relayPort_ = 0;
    turn::Credentials credentials_[2];
    std::atomic<uint32_t> rtpChannel_{0}, rtcpChannel_{0};
    bool channelsOpen_ = false;
    jx::TJxEvent closing_{true, false};
    jx::TJxEvent opened_{true, false};
};

}  // namespace morvandel
