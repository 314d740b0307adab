/*
 * Exercises the RTP and RTCP codecs: the fixed header, skipping of CSRCs, extension and padding,
 * the four-byte telephone-event body, and compound RTCP with sender info, report blocks, CNAME and
 * BYE. Each parser must refuse hand-made malformed input, which it signals with a result that
 * tests false. It is also fed twenty thousand random or damaged buffers, and anything it accepts
 * must agree with the raw bytes.
 */
#include "Rtp.h"

#include <gtest/gtest.h>

#include <random>

using namespace voiceengine::rtp;

TEST(Rtp, BuildAndParseKeepEveryField) {
    // The fields in order are marker, payload type, sequence, timestamp and SSRC; 0xFFFE sits near
    // the 16-bit top, so the full range must survive.
    Header h{true, 103, 0xFFFE, 0x89ABCDEF, 0x01020304};
    const uint8_t payload[] = {1, 2, 3};
    std::vector<uint8_t> out;
    build(h, payload, out);
    ASSERT_EQ(out.size(), 15u);
    EXPECT_EQ(out[0], 0x80);
    // The marker is the top bit of the second byte, above the 7-bit payload type, giving 0x80 |
    // 103.
    EXPECT_EQ(out[1], 0x80 | 103);
    auto p = parse(out);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->header.marker);
    EXPECT_EQ(p->header.payloadType, 103);
    EXPECT_EQ(p->header.sequence, 0xFFFE);
    EXPECT_EQ(p->header.timestamp, 0x89ABCDEFu);
    EXPECT_EQ(p->header.ssrc, 0x01020304u);
    EXPECT_EQ(std::vector<uint8_t>(p->payload.begin(), p->payload.end()),
              std::vector<uint8_t>({1, 2, 3}));
}

TEST(Rtp, SkipsCsrcsExtensionAndPadding) {
    // V=2, P=1, X=1, CC=1; one CSRC; a one-word extension; payload 9 9; two bytes of padding.
    std::vector<uint8_t> d = {0xB1, 0x00, 0,    1,    0, 0, 0, 2, 0, 0, 0, 3, 0xAA, 0xAA,
                              0xAA, 0xAA, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 9, 9, 0,    2};
    // Offsets: 12 fixed bytes, 4 for the CSRC, and a 4-byte extension header whose length word
    // says 1, followed by 4 extension bytes, so the payload starts at 24. The last byte, 2, strips
    // itself and the zero before it, leaving 9 9.
    auto p = parse(d);
    ASSERT_TRUE(p);
    EXPECT_EQ(std::vector<uint8_t>(p->payload.begin(), p->payload.end()),
              std::vector<uint8_t>({9, 9}));
}

TEST(Rtp, RefusesMalformedPackets) {
    // Each entry breaks one rule: too short for the fixed header, the wrong version, or a count or
    // length that runs past the data; a padding count of zero is refused as well.
    const std::vector<std::vector<uint8_t>> bad = {
        {},
        {0x80, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0},                 // 11 bytes
        {0x40, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1},           // version 1
        {0x8F, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 2, 3, 4},  // 15 CSRCs claimed
        {0x90, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 9},  // extension longer than packet
        {0x90, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0},        // extension header cut
        {0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 5, 0},        // padding count 0
        {0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 5, 9},        // padding beyond payload
    };
    for (size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(parse(bad[i])) << "case " << i;
}

TEST(Rtp, TelephoneEvents) {
    auto body = buildEvent({11, true, 10, 1600});
    // The second byte packs the end flag 0x80 with volume 10 into 0x8A, and duration 1600 goes
    // big-endian as 0x06 0x40.
    EXPECT_EQ(body, std::vector<uint8_t>({11, 0x8A, 0x06, 0x40}));
    auto e = parseEvent(body);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event, 11);
    EXPECT_TRUE(e->end);
    EXPECT_EQ(e->volume, 10);
    EXPECT_EQ(e->duration, 1600);
    EXPECT_FALSE(parseEvent(std::vector<uint8_t>{1, 0, 0}));
    EXPECT_FALSE(parseEvent(std::vector<uint8_t>{16, 0, 0, 0}));  // not a keypad event
}

TEST(Rtcp, SenderReportWithBlockAndCnameRoundTrips) {
    RtcpReport r;
    r.ssrc = 0x11223344;
    r.sender = SenderInfo{0x0123456789ABCDEFull, 160, 50, 8000};
    ReportBlock b;
    b.ssrc = 0x55667788;
    b.fractionLost = 25;
    // A negative cumulative loss must come back negative through the packed field, and a highest
    // sequence of 70000 needs more than 16 bits.
    b.cumulativeLost = -3;
    b.highestSequence = 70000;
    b.jitter = 12;
    b.lastSr = 0xABCD1234;
    b.delaySinceLastSr = 65536;
    r.blocks.push_back(b);
    r.cname = "alice@127.0.0.2";
    r.bye = true;
    auto bytes = buildRtcp(r);
    EXPECT_EQ(bytes.size() % 4, 0u);
    EXPECT_TRUE(looksLikeRtcp(bytes));
    auto p = parseRtcp(bytes);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ssrc, r.ssrc);
    ASSERT_TRUE(p->sender);
    EXPECT_EQ(p->sender->ntp, r.sender->ntp);
    EXPECT_EQ(p->sender->packets, 50u);
    ASSERT_EQ(p->blocks.size(), 1u);
    EXPECT_EQ(p->blocks[0].ssrc, b.ssrc);
    EXPECT_EQ(p->blocks[0].fractionLost, 25);
    EXPECT_EQ(p->blocks[0].cumulativeLost, -3);
    EXPECT_EQ(p->blocks[0].highestSequence, 70000u);
    EXPECT_EQ(p->blocks[0].lastSr, b.lastSr);
    EXPECT_EQ(p->cname, r.cname);
    EXPECT_TRUE(p->bye);

    RtcpReport rr;
    rr.ssrc = 7;
    rr.cname = "abc";  // 3 characters: exactly fills the chunk with its end byte
    auto rrBytes = buildRtcp(rr);
    auto q = parseRtcp(rrBytes);
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->sender);
    EXPECT_EQ(q->cname, "abc");
}

TEST(Rtcp, RefusesMalformedCompounds) {
    RtcpReport r;
    r.ssrc = 1;
    r.cname = "x";
    const auto good = buildRtcp(r);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"cut header", {good.begin(), good.begin() + 3}});
    auto longer = good;
    longer[3] = 40;  // first packet claims more words than there are
    cases.push_back({"length beyond", longer});
    auto version = good;
    version[0] = 0x40;
    cases.push_back({"version", version});
    auto blocks = good;
    // 0x83 keeps version 2 and sets the five-bit report count to 3.
    blocks[0] = 0x83;  // three report blocks in a one-word RR
    cases.push_back({"blocks beyond", blocks});
    // Dropping the first 8 bytes, which are the block-less RR, makes the compound start with SDES,
    // and the parser refuses that.
    auto sdesFirst = std::vector<uint8_t>(good.begin() + 8, good.end());
    cases.push_back({"SDES first", sdesFirst});
    auto item = good;
    item[good.size() - 3] = 200;  // CNAME length beyond the chunk
    cases.push_back({"item beyond", item});
    for (const auto& c : cases) EXPECT_FALSE(parseRtcp(c.bytes)) << c.what;
}

// Whatever the parsers accept from random and damaged bytes agrees with the
// bytes themselves: the fixed header's fields, and a payload inside the datagram.
TEST(Rtp, RandomAndMutatedInputIsRefusedOrReadConsistently) {
    std::mt19937 rng(1234);
    RtcpReport r;
    r.ssrc = 1;
    r.sender = SenderInfo{};
    r.blocks.resize(2);
    r.cname = "someone";
    const auto rtcp = buildRtcp(r);
    std::vector<uint8_t> rtpPacket;
    build(Header{false, 0, 1, 2, 3}, std::vector<uint8_t>(40, 0x55), rtpPacket);
    auto be32 = [](const uint8_t* p) {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    };
    int rtpAccepted = 0, rtcpAccepted = 0;
    for (int i = 0; i < 20000; ++i) {
        // One buffer in three is the valid RTCP compound, one is the valid RTP packet, and one is
        // random bytes of length 0 to 63.
        std::vector<uint8_t> d = (i % 3 == 0)   ? rtcp
                                 : (i % 3 == 1) ? rtpPacket
                                                : std::vector<uint8_t>(rng() % 64);
        for (auto& b : d)
            if (i % 3 == 2 || rng() % 8 == 0) b = uint8_t(rng());
        // A quarter of non-empty buffers are cut to a strictly shorter length, possibly zero.
        if (!d.empty() && rng() % 4 == 0) d.resize(rng() % d.size());
        if (auto p = parse(d)) {
            ++rtpAccepted;
            ASSERT_GE(d.size(), 12u);
            EXPECT_EQ(d[0] >> 6, 2);
            EXPECT_EQ(p->header.marker, (d[1] & 0x80) != 0);
            EXPECT_EQ(p->header.payloadType, d[1] & 0x7F);
            EXPECT_EQ(p->header.sequence, uint16_t(d[2] << 8 | d[3]));
            EXPECT_EQ(p->header.timestamp, be32(&d[4]));
            EXPECT_EQ(p->header.ssrc, be32(&d[8]));
            // The payload may not start before the fixed header and the CSRC list counted by the
            // first byte's low four bits, nor run past the buffer.
            EXPECT_GE(p->payload.data(), d.data() + 12 + 4 * (d[0] & 0x0F));
            EXPECT_LE(p->payload.data() + p->payload.size(), d.data() + d.size());
            if (auto e = parseEvent(p->payload)) {
                ASSERT_GE(p->payload.size(), 4u);
                EXPECT_EQ(e->event, p->payload[0]);
            }
        }
        // Every buffer also goes to the RTCP parser, whether or not the RTP parser took it.
        if (auto report = parseRtcp(d)) {
            ++rtcpAccepted;
            ASSERT_GE(d.size(), 8u);
            EXPECT_EQ(d[0] >> 6, 2);
            EXPECT_EQ(report->ssrc, be32(&d[4]));
            // 31 is the largest value the five-bit report count can hold.
            EXPECT_LE(report->blocks.size(), 31u);
        }
    }
    // Mutations leave many packets intact: both parsers were really exercised.
    EXPECT_GT(rtpAccepted, 1000);
    EXPECT_GT(rtcpAccepted, 1000);
}
