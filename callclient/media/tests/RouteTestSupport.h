// What the route tests share: the line's two relay sockets on a loopback address, what they
// read, and a peer's RTP and RTCP sockets on a port pair.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Sockts2.h"
#include "UdpPeer.h"
#include "lines/IRTPCtrl.h"
#include "media/MediaRoute.h"
#include "testsupport/FreePort.h"
#include "testsupport/WaitFor.h"

namespace morvandel::test {

// The relay sockets of a line, bound on ip; every datagram they read goes through the
// route's Unwrap, and what is left is kept.
struct RelaySockets {
    explicit RelaySockets(const std::string& ip) {
        for (TUDP2* s : {&rtp, &rtcp}) {
            s->SetBindLocal(true);
            s->SetLocalAddress(ip);
        }
        rtp.SetOnRead([this](TCoustmSockt2&) { Read(rtp, msRtp); });
        rtcp.SetOnRead([this](TCoustmSockt2&) { Read(rtcp, msRtcp); });
        for (uint32_t p = ombrix::testsupport::FreeEvenUdpPort(ip); p + 1 <= 65535; p += 2) {
            rtp.SetLocalPort(uint16_t(p));
            rtcp.SetLocalPort(uint16_t(p + 1));
            if (rtp.Open() && rtcp.Open()) break;
            rtp.Close();
            rtcp.Close();
        }
    }
    ~RelaySockets() {
        rtp.Close();
        rtcp.Close();
    }

    void Read(TUDP2& sock, TMediaStream stream) {
        uint8_t buf[1500];
        uint16_t port = 0;
        std::string host;
        for (int n; (n = sock.ReceiveFrom(buf, sizeof buf, port, host)) >= 0;) {
            std::lock_guard lock(mutex);
            if (route && !route->Unwrap(stream, buf, n)) continue;
            read[stream].push_back(std::vector<uint8_t>(buf, buf + n));
        }
    }
    // Takes the next datagram left for the line on stream, if one came.
    bool Next(TMediaStream stream, std::vector<uint8_t>& data) {
        std::lock_guard lock(mutex);
        if (read[stream].empty()) return false;
        data = std::move(read[stream].front());
        read[stream].pop_front();
        return true;
    }
    // Waits for it.
    bool WaitNext(TMediaStream stream, std::vector<uint8_t>& data) {
        return ombrix::testsupport::WaitFor([&] { return Next(stream, data); });
    }

    TUDP2 rtp, rtcp;
    std::mutex mutex;
    IMediaRoute* route = nullptr;
    std::deque<std::vector<uint8_t>> read[2];
};

// The route the relay sockets' reads go through while this lives.
struct RouteReads {
    RouteReads(RelaySockets& sockets, IMediaRoute& route) : s(sockets) {
        std::lock_guard lock(s.mutex);
        s.route = &route;
    }
    ~RouteReads() {
        std::lock_guard lock(s.mutex);
        s.route = nullptr;
    }
    RelaySockets& s;
};

// A far party's RTP and RTCP sockets on a port pair of ip.
struct PeerPair {
    explicit PeerPair(const std::string& ip) {
        for (uint32_t p = ombrix::testsupport::FreeEvenUdpPort(ip); p + 1 <= 65535 && !rtcp;
             p += 2) {
            rtp = std::make_unique<UdpPeer>(ip, uint16_t(p));
            auto r = std::make_unique<UdpPeer>(ip, uint16_t(p + 1));
            if (rtp->Ok() && r->Ok()) rtcp = std::move(r);
        }
    }
    TMediaEndpoint Endpoint() const { return {rtp->Address(), rtp->Port()}; }
    TMediaAddress Address() const {
        TMediaAddress a;
        a.SetIpText(rtp->Address());
        a.Port = rtp->Port();
        return a;
    }
    std::unique_ptr<UdpPeer> rtp, rtcp;
};

// A line whose signalling link runs through the relay at host:port.
inline RTPCtrlParams Relayed(const std::string& host, uint16_t port, const std::string& user) {
    RTPCtrlParams params;
    params.Relayed = true;
    params.RelayHost = host;
    params.RelayPort = port;
    params.RelayCredentialPort = port;
    params.RelayUser = user;
    params.RelayPassword = "rpass";
    return params;
}

inline std::vector<uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// An RTP packet as the engine sends it, its marker on a coder's first packet.
inline std::vector<uint8_t> RtpPacket(bool marker, uint16_t seq) {
    std::vector<uint8_t> p = {0x80, 102, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 0, 0, 0, 0, 1};
    if (marker) p[1] |= 0x80;
    return p;
}

}  // namespace morvandel::test
