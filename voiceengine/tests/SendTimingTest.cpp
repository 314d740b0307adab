// The send path's RTP timestamps: each packet is stamped with the clock of its first sample,
// whatever the packet size against the 20 ms capture frames.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "Channel.h"
#include "Rtp.h"

namespace voiceengine {
namespace {

TEST(SendTiming, PacketsAreStampedWithTheirFirstSampleAtEveryPacketSize) {
    struct Case {
        int payloadType;
        int packetSamples;  // at the codec's sampling rate
        int wireClock;      // RTP timestamp clock
    };
    for (const Case& c : {Case{0, 160, 8000}, Case{0, 240, 8000}, Case{18, 400, 8000},
                          Case{102, 240, 48000}, Case{103, 480, 48000}, Case{103, 160, 48000}}) {
        SCOPED_TRACE(testing::Message() << "pt " << c.payloadType << " size " << c.packetSamples);
        const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        socklen_t len = sizeof(a);
        getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);

        Channel ch(0);
        GS_CodecInst codec = findCodec(c.payloadType)->inst;
        codec.pacsize = c.packetSamples;
        ASSERT_EQ(ch.setSendCodec(codec), 0);
        ASSERT_EQ(ch.setSendPort(ntohs(a.sin_port), 0), 0);
        ASSERT_EQ(ch.setSendIp("127.0.0.1"), 0);
        ASSERT_EQ(ch.startSend(), 0);
        std::vector<int16_t> frame(kEngineFrame, 1000);
        for (int i = 0; i < 30; ++i) ch.onCaptured(frame, true);

        std::vector<uint32_t> stamps;
        std::vector<uint8_t> buf(2048);
        pollfd p{sink, POLLIN, 0};
        while (poll(&p, 1, 200) > 0) {
            const ssize_t n = recv(sink, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            auto packet = rtp::parse(std::span(buf.data(), size_t(n)));
            ASSERT_TRUE(packet);
            stamps.push_back(packet->header.timestamp);
        }
        close(sink);
        // 30 frames of 20 ms; Opus counts 48 kHz on the wire whatever its sampling rate.
        const int rate = codec.plfreq;
        const uint32_t wireStep = uint32_t(c.packetSamples * c.wireClock / rate);
        ASSERT_EQ(stamps.size(), size_t(30 * rate / 50 / c.packetSamples));
        for (size_t i = 1; i < stamps.size(); ++i)
            EXPECT_EQ(stamps[i] - stamps[i - 1], wireStep) << i;
    }
}

TEST(SendTiming, EachPacketLeavesWithTheCaptureFrameThatCompletesIt) {
    // The engine captures 10 ms frames: a 30 or 50 ms packet must leave on the frame that
    // brings its last sample, not on a later 20 ms tick.
    struct Case {
        int payloadType;
        int packetMs;
    };
    for (const Case& c : {Case{0, 20}, Case{102, 30}, Case{103, 30}, Case{18, 50}, Case{8, 10}}) {
        SCOPED_TRACE(testing::Message() << "pt " << c.payloadType << " " << c.packetMs << " ms");
        const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        socklen_t len = sizeof(a);
        getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);

        Channel ch(0);
        GS_CodecInst codec = findCodec(c.payloadType)->inst;
        codec.pacsize = codec.plfreq * c.packetMs / 1000;
        ASSERT_EQ(ch.setSendCodec(codec), 0);
        ASSERT_EQ(ch.setSendPort(ntohs(a.sin_port), 0), 0);
        ASSERT_EQ(ch.setSendIp("127.0.0.1"), 0);
        ASSERT_EQ(ch.startSend(), 0);
        std::vector<int16_t> frame(kAudioFrame, 1000);
        std::vector<uint8_t> buf(2048);
        int received = 0;
        for (int i = 1; i <= 30; ++i) {
            ch.onCaptured(frame, true);
            pollfd p{sink, POLLIN, 0};
            while (poll(&p, 1, 0) > 0 && recv(sink, buf.data(), buf.size(), 0) > 0) ++received;
            EXPECT_EQ(received, i * 10 / c.packetMs) << "after frame " << i;
        }
        close(sink);
    }
}

}  // namespace
}  // namespace voiceengine
