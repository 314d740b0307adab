#include "Srtp.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ChannelTestSupport.h"
#include "Engine.h"
#include "Rtp.h"

using namespace voiceengine;

namespace {

std::array<uint8_t, kSrtpKeyLength> key(uint8_t seed) {
    std::array<uint8_t, kSrtpKeyLength> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed + i * 7);
    return k;
}

std::vector<uint8_t> rtpPacket(uint16_t seq) {
    std::vector<uint8_t> p;
    rtp::build({false, 0, seq, seq * 160u, 0xCAFE}, std::vector<uint8_t>(160, 0x42), p);
    return p;
}

struct SrtpLibrary {
    SrtpLibrary() { EXPECT_TRUE(SrtpSession::initLibrary()); }
};

}  // namespace

TEST(Srtp, RightKeyRestoresPacketsWrongKeyOrTamperingIsRefused) {
    SrtpLibrary lib;
    SrtpSession tx(SrtpSession::Direction::Outbound, key(1));
    SrtpSession rxGood(SrtpSession::Direction::Inbound, key(1));
    SrtpSession rxBad(SrtpSession::Direction::Inbound, key(2));
    ASSERT_TRUE(tx.ok() && rxGood.ok() && rxBad.ok());
    for (uint16_t seq = 1; seq < 5; ++seq) {
        const auto plain = rtpPacket(seq);
        auto wire = plain;
        ASSERT_TRUE(tx.protectRtp(wire));
        EXPECT_EQ(wire.size(), plain.size() + 10);  // 80-bit tag
        EXPECT_NE(std::vector<uint8_t>(wire.begin() + 12, wire.begin() + 172),
                  std::vector<uint8_t>(plain.begin() + 12, plain.end()));
        auto wrong = wire;
        EXPECT_FALSE(rxBad.unprotectRtp(wrong));
        auto tampered = wire;
        tampered[20] ^= 1;
        EXPECT_FALSE(rxGood.unprotectRtp(tampered));
        auto good = wire;
        ASSERT_TRUE(rxGood.unprotectRtp(good));
        EXPECT_EQ(good, plain);
        auto replay = wire;
        EXPECT_FALSE(rxGood.unprotectRtp(replay));
    }
}

TEST(Srtp, RtcpIsProtectedToo) {
    SrtpLibrary lib;
    SrtpSession tx(SrtpSession::Direction::Outbound, key(9));
    SrtpSession rx(SrtpSession::Direction::Inbound, key(9));
    SrtpSession rxBad(SrtpSession::Direction::Inbound, key(10));
    rtp::RtcpReport r;
    r.ssrc = 0xCAFE;
    r.cname = "peer";
    const auto plain = rtp::buildRtcp(r);
    auto wire = plain;
    ASSERT_TRUE(tx.protectRtcp(wire));
    auto bad = wire;
    EXPECT_FALSE(rxBad.unprotectRtcp(bad));
    ASSERT_TRUE(rx.unprotectRtcp(wire));
    EXPECT_EQ(wire, plain);
    std::vector<uint8_t> junk(5, 0x80);
    EXPECT_FALSE(rx.unprotectRtcp(junk));
    EXPECT_FALSE(rx.unprotectRtp(junk));
}

TEST(Srtp, LibrarySetUpRunsOncePerProcessWhoeverAsksFirst) {
    // Engine starts (each login starts one), threads that ask at the same moment, and
    // sessions: the crypto back end's set-up and self-tests run once.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Engine::instance().init(), 0);
        ASSERT_EQ(Engine::instance().terminate(), 0);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([] {
            SrtpSession::startLibrary();
            EXPECT_TRUE(SrtpSession::initLibrary());
        });
    for (auto& t : threads) t.join();
    SrtpSession tx(SrtpSession::Direction::Outbound, key(3));
    SrtpSession rx(SrtpSession::Direction::Inbound, key(3));
    EXPECT_TRUE(tx.ok() && rx.ok());
    EXPECT_EQ(SrtpSession::librarySetUps(), 1);
}

TEST(Srtp, SessionWaitsForTheLibraryByItself) {
    // No explicit set-up first: the session's keys still work.
    SrtpSession tx(SrtpSession::Direction::Outbound, key(4));
    SrtpSession rx(SrtpSession::Direction::Inbound, key(4));
    ASSERT_TRUE(tx.ok() && rx.ok());
    auto wire = rtpPacket(1);
    ASSERT_TRUE(tx.protectRtp(wire));
    EXPECT_TRUE(rx.unprotectRtp(wire));
}

TEST(Srtp, ANewStreamLeavesTenMinutesOfHeldBackRingingBeforeItsSequenceWraps) {
    // A callee's SRTP takes the rollover count as zero from the first packet it gets, and a
    // ringing caller's packets are held back from it until the call is answered: had the
    // caller's sequence wrapped in the meantime, the callee would decode nothing of the call.
    // Each new channel draws its first sequence number anew, so many are looked at.
    constexpr int kHeldBack = 30000;  // ten minutes of 20 ms packets
    const std::vector<int16_t> frame(kEngineFrame, 1000);
    for (int call = 0; call < 64; ++call) {
        SCOPED_TRACE(call);
        test::LoopbackSink callee;
        Channel caller(0);
        ASSERT_EQ(caller.setSendCodec(findCodec(0)->inst), 0);
        ASSERT_EQ(caller.setSendIp("127.0.0.1"), 0);
        ASSERT_EQ(caller.setSendPort(callee.Port(), 0), 0);
        ASSERT_EQ(caller.enableSrtp(true, key(5)), 0);
        ASSERT_EQ(caller.startSend(), 0);
        caller.onCaptured(frame, true);
        const auto first = callee.Next(5000);
        const auto packet = rtp::parse(std::span(first.data(), first.size()));
        ASSERT_TRUE(packet);
        EXPECT_LE(packet->header.sequence + kHeldBack, 0xFFFF);
    }
}

TEST(Srtp, EachCallOnAReusedChannelStartsWhereTheCalleesNewReceiverDecodes) {
    // A line keeps its channel from call to call, and each call has new SRTP sessions. The
    // channel here stands at the top of the sequence, as after a long time of calls: a stream
    // that went on from there would wrap while the caller rings, held back from the callee,
    // whose new receiver then takes the rollover count as zero and decodes nothing.
    ::setenv("GIPSSHELL_TEST_SEQUENCE", "65530", 1);
    Channel caller(0);
    ::unsetenv("GIPSSHELL_TEST_SEQUENCE");
    ASSERT_EQ(caller.setSendCodec(findCodec(0)->inst), 0);
    ASSERT_EQ(caller.setSendIp("127.0.0.1"), 0);
    const std::vector<int16_t> frame(kEngineFrame, 1000);
    std::vector<uint32_t> sources;
    for (int call = 0; call < 4; ++call) {
        SCOPED_TRACE(call);
        test::LoopbackSink heldBack, callee;
        const auto callKey = key(uint8_t(20 + call));
        ASSERT_EQ(caller.setSendPort(heldBack.Port(), 0), 0);
        ASSERT_EQ(caller.enableSrtp(true, callKey), 0);
        ASSERT_EQ(caller.startSend(), 0);
        for (int i = 0; i < 40; ++i) caller.onCaptured(frame, true);  // 0.8 s of ringing

        ASSERT_EQ(caller.setSendPort(callee.Port(), 0), 0);
        caller.onCaptured(frame, true);
        auto first = callee.Next(5000);
        ASSERT_FALSE(first.empty());
        SrtpSession rx(SrtpSession::Direction::Inbound, callKey);
        ASSERT_TRUE(rx.ok());
        ASSERT_TRUE(rx.unprotectRtp(first)) << "the callee's first packet decodes";
        const auto packet = rtp::parse(std::span(first.data(), first.size()));
        ASSERT_TRUE(packet);
        EXPECT_LT(packet->header.sequence, 0x8000 + 41);
        sources.push_back(packet->header.ssrc);
        ASSERT_EQ(caller.stopSend(), 0);
        caller.disableSrtp(true);
    }
    // Each call is a source of its own.
    for (size_t i = 1; i < sources.size(); ++i) EXPECT_NE(sources[i], sources[i - 1]);
}
