// A listening, playing channel fed RTP datagrams directly, its playout pulled by hand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "AudioAnalysis.h"
#include "AudioCheck.h"
#include "ChannelTestSupport.h"
#include "testsupport/FreePort.h"
#include "testsupport/Loopback.h"

namespace voiceengine {
namespace {

// RTP takes the port, RTCP the next one: both must be free.
int freePort(const char* ip) {
    return ombrix::testsupport::FreeEvenUdpPort(ip);
}

std::vector<uint8_t> pcmuPacket(uint16_t sequence, uint32_t timestamp) {
    return test::pcmuPacket(0x1234, sequence, timestamp);
}

// A channel that listens on a free port of ip and plays out.
::testing::AssertionResult listenAndPlay(Channel& ch, const char* ip) {
    if (ch.setRecPort(freePort(ip), 0, ip) != 0) return ::testing::AssertionFailure() << "port";
    if (ch.startListen() != 0) return ::testing::AssertionFailure() << "listen";
    if (ch.startPlayout() != 0) return ::testing::AssertionFailure() << "playout";
    return ::testing::AssertionSuccess();
}

sockaddr_in source(const char* ip, uint16_t port) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(port);
    inet_pton(AF_INET, ip, &from.sin_addr);
    return from;
}

TEST(ChannelReceive, PacketThatCameSecondButStartsTheStreamIsHeardWithTheRest) {
    const char* ip = "127.0.0.1";
    Channel ch(0);
    ASSERT_TRUE(listenAndPlay(ch, ip));
    const sockaddr_in from = source(ip, 40000);
    // The second packet first, then the first: the stream's clock goes back once.
    const uint32_t base = 0xFFFFFF00u;  // and wraps on the way
    for (int n : {1, 0, 2, 3, 4, 5, 6, 7, 8, 9}) {
        auto packet = pcmuPacket(uint16_t(100 + n), base + uint32_t(n) * 160);
        ch.handleDatagram(packet, from, false);
    }
    const auto heard = test::playOut(ch, 18);
    // Ten 20 ms packets of a steady level: all of it heard, after the resampler's first samples.
    for (size_t i = 64; i < heard.size(); ++i) ASSERT_GT(std::abs(heard[i]), 4000) << i;
    ch.stopListen();
}

TEST(ChannelReceive, ADecoderThatJoinsWhereTheSendCodecWasSetAgainHearsAHeldToneCleanAtOnce) {
    // A caller's coder runs on a held tone while the callee rings; nothing reaches the callee.
    // At the answer the caller sets its codec again: the callee's decoder starts on the first
    // packet after that. Joined anywhere else, a wideband decoder smears a held sound for a
    // quarter of a second (about -6 dB left over beside the tone at first, -30 dB after 200 ms).
    const char* ip = "127.0.0.1";
    ombrix::testsupport::UdpSocket wire(ip);
    ASSERT_TRUE(wire.Ok());
    Channel caller(0);
    const GS_CodecInst wide = findCodec(103)->inst;
    ASSERT_EQ(caller.setSendPort(wire.Port(), 0), 0);
    ASSERT_EQ(caller.setSendIp(ip), 0);
    ASSERT_EQ(caller.setSendCodec(wide), 0);
    ASSERT_EQ(caller.startSend(), 0);
    const auto tone = voicetest::toneSignal(kEngineRate, 2.0, 1000, 0, 2.0, 16384);
    size_t at = 0;
    auto speak = [&](int ms) {
        for (int i = 0; i < ms / 10; ++i, at += kAudioFrame)
            caller.onCaptured(std::span(tone).subspan(at, kAudioFrame), true);
    };
    auto sent = [&] {
        std::vector<std::vector<uint8_t>> packets;
        ombrix::testsupport::UdpSocket::Datagram d;
        while (wire.Receive(d, 200)) packets.push_back(d.data);
        return packets;
    };
    speak(690);
    EXPECT_EQ(sent().size(), 23u);
    ASSERT_EQ(caller.setSendCodec(wide), 0);
    speak(400);
    const auto answered = sent();
    ASSERT_GE(answered.size(), 12u);

    Channel callee(1);
    ASSERT_TRUE(listenAndPlay(callee, ip));
    const sockaddr_in from = source(ip, wire.Port());
    for (auto packet : answered) callee.handleDatagram(packet, from, false);
    const auto heard = test::playOut(callee, 36);
    // The coder's first 20 ms aside, the tone is as clean as the coder keeps it.
    const size_t block = kEngineRate / 20;
    for (size_t b = kEngineRate / 50; b + block <= heard.size(); b += block) {
        const auto piece = std::span(heard).subspan(b, block);
        EXPECT_GT(voicetest::energy(piece), 1e7) << "at " << b;
        EXPECT_LT(voicetest::ToneResidualDb(piece, kEngineRate, 1000), -35) << "at " << b;
    }
    callee.stopListen();
}

TEST(ChannelReceive, FirstPacketThatWaitedForALaterPlayoutIsNotKeptAsDelay) {
    // A playout runs, the first packet comes just after it, the second 30 ms later, both
    // before the next playout: the first one waited a packet's time for nothing, so the
    // stream starts with the second. With no playout before them, the packets waited for
    // none: the stream starts with the first, however long they took to come.
    const char* ip = "127.0.0.1";
    const sockaddr_in from = source(ip, 40000);
    for (const bool playoutBefore : {true, false}) {
        Channel ch(0);
        ASSERT_TRUE(listenAndPlay(ch, ip));
        if (playoutBefore) test::playOut(ch, 1);
        auto first = test::pcmuPacket(0x1234, 100, 0, 8000);
        auto second = test::pcmuPacket(0x1234, 101, 160, -8000);
        ch.handleDatagram(first, from, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ch.handleDatagram(second, from, false);
        const auto heard = test::playOut(ch, 4);
        // Past the resampler's first samples, the level says which packet is heard.
        if (playoutBefore) {
            EXPECT_LT(heard[160], -4000) << "the first packet was played";
        } else {
            EXPECT_GT(heard[160], 4000);
            EXPECT_LT(heard[3 * 160], -4000);
        }
        ch.stopListen();
    }
}

TEST(ChannelReceive, BatchReadsGiveEachDatagramItsLengthAndSenderReadAfterRead) {
    // The batch is set up once and read into again and again: nothing of one read may leak
    // into the next.
    in_addr loopback{};
    inet_pton(AF_INET, "127.0.0.1", &loopback);
    UdpSocket receiver, senders[2];
    ASSERT_TRUE(receiver.bind(loopback, 0));
    sockaddr_in to{}, own[2]{};
    socklen_t len = sizeof(to);
    getsockname(receiver.fd(), reinterpret_cast<sockaddr*>(&to), &len);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(senders[i].bind(loopback, 0));
        len = sizeof(own[i]);
        getsockname(senders[i].fd(), reinterpret_cast<sockaddr*>(&own[i]), &len);
    }
    auto batch = std::make_unique_for_overwrite<DatagramBatch>();
    for (const int count : {3, 20, 1, 0}) {
        for (int i = 0; i < count; ++i) {
            const std::vector<uint8_t> data(size_t(10 + i), uint8_t(i));
            ASSERT_TRUE(senders[i % 2].sendTo(to, data));
        }
        usleep(20000);
        int got = 0;
        for (int n; (n = receiver.receiveBatch(*batch)) > 0; got += n) {
            for (int i = 0; i < n; ++i) {
                const int k = got + i;
                ASSERT_EQ(batch->headers[size_t(i)].msg_len, unsigned(10 + k)) << count;
                EXPECT_EQ(batch->data[size_t(i)][0], uint8_t(k));
                EXPECT_TRUE(sameEndpoint(batch->from[size_t(i)], own[k % 2])) << count << " " << k;
            }
        }
        EXPECT_EQ(got, count);
    }
}

}  // namespace
}  // namespace voiceengine
