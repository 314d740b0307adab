// Packets, playout and a packet sink for tests that drive one Channel directly.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "Channel.h"
#include "G711.h"
#include "Rtp.h"

namespace voiceengine::test {

// One 20 ms PCMU packet of a steady level.
inline std::vector<uint8_t> pcmuPacket(uint32_t ssrc, uint16_t sequence, uint32_t timestamp,
                                       int16_t level = 8000) {
    rtp::Header h;
    h.payloadType = 0;
    h.sequence = sequence;
    h.timestamp = timestamp;
    h.ssrc = ssrc;
    const std::vector<uint8_t> payload(160, g711::linearToUlaw(level));
    std::vector<uint8_t> out;
    rtp::build(h, payload, out);
    return out;
}

// Pulls `frames` playout frames from the channel, one after the other.
inline std::vector<int16_t> playOut(Channel& ch, int frames) {
    std::vector<int16_t> heard;
    for (int i = 0; i < frames; ++i) {
        std::vector<int16_t> frame(kPlayoutFrame, 0);
        ch.mixPlayout(frame);
        heard.insert(heard.end(), frame.begin(), frame.end());
    }
    return heard;
}

// A UDP socket on a loopback port that takes what a channel sends.
class LoopbackSink {
public:
    LoopbackSink() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~LoopbackSink() { close(fd_); }
    LoopbackSink(const LoopbackSink&) = delete;
    LoopbackSink& operator=(const LoopbackSink&) = delete;

    // 0 when the socket could not be bound.
    int Port() const { return port_; }
    // The next datagram, waiting up to waitMs for it; empty when none came.
    std::vector<uint8_t> Next(int waitMs) {
        std::vector<uint8_t> buf(2048);
        pollfd p{fd_, POLLIN, 0};
        const ssize_t n = poll(&p, 1, waitMs) > 0 ? recv(fd_, buf.data(), buf.size(), 0) : -1;
        buf.resize(n > 0 ? size_t(n) : 0);
        return buf;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace voiceengine::test
