// Test clients of the relay's media port: a loopback UDP socket, a raw
// allocation client speaking the message codec, and a plain direct party.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/Loopback.h"
#include "testsupport/WaitFor.h"
#include "turnclient/StunMessage.h"

namespace relaytest {

// A UDP socket on 127.0.0.1, port chosen by the system unless given.
struct Udp {
    explicit Udp(uint16_t at = 0) : socket("127.0.0.1", at), port(socket.Port()) {}
    bool Ok() const { return socket.Ok(); }
    void SendTo(uint16_t to, const uint8_t* d, size_t n) { socket.SendTo("127.0.0.1", to, {d, n}); }
    // One datagram within the limit; empty on time-out. from: the sender's port.
    std::vector<uint8_t> Recv(uint16_t& from, int timeoutMs = 20000) {
        auto d = socket.Receive(timeoutMs);
        if (!d) return {};
        from = d->port;
        return std::move(d->data);
    }

    ombrix::testsupport::UdpSocket socket;
    const uint16_t port;
};

constexpr uint32_t kLoopback = 0x7F000001;

inline bool UdpPortFree(uint16_t port) {
    return ombrix::testsupport::UdpSocket("127.0.0.1", port).Ok();
}

// A relay media client speaking raw messages from its own UDP socket (one
// allocation per socket, as the call client's RTP and RTCP sockets have).
class TurnUdp {
public:
    explicit TurnUdp(uint16_t relayPort, std::string user = "relayuser",
                     std::string password = "relaypw")
        : relayPort_(relayPort), user_(std::move(user)), password_(std::move(password)) {}

    // The answer to one request; nullopt on time-out.
    std::optional<turn::Message> Request(turn::Message req) {
        req.cls = turn::MsgClass::Request;
        req.txid = turn::NewTransactionId();
        req.AddString(turn::kAttrUsername, user_);
        const auto bytes = turn::Encode(req, password_);
        sock_.SendTo(relayPort_, bytes.data(), bytes.size());
        for (;;) {
            uint16_t from = 0;
            auto d = sock_.Recv(from);
            if (d.empty()) return std::nullopt;
            turn::Message resp;
            size_t frame = 0;
            if (turn::PeekFrame(d.data(), d.size(), frame, false) != turn::FrameKind::Stun ||
                !turn::Decode(d.data(), frame, resp) || resp.txid != req.txid)
                continue;  // stray media
            EXPECT_TRUE(turn::CheckIntegrity(d.data(), frame, password_));
            return resp;
        }
    }
    // 0 on success, else the error code (-1: no answer).
    int Allocate() {
        turn::Message m;
        m.method = turn::kAllocate;
        const uint8_t udp[4] = {turn::kTransportUdp, 0, 0, 0};
        m.AddBytes(turn::kAttrRequestedTransport, udp, 4);
        m.AddU32(turn::kAttrLifetime, 600);
        return Result(Request(m));
    }
    int Bind(turn::Endpoint peer, uint16_t channel = 0x4000) {
        turn::Message m;
        m.method = turn::kChannelBind;
        m.AddU32(turn::kAttrChannelNumber, uint32_t(channel) << 16);
        m.AddXorAddress(turn::kAttrXorPeerAddress, peer);
        return Result(Request(m));
    }
    int Refresh(uint32_t lifetime) {
        turn::Message m;
        m.method = turn::kRefresh;
        m.AddU32(turn::kAttrLifetime, lifetime);
        return Result(Request(m));
    }
    void Send(const std::string& payload, uint16_t channel = 0x4000) {
        auto f = turn::EncodeChannelData(channel, reinterpret_cast<const uint8_t*>(payload.data()),
                                         payload.size(), false);
        sock_.SendTo(relayPort_, f.data(), f.size());
    }
    // The payload of the next ChannelData frame; empty on time-out.
    std::string Receive() {
        for (;;) {
            uint16_t from = 0;
            auto d = sock_.Recv(from);
            if (d.empty()) return {};
            size_t frame = 0;
            if (turn::PeekFrame(d.data(), d.size(), frame, false) != turn::FrameKind::ChannelData)
                continue;
            return std::string(d.begin() + 4, d.begin() + long(frame));
        }
    }

private:
    static int Result(const std::optional<turn::Message>& r) {
        if (!r) return -1;
        return r->cls == turn::MsgClass::Success ? 0 : r->ErrorCode();
    }
    Udp sock_;
    uint16_t relayPort_;
    std::string user_, password_;
};

// Two plain UDP sockets on neighbouring ports: a direct party's RTP and RTCP.
struct DirectParty {
    std::unique_ptr<Udp> rtp, rtcp;
    DirectParty() {
        for (int i = 0; i < 50 && !rtcp; ++i) {
            rtp = std::make_unique<Udp>();
            if (rtp->port == 65535) continue;
            auto next = std::make_unique<Udp>(uint16_t(rtp->port + 1));
            if (next->Ok()) rtcp = std::move(next);
        }
    }
    turn::Endpoint Rtp() const { return {kLoopback, rtp->port}; }
};

}  // namespace relaytest
