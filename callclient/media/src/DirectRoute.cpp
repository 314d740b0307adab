/*
 * Sends a call's media straight to the peer instead of through the relay socket. RouteEngine hands
 * the engine the RTP socket's handle and the peer's address, and LeaveDirect takes them back and
 * releases the old-coder hold. direct_ records whether the engine holds the socket, handedTo_ lets
 * an unchanged hand-over be skipped, and sentBaseline_ lets EngineSent tell whether the engine has
 * sent since. open_, set by Open and cleared by Close, must be true for any hand-over.
 */
#include "media/DirectRoute.h"

namespace morvandel {

TDirectRoute::TDirectRoute(TGIPSVoiceEngine& engine, TUDP2& rtp, TUDP2& rtcp)
    : engine_(engine), rtp_(rtp), rtcp_(rtcp) {}

TMediaEndpoint TDirectRoute::Open(const TCallRecord& record) {
    std::lock_guard lock(mutex_);
    open_ = true;
    return {record.RemoteMediaAddress.IpText(), record.RemoteMediaAddress.Port};
}

void TDirectRoute::Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    LeaveDirect(true);
}

void TDirectRoute::RouteEngine(bool mayCarry, const TMediaEndpoint& dest) {
    // Direct sending needs all three: engine imports that can carry media, a known peer port, and
    // the caller's consent.
    const bool want = engine_.CarriesMedia() && dest.port != 0 && mayCarry;
    std::lock_guard lock(mutex_);
    if (want && direct_ && dest == handedTo_) return;
    const int fd = open_ && want ? rtp_.Handle() : -1;
    if (fd < 0) {
        LeaveDirect(true);
        return;
    }
    const int before = engine_.SentPackets();
    if (!engine_.SetSendSocket(fd, dest.host, dest.port)) {
        LeaveDirect(false);  // the engine sends to the relay socket again
        return;
    }
    // The baseline is taken only on the first hand-over, so moving to a new address keeps counting
    // from the original hand-over.
    if (!direct_) sentBaseline_ = before;
    direct_ = true;
    handedTo_ = dest;
}

void TDirectRoute::RouteThroughRelaySocket() {
    std::lock_guard lock(mutex_);
    LeaveDirect(true);
}

void TDirectRoute::LeaveDirect(bool takeBack) {
    if (!direct_) return;
    if (takeBack) engine_.SetSendSocket(-1, {}, 0);
    direct_ = false;
    // The hold waits for a marked packet that went straight to the peer: what the engine
    // sends through the relay socket from now on is its current coder's.
    hold_.Hold(false);
}

bool TDirectRoute::EngineSent() {
    std::lock_guard lock(mutex_);
    if (!direct_) return false;
    const int sent = engine_.SentPackets();
    // A count of -1 means the engine lacks the imports, and it never counts as sent.
    return sent >= 0 && sent != sentBaseline_;
}

bool TDirectRoute::EngineDirect() {
    std::lock_guard lock(mutex_);
    return direct_;
}

void TDirectRoute::ToPeer(TMediaStream stream, const uint8_t* buf, int n,
                          const TMediaEndpoint& dest) {
    if (dest.port == 0) return;
    // RTCP goes to the port after the RTP one: for RTP at 5000, RTCP is sent to 5001.
    if (stream == msRtcp)
        rtcp_.SendTo(buf, n, uint16_t(dest.port + 1), dest.host);
    else if (dest.numeric)
        rtp_.SendTo(buf, n, TIPv4Endpoint{dest.ip, dest.port});
    else
        rtp_.SendTo(buf, n, dest.port, dest.host);
}

bool TDirectRoute::FromPeerRtcp(const std::string& host, uint16_t port,
                                const TMediaEndpoint& dest) const {
    // An RTCP datagram is the peer's only if it comes from the peer host at the RTP port plus one.
    return host == dest.host && port == uint16_t(dest.port + 1);
}

}  // namespace morvandel
