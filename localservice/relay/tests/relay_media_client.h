// Test clients of the relay's media port: a loopback UDP socket, a raw
// allocation client speaking the message codec, and a plain direct party.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

#include "turnclient/StunMessage.h"

namespace relaytest {

// A UDP socket on 127.0.0.1, port chosen by the system.
struct Udp {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    uint16_t port = 0;
    Udp() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        socklen_t len = sizeof sa;
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Udp() { ::close(fd); }
    void SendTo(uint16_t to, const uint8_t* d, size_t n) const {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(to);
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        ::sendto(fd, d, n, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    // One datagram within the limit; empty on time-out. from: the sender's port.
    std::vector<uint8_t> Recv(uint16_t& from, int timeoutMs = 20000) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return {};
        uint8_t b[2048];
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ssize_t n = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&sa), &len);
        from = ntohs(sa.sin_port);
        return n > 0 ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>{};
    }
};

constexpr uint32_t kLoopback = 0x7F000001;

inline bool Eventually(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

inline bool UdpPortFree(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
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
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(uint16_t(rtp->port + 1));
            inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
                rtcp = std::make_unique<Udp>();
                ::close(rtcp->fd);
                rtcp->fd = fd;
                rtcp->port = uint16_t(rtp->port + 1);
            } else {
                ::close(fd);
            }
        }
    }
    turn::Endpoint Rtp() const { return {kLoopback, rtp->port}; }
};

}  // namespace relaytest
