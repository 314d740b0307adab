/*
 * Carries call media through a TURN relay. Take gets one-time credentials for RTP and for RTCP,
 * resolves the relay host, and points the record's media addresses at the relay. Open creates a
 * channel for each stream, registers this object as the channel's owner in the turnmedia routing,
 * and waits for an open result. ToPeer sends media as channel data, Unwrap strips relay headers
 * from received datagrams, and OnTurnSend puts the library's outgoing datagrams on the RTP or RTCP
 * socket. relayHost_ and relayPort_ are read from library callbacks, so mutex_ guards them.
 */
#include "media/RelayedRoute.h"

#include <chrono>
#include <cstring>

#include "Format.h"
#include "Sockts2.h"
#include "TurnMediaProcs.h"

namespace morvandel {
namespace {

// ChannelData frames carry media; everything else the relay library sends is its own.
bool IsChannelData(const uint8_t* data, int32_t count) {
    // The top two bits 01 mark channel data, so a first byte from 0x40 to 0x7F counts and an empty
    // frame does not.
    return count > 0 && (data[0] & 0xC0) == 0x40;
}

}  // namespace

TRelayedRoute::TRelayedRoute(const RTPCtrlParams& params, jx::TLogMethod log, TUDP2& rtp,
                             TUDP2& rtcp)
    : jx::TJxObject(std::move(log)), params_(params), rtp_(rtp), rtcp_(rtcp) {
    // Joining before any channel opens lets the library's callbacks reach this line; the
    // destructor balances it with Leave.
    turnmedia::Join();
}

TRelayedRoute::~TRelayedRoute() {
    turnmedia::Leave();
}

bool TRelayedRoute::Take(TCallRecord& record) {
    // The second credential request runs only if the first succeeded, and a host with no IPv4
    // address counts as a bad argument. On any failure the record is left untouched.
    int r = turn::GetOneTimeCredentials(params_.RelayHost.c_str(), params_.RelayCredentialPort,
                                        params_.RelayUser.c_str(), params_.RelayPassword.c_str(),
                                        credentials_[0], 2);
    if (r == turn::kOk)
        r = turn::GetOneTimeCredentials(params_.RelayHost.c_str(), params_.RelayCredentialPort,
                                        params_.RelayUser.c_str(), params_.RelayPassword.c_str(),
                                        credentials_[1], 2);
    const std::string ip = r == turn::kOk ? HostIPv4(params_.RelayHost) : std::string();
    if (r == turn::kOk && ip.empty()) r = turn::kBadArgument;
    if (r != turn::kOk) {
        Log(jx::LOG_WARN, Fmt("GetOneTimeCredentials FAIL, ERROR ID %d", r));
        return false;
    }
    Log(jx::LOG_DEBUG, "GetOneTimeCredentials SUCC");
    TMediaAddress relay;
    relay.SetIpText(ip);
    relay.Port = params_.RelayPort;
    // The peer is reached only through the relay, so both the local and the remote media address
    // become the relay.
    record.RTPpathState = RTP_PATH_RELAYED;
    record.LocalMediaAddress = relay;
    record.RemoteMediaAddress = relay;
    std::lock_guard lock(mutex_);
    relayHost_ = ip;
    relayPort_ = params_.RelayPort;
    return true;
}

TMediaEndpoint TRelayedRoute::Open(const TCallRecord& record) {
    // Channels open once until Close; later calls just return the stored endpoint. Resetting
    // closing_ discards an earlier Abort, so it cannot cut this wait short.
    if (!channelsOpen_) {
        closing_.Reset();
        opened_.Reset();
        const std::string peer = record.RemoteMediaAddress.IpText();
        const uint16_t port = record.RemoteMediaAddress.Port;
        // If CreateChannel fails, that stream's channel stays zero, so ToPeer drops its media and
        // Unwrap passes it through unchanged. The owner is attached before OpenChannel so the open
        // result reaches this object.
        auto open = [&](std::atomic<uint32_t>& channel, uint16_t peerPort,
                        const turn::Credentials& creds, const char* what) {
            uint32_t handle = 0;
            if (turn::CreateChannel(handle, turn::kDatagramChannel) != turn::kOk) return;
            turnmedia::Attach(handle, this);
            channel = handle;
            Log(jx::LOG_DEBUG, Fmt("Open %s Channel %s:%d", what, peer.c_str(), int(peerPort)));
            turn::OpenChannel(handle, peer.c_str(), peerPort, creds);
        };
        open(rtpChannel_, port, credentials_[0], "RTP");
        // RTCP goes to the peer's port plus one; for example, 40000 gives 40001.
        open(rtcpChannel_, uint16_t(port + 1), credentials_[1], "RTCP");
        // The first successful open result, an Abort or Close, or 3 s ends the wait. channelsOpen_
        // is set in every case, so a timeout is not retried.
        jx::WaitForEvents({&opened_, &closing_}, std::chrono::milliseconds(3000));
        channelsOpen_ = true;
    }
    std::lock_guard lock(mutex_);
    return {relayHost_, relayPort_};
}

void TRelayedRoute::Abort() {
    closing_.Set();
}

void TRelayedRoute::Close() {
    // Setting closing_ first releases an Open that is still waiting.
    closing_.Set();
    if (channelsOpen_) {
        auto close = [&](std::atomic<uint32_t>& channel, const char* text) {
            const uint32_t handle = channel;
            Log(jx::LOG_DEBUG, text);
            if (!handle) return;
            // Still known as ours here: the allocation is given back through our socket.
            turn::CloseChannel(handle);
            turn::DestroyChannel(handle);
            turnmedia::Detach(handle);
            // Once cleared, Channel returns zero, so ToPeer drops and Unwrap passes data through.
            channel = 0;
        };
        close(rtpChannel_, "Close RTP Channel.");
        close(rtcpChannel_, "Close RTCP Channel.");
    }
    channelsOpen_ = false;
}

uint32_t TRelayedRoute::Channel(TMediaStream stream) const {
    return stream == msRtcp ? rtcpChannel_.load() : rtpChannel_.load();
}

// Returns true when buf holds media to pass on and false when the datagram was relay traffic only.
// With no channel, a failed check or no header, buf is left as it is. Otherwise the header is
// removed in place: with n=176 and offset 4, the 172 payload bytes move to buf[0].
bool TRelayedRoute::Unwrap(TMediaStream stream, uint8_t* buf, int& n) {
    const uint32_t channel = Channel(stream);
    int offset = 0;
    if (!channel || turn::CheckTurnMessage(channel, buf, n, offset) != turn::kOk || offset <= 0)
        return true;
    if (offset >= n) {
        Log(jx::LOG_INFO, "Received TURN data.");
        return false;
    }
    std::memmove(buf, buf + offset, size_t(n - offset));
    n -= offset;
    return true;
}

void TRelayedRoute::ToPeer(TMediaStream stream, const uint8_t* buf, int n, const TMediaEndpoint&) {
    if (const uint32_t channel = Channel(stream)) turn::SendChannelData(channel, buf, n);
}

bool TRelayedRoute::FromPeerRtcp(const std::string& host, uint16_t port,
                                 const TMediaEndpoint&) const {
    std::lock_guard lock(mutex_);
    // RTCP counts as from the peer only if it comes from the relay address stored by Take.
    return host == relayHost_ && port == relayPort_;
}

void TRelayedRoute::OnTurnChannelEvent(uint32_t, int32_t code, int32_t value) {
    // Only a successful open result (value 0) sets opened_; every other event is just logged.
    if (code == turn::kEventOpenResult && value == 0) {
        Log(jx::LOG_DEBUG, "Turn Channel opened.");
        opened_.Set();
    }
    Log(jx::LOG_DEBUG, "Get Event TurnChannelEventProc.");
}

void TRelayedRoute::OnTurnSend(uint32_t channel, const uint8_t* data, int32_t count) {
    std::string host;
    uint16_t port;
    {
        std::lock_guard lock(mutex_);
        host = relayHost_;
        port = relayPort_;
    }
    // Sends for unknown channels, or before Take has set a port, are dropped.
    TUDP2* sock = channel == rtpChannel_ ? &rtp_ : channel == rtcpChannel_ ? &rtcp_ : nullptr;
    if (!sock || port == 0) return;
    sock->SendTo(data, count, port, host);
    // Media goes this way too, wrapped; a line per datagram would flood the log.
    if (!IsChannelData(data, count)) Log(jx::LOG_INFO, "Get Event TurnReqDataSendProc.");
}

}  // namespace morvandel
