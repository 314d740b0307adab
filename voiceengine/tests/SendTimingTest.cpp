// The send path's RTP timestamps: each packet is stamped with the clock of its first sample,
// whatever the packet size against the 20 ms capture frames.
#include <gtest/gtest.h>

#include <vector>

#include "ChannelTestSupport.h"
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
        test::LoopbackSink sink;
        ASSERT_NE(sink.Port(), 0);

        Channel ch(0);
        GS_CodecInst codec = findCodec(c.payloadType)->inst;
        codec.pacsize = c.packetSamples;
        ASSERT_EQ(ch.setSendCodec(codec), 0);
        ASSERT_EQ(ch.setSendPort(sink.Port(), 0), 0);
        ASSERT_EQ(ch.setSendIp("127.0.0.1"), 0);
        ASSERT_EQ(ch.startSend(), 0);
        std::vector<int16_t> frame(kEngineFrame, 1000);
        for (int i = 0; i < 30; ++i) ch.onCaptured(frame, true);

        std::vector<uint32_t> stamps;
        for (auto buf = sink.Next(200); !buf.empty(); buf = sink.Next(200)) {
            auto packet = rtp::parse(std::span(buf.data(), buf.size()));
            ASSERT_TRUE(packet);
            stamps.push_back(packet->header.timestamp);
        }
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
        test::LoopbackSink sink;
        ASSERT_NE(sink.Port(), 0);

        Channel ch(0);
        GS_CodecInst codec = findCodec(c.payloadType)->inst;
        codec.pacsize = codec.plfreq * c.packetMs / 1000;
        ASSERT_EQ(ch.setSendCodec(codec), 0);
        ASSERT_EQ(ch.setSendPort(sink.Port(), 0), 0);
        ASSERT_EQ(ch.setSendIp("127.0.0.1"), 0);
        ASSERT_EQ(ch.startSend(), 0);
        std::vector<int16_t> frame(kAudioFrame, 1000);
        int received = 0;
        for (int i = 1; i <= 30; ++i) {
            ch.onCaptured(frame, true);
            while (!sink.Next(0).empty()) ++received;
            EXPECT_EQ(received, i * 10 / c.packetMs) << "after frame " << i;
        }
    }
}

}  // namespace
}  // namespace voiceengine
