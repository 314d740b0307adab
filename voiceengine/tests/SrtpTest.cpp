#include "Srtp.h"

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <array>
#include <cstring>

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

// The reference library's session of one direction, the same suite and key.
class Reference {
public:
    Reference(bool outbound, std::array<uint8_t, kSrtpKeyLength> k) {
        static const bool ready = srtp_init() == srtp_err_status_ok;
        EXPECT_TRUE(ready);
        srtp_policy_t policy;
        std::memset(&policy, 0, sizeof(policy));
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
        policy.key = k.data();
        policy.window_size = 1024;
        EXPECT_EQ(srtp_create(&ctx_, &policy), srtp_err_status_ok);
    }
    ~Reference() { srtp_dealloc(ctx_); }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;
    bool protect(std::vector<uint8_t>& p, bool rtcp) {
        int len = int(p.size());
        p.resize(p.size() + SRTP_MAX_TRAILER_LEN + 4);
        const auto s =
            rtcp ? srtp_protect_rtcp(ctx_, p.data(), &len) : srtp_protect(ctx_, p.data(), &len);
        p.resize(size_t(len));
        return s == srtp_err_status_ok;
    }
    bool unprotect(std::vector<uint8_t>& p, bool rtcp) {
        int len = int(p.size());
        const auto s =
            rtcp ? srtp_unprotect_rtcp(ctx_, p.data(), &len) : srtp_unprotect(ctx_, p.data(), &len);
        p.resize(size_t(len));
        return s == srtp_err_status_ok;
    }

private:
    srtp_t ctx_ = nullptr;
};

}  // namespace

TEST(Srtp, RightKeyRestoresPacketsWrongKeyOrTamperingIsRefused) {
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

// The reference library reads our packets and we read its, across a sequence-number wrap
// (the roll-over count enters the tag and the key stream) and with a header extension.
TEST(Srtp, SpeaksTheSameWireAsTheReferenceLibrary) {
    const auto k = key(33);
    SrtpSession ours(SrtpSession::Direction::Outbound, k);
    SrtpSession oursIn(SrtpSession::Direction::Inbound, k);
    Reference theirsIn(false, k), theirs(true, k);
    for (uint32_t i = 0; i < 40; ++i) {
        const uint16_t seq = uint16_t(65520 + i);
        auto plain = rtpPacket(seq);
        if (i % 7 == 3) {  // X bit and a one-word extension before the payload
            plain[0] |= 0x10;
            const uint8_t ext[] = {0xBE, 0xDE, 0x00, 0x01, 0x10, 0xAA, 0x00, 0x00};
            plain.insert(plain.begin() + 12, std::begin(ext), std::end(ext));
        }
        auto a = plain;
        ASSERT_TRUE(ours.protectRtp(a));
        ASSERT_TRUE(theirsIn.unprotect(a, false)) << "seq " << seq;
        EXPECT_EQ(a, plain);
        auto b = plain;
        ASSERT_TRUE(theirs.protect(b, false));
        ASSERT_TRUE(oursIn.unprotectRtp(b)) << "seq " << seq;
        EXPECT_EQ(b, plain);
    }
    rtp::RtcpReport r;
    r.ssrc = 0xCAFE;
    r.cname = "peer";
    const auto plain = rtp::buildRtcp(r);
    for (int i = 0; i < 3; ++i) {
        auto a = plain;
        ASSERT_TRUE(ours.protectRtcp(a));
        ASSERT_TRUE(theirsIn.unprotect(a, true));
        EXPECT_EQ(a, plain);
        auto b = plain;
        ASSERT_TRUE(theirs.protect(b, true));
        auto replay = b;
        ASSERT_TRUE(oursIn.unprotectRtcp(b));
        EXPECT_EQ(b, plain);
        EXPECT_FALSE(oursIn.unprotectRtcp(replay));
    }
}

// Late packets inside the replay window are taken once; older ones are refused.
TEST(Srtp, ReplayWindowTakesLatePacketsOnce) {
    SrtpSession tx(SrtpSession::Direction::Outbound, key(5));
    SrtpSession rx(SrtpSession::Direction::Inbound, key(5));
    std::vector<std::vector<uint8_t>> wire;
    for (uint16_t seq = 0; seq < 1100; ++seq) {
        wire.push_back(rtpPacket(seq));
        ASSERT_TRUE(tx.protectRtp(wire.back()));
    }
    auto last = wire[1099];
    ASSERT_TRUE(rx.unprotectRtp(last));
    auto late = wire[1099 - 500];
    EXPECT_TRUE(rx.unprotectRtp(late));
    late = wire[1099 - 500];
    EXPECT_FALSE(rx.unprotectRtp(late));
    auto tooOld = wire[1099 - 1024];
    EXPECT_FALSE(rx.unprotectRtp(tooOld));
    auto edge = wire[1099 - 1023];
    EXPECT_TRUE(rx.unprotectRtp(edge));
}
