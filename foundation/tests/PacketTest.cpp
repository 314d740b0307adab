/*
 * Exercises the packet codec: a 20-byte header (code, id, big-endian length, 16-byte
 * authenticator) followed by type-length-value attributes, some of them vendor containers holding
 * sub-records. PacketWriter builds and signs packets, and FormatProtocolData lists the attributes
 * as pointers into the caller's bytes. TPackageCtrl::Decode runs that parser, logs failures and
 * leaves authentication to CheckPacket. TTestCtrl follows the subclass pattern: base Decode first,
 * then reading the listed attributes, then CheckPacket. The PacketTest fixture collects log lines
 * in a vector and gives its codec the key before each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Funbase.h"
#include "foundation/PackageCtrls.h"
#include "foundation/Protocols.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct LogLine {
    uint8_t level;
    std::string text;
};

// The shared secret for every writer, signature and check in these tests.
const uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// A header with the given length field and no authenticator, then the attribute bytes.
Bytes RawPacket(uint8_t code, const Bytes& attrs, int lengthField = -1) {
    // Sized once and filled: g++ 12 at -O2 misreads an insert behind the header as an overflow.
    Bytes p(20 + attrs.size(), 0);
    // The id byte and the authenticator, bytes 4 to 19, stay zero. lengthField lets the header
    // disagree with the real size: RawPacket(1, {0}, 19) is 21 bytes long but claims 19.
    p[0] = code;
    const size_t len = lengthField < 0 ? 20 + attrs.size() : static_cast<size_t>(lengthField);
    // The length field is big-endian: 26 is stored as 0 then 26.
    p[2] = static_cast<uint8_t>(len >> 8);
    p[3] = static_cast<uint8_t>(len);
    std::copy(attrs.begin(), attrs.end(), p.begin() + 20);
    return p;
}

// A codec in the way subclasses are written: decodes the reason and an endpoint id.
class TTestCtrl : public jx::TPackageCtrl {
public:
    explicit TTestCtrl(jx::TLogMethod log) : TPackageCtrl(std::move(log)) {}
    int32_t endpoint = 0;

    // Builds code 1 with the given id, a service number and the client description container.
    // Finish gives the total length, or 0 if any step failed.
    int BuildRequest(uint8_t id) override {
        auto w = Writer();
        w.Begin(1, id).AddInt32(jx::ATTR_SERVICE_NUMBER, 0x01020304);
        AddClientDesc(w);
        return static_cast<int>(w.Finish());
    }
    int Decode(const uint8_t* packet, size_t size) override {
        // A nonzero result from the base parser is passed on unchanged, before any attribute is
        // read.
        int r = TPackageCtrl::Decode(packet, size);
        if (r) return r;
        for (const auto& a : Attributes()) {
            if (a.Type == jx::ATTR_REASON) {
                // A reason or endpoint attribute whose value is not four bytes fails the decode
                // with the same 7 that a bad authenticator gives.
                if (!a.IsInt32()) return 7;
                reason_ = a.AsInt32();
            } else if (a.Type == jx::ATTR_ENDPOINT_ID) {
                if (!a.IsInt32()) return 7;
                endpoint = a.AsInt32();
            }
        }
        // The authenticator is checked last, after the reason has been read, because the reject
        // exemptions tested below depend on that reason.
        return CheckPacket(packet, size);
    }

protected:
    // Clears endpoint along with the base fields at the start of each decode. Without it, the 42
    // from an earlier packet would outlive a packet that lacks the attribute.
    void ResetDecoded() override {
        TPackageCtrl::ResetDecoded();
        endpoint = 0;
    }
};

class PacketTest : public ::testing::Test {
protected:
    std::vector<LogLine> log;
    // log is declared before ctrl, so the vector exists by the time the codec is built with a
    // lambda that appends to it.
    TTestCtrl ctrl{[this](uint8_t level, const std::string& text) {
        log.push_back({level, text});
    }};
    void SetUp() override { ctrl.SetSecret(kKey); }
};

// An attribute is its type, a length byte counting the 2 header bytes, and then the value. A
// vendor record is a 4-byte big-endian vendor id, a sub-type and a sub-length, followed by the
// value; the sub-length counts the vendor id as well, so 4 value bytes give 10.
TEST(PacketFormat, MakeAttributeAndVendorAttributeLayout) {
    uint8_t buf[300] = {};
    const uint8_t v[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(jx::MakeAttribute(buf, 9, v, 4), buf);
    EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{9, 6, 0xDE, 0xAD, 0xBE, 0xEF}));
    ASSERT_EQ(jx::MakeVendorAttribute(buf, 16, v, 4), buf);
    EXPECT_EQ(Bytes(buf, buf + 10), (Bytes{0, 0, 0, 10, 16, 10, 0xDE, 0xAD, 0xBE, 0xEF}));
    // Values that do not fit the length byte are refused, nothing written.
    uint8_t big[256] = {};
    std::memset(buf, 0x55, sizeof(buf));
    // 253 value bytes make a length of 255, the largest a byte holds. At 254 the call returns
    // nullptr and the 0x55 fill is left untouched. A vendor record refuses 250, because 6 plus 250
    // is 256.
    EXPECT_NE(jx::MakeAttribute(buf, 5, big, 253), nullptr);
    EXPECT_EQ(buf[1], 255);
    std::memset(buf, 0x55, sizeof(buf));
    EXPECT_EQ(jx::MakeAttribute(buf, 5, big, 254), nullptr);
    EXPECT_EQ(buf[0], 0x55);
    EXPECT_EQ(jx::MakeVendorAttribute(buf, 5, big, 250), nullptr);
    EXPECT_EQ(buf[0], 0x55);
}

TEST_F(PacketTest, BuiltPacketMatchesHandComputedBytes) {
    auto w = ctrl.Writer();
    w.Begin(1, 7).AddInt32(3, 0x01020304).BeginVendor(26).AddVendorInt32(16, 1).EndVendor();
    // 38 is 20 header bytes, plus 6 for the int attribute, plus 12 for the container, which is 2
    // bytes of its own and a 10-byte sub-record.
    ASSERT_EQ(w.Finish(), 38u);
    // Authenticator: MD5 over the packet with a zero authenticator, then the key.
    const Bytes want = {1,    7,    0,    38,   0xD4, 0x28, 0x38, 0x6B, 0xE8, 0x66,
                        0x1C, 0x3B, 0x2B, 0x6D, 0x0B, 0x14, 0x42, 0x0F, 0xB2, 0x38,
                        3,    6,    1,    2,    3,    4,    26,   12,   0,    0,
                        0,    10,   16,   10,   0,    0,    0,    1};
    const uint8_t* p = ctrl.GetSendBuffer();
    EXPECT_EQ(Bytes(p, p + 38), want);
    EXPECT_TRUE(jx::VerifyAuthenticator(p, 38, kKey));
    EXPECT_EQ(ctrl.CheckAuthenticator(p, 38), 0);
}

TEST_F(PacketTest, BuildParseVerifyRoundTrip) {
    const int len = ctrl.BuildRequest(9);
    ASSERT_GT(len, 20);
    Bytes pkt(ctrl.GetSendBuffer(), ctrl.GetSendBuffer() + len);
    // A codec with no log method decodes just as well; it needs only the key.
    TTestCtrl other{nullptr};
    other.SetSecret(kKey);
    ASSERT_EQ(other.Decode(pkt.data(), pkt.size()), 0);
    ASSERT_EQ(other.Attributes().size(), 2u);
    EXPECT_EQ(other.Attributes()[0].AsInt32(), 0x01020304);
    // Attributes()[0] is the service number and the second attribute is the container. Its value
    // is split by ForEachVendorAttribute, which gives each sub-record's type, value pointer and
    // value length.
    const auto* desc = other.FindAttribute(jx::ATTR_CLIENT_DESC);
    ASSERT_NE(desc, nullptr);
    std::vector<std::pair<uint8_t, std::string>> subs;
    jx::ForEachVendorAttribute(*desc, [&](uint8_t t, const uint8_t* v, size_t n) {
        subs.emplace_back(t, std::string(reinterpret_cast<const char*>(v), n));
    });
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].first, 16);
    EXPECT_EQ(subs[0].second, std::string("\0\0\0\1", 4));
    EXPECT_EQ(subs[1].first, 17);
    EXPECT_EQ(subs[1].second, "Velmarch softphone");
    // One flipped bit anywhere breaks the authenticator.
    pkt[25] ^= 1;
    // Byte 25 is the last value byte of the service number, whose attribute starts at offset 20.
    // Parsing still succeeds, and only the authenticator check, with result 7, catches the change.
    EXPECT_EQ(other.Decode(pkt.data(), pkt.size()), 7);
}

// A length field below the 20-byte header gives 4097, and so does a 4097-byte packet whose field
// agrees with its size. Attribute lengths of 0 or 1 are shorter than the attribute's own header
// and give 4099. So does any attribute that runs past the end, also after a good one: {9, 3, 1}
// fits, while {5, 9, 1, 2} claims 9 bytes where 4 remain.
TEST_F(PacketTest, ParserResultsAndLogTexts) {
    struct Case {
        const char* what;
        Bytes packet;
        int result;
    };
    const Case cases[] = {
        {"length field 19", RawPacket(1, {0}, 19), 4097},
        {"length field 4097", RawPacket(1, Bytes(4077, 0), 4097), 4097},
        {"attribute length 0", RawPacket(1, {5, 0, 1}), 4099},
        {"attribute length 1", RawPacket(1, {5, 1, 1}), 4099},
        {"attribute past Length", RawPacket(1, {5, 4, 1}), 4099},
        {"attribute past Length after a good one", RawPacket(1, {9, 3, 1, 5, 9, 1, 2}), 4099},
    };
    for (const auto& c : cases) {
        log.clear();
        // Every failed decode logs exactly one level-1 line that names the class, the parser
        // function, the number and its text.
        EXPECT_EQ(ctrl.Decode(c.packet.data(), c.packet.size()), c.result) << c.what;
        ASSERT_EQ(log.size(), 1u) << c.what;
        EXPECT_EQ(log[0].level, 1);
        EXPECT_EQ(log[0].text, std::string("Warn \tTTestCtrl, FormatProtocolData Error ") +
                                   std::to_string(c.result) + ", " + jx::ParserResultText(c.result))
            << c.what;
    }
    EXPECT_STREQ(jx::ParserResultText(4097), "Package size invalid.");
    EXPECT_STREQ(jx::ParserResultText(4098), "Data size <> Package Size");
    EXPECT_STREQ(jx::ParserResultText(4099), "Attrib size error");
}

TEST(PacketParser, ResultsOfTheFreeParser) {
    jx::TAttribList list;
    // Given length differs from the header's.
    Bytes p = RawPacket(1, {9, 6, 0, 0, 0, 1});
    // 25 bytes are given while the header says 26, which yields 4098.
    EXPECT_EQ(jx::FormatProtocolData(p.data(), p.size() - 1, list), 4098);
    // Exactly 20 bytes: empty list.
    p = RawPacket(1, {});
    list.clear();
    // A bare 20-byte header parses to an empty list.
    EXPECT_EQ(jx::FormatProtocolData(p.data(), p.size(), list), 0);
    EXPECT_TRUE(list.empty());
    // A trailing 2-byte attribute is not listed.
    p = RawPacket(1, {9, 6, 0, 0, 0, 1, 5, 2});
    EXPECT_EQ(jx::FormatProtocolData(p.data(), p.size(), list), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Type, 9);
    EXPECT_EQ(list[0].Length, 6);
    EXPECT_EQ(list[0].Value, p.data() + 22);
    // Records appended before an error stay in the list.
    list.clear();
    p = RawPacket(1, {9, 3, 7, 5, 9, 1});
    EXPECT_EQ(jx::FormatProtocolData(p.data(), p.size(), list), 4099);
    EXPECT_EQ(list.size(), 1u);
}

TEST_F(PacketTest, DecodeRefusesALengthBeyondTheReceivedBytes) {
    Bytes p = RawPacket(1, {9, 6, 0, 0, 0, 1});
    // Decode checks the size it is handed against the header: one byte short gives 4098, and 10
    // bytes, less than a header, gives 4097.
    EXPECT_EQ(ctrl.Decode(p.data(), p.size() - 1), 4098);
    EXPECT_EQ(ctrl.Decode(p.data(), 10), 4097);
}

TEST_F(PacketTest, RejectExemptionsSkipOnlyTheListedCodesAndReasons) {
    auto reject = [](uint8_t code, uint32_t reason) {
        uint8_t r[4];
        jx::PutBE32(r, reason);
        // Attribute 9 carries the reason as a big-endian 32-bit value.
        return RawPacket(code, {9, 6, r[0], r[1], r[2], r[3]});  // all-zero authenticator
    };
    // Each of these codes combined with each of these reasons decodes to 0 with an all-zero
    // authenticator, and Reason() reports the value that was sent.
    for (uint8_t code : {3, 6, 9, 23, 26, 33, 36, 45}) {
        for (uint32_t reason : {2u, 6u, 7u, 35u}) {
            Bytes p = reject(code, reason);
            EXPECT_EQ(ctrl.Decode(p.data(), p.size()), 0) << int{code} << "/" << reason;
            EXPECT_EQ(ctrl.Reason(), static_cast<int32_t>(reason));
        }
    }
    log.clear();
    Bytes p = reject(3, 8);
    // Reason 8 is not exempt, so code 3 fails and one level-1 line reports the failed
    // authenticator check.
    EXPECT_EQ(ctrl.Decode(p.data(), p.size()), 7);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, 1);
    EXPECT_EQ(log[0].text, "Warn \tTTestCtrl, CheckAuthenticator Fail");
    p = reject(2, 7);  // not a reject answer
    EXPECT_EQ(ctrl.Decode(p.data(), p.size()), 7);
}

TEST_F(PacketTest, DecodeStartsFromZeroedFields) {
    uint8_t r[4];
    jx::PutBE32(r, 7);
    // Code 3 with reason 7 and attribute 2, which carries 42 into endpoint.
    Bytes withReason = RawPacket(3, {9, 6, r[0], r[1], r[2], r[3], 2, 6, 0, 0, 0, 42});
    ASSERT_EQ(ctrl.Decode(withReason.data(), withReason.size()), 0);
    EXPECT_EQ(ctrl.Reason(), 7);
    EXPECT_EQ(ctrl.endpoint, 42);
    // The same reject code without a reason: nothing of the earlier packet
    // survives, so the exemption does not apply and the bad authenticator fails.
    Bytes noReason = RawPacket(3, {});
    EXPECT_EQ(ctrl.Decode(noReason.data(), noReason.size()), 7);
    EXPECT_EQ(ctrl.Reason(), 0);
    EXPECT_EQ(ctrl.endpoint, 0);
}

// Fills the packet with 255-byte filler attributes of type 99 and ends on one shorter attribute.
// For 4080, 15 fillers reach byte 3845 and the last attribute is 235 bytes; for 4081 it is 236.
TEST_F(PacketTest, SignedPacketOf4080BytesVerifiesAnd4081Fails) {
    for (size_t len : {4080u, 4081u}) {
        Bytes buf(4096 + 16, 0);
        buf[0] = 13;
        jx::PutBE16(buf.data() + 2, static_cast<uint16_t>(len));
        // One long run of filler attributes up to len.
        size_t pos = 20;
        while (len - pos > 255 + 3) {
            buf[pos] = 99;
            buf[pos + 1] = 255;
            pos += 255;
        }
        const size_t rest = len - pos;
        buf[pos] = 99;
        buf[pos + 1] = static_cast<uint8_t>(rest);
        // Sign the way the service would, over the whole packet.
        std::memset(buf.data() + 4, 0, 16);
        std::memcpy(buf.data() + len, kKey, 16);
        uint8_t d[16];
        jx::MD5Digest(d, buf.data(), len + 16);
        std::memcpy(buf.data() + 4, d, 16);
        Bytes pkt(buf.begin(), buf.begin() + static_cast<long>(len));
        log.clear();
        // 4081 parses but fails authentication, in Decode and in CheckAuthenticator alike, so 4080
        // is the largest packet that verifies.
        const int want = len == 4080 ? 0 : 7;
        EXPECT_EQ(ctrl.Decode(pkt.data(), pkt.size()), want) << len;
        EXPECT_EQ(ctrl.CheckAuthenticator(pkt.data(), len), want) << len;
    }
    // Sign refuses to write past the 16 bytes of room.
    Bytes buf(4096 + 16, 0);
    EXPECT_TRUE(ctrl.Sign(buf.data(), 4080));
    EXPECT_FALSE(ctrl.Sign(buf.data(), 4081));
}

TEST_F(PacketTest, WriterRefusesWhatWouldNotFit) {
    uint8_t big[300] = {};
    // Value over 253 bytes.
    auto w = ctrl.Writer();
    // A failed Add makes Finish return 0. The following Begin starts afresh, as the 275-byte
    // packet right after shows.
    EXPECT_EQ(w.Begin(1, 0).Add(5, big, 254).Finish(), 0u);
    EXPECT_EQ(w.Begin(1, 0).Add(5, big, 253).Finish(), 20u + 255u);
    // A vendor container whose sub-lengths would pass 255.
    w.Begin(1, 0).BeginVendor(26);
    w.AddVendor(1, big, 200);
    // The container is still within limits after the first 206-byte sub-record.
    EXPECT_TRUE(w.Ok());
    w.AddVendor(2, big, 48);  // 2 + 206 + 54 > 255
    EXPECT_EQ(w.EndVendor().Finish(), 0u);
    // An unclosed container.
    EXPECT_EQ(w.Begin(1, 0).BeginVendor(26).Finish(), 0u);
    // The packet may grow to 4080 bytes, not one more.
    w.Begin(1, 0);
    while (w.Size() + 255 <= 4080) w.Add(99, big, 253);
    const size_t room = 4080 - w.Size();
    ASSERT_GE(room, 2u);
    w.Add(99, big, room - 2);
    EXPECT_EQ(w.Size(), 4080u);
    EXPECT_EQ(w.Finish(), 4080u);
    w.Begin(1, 0);
    while (w.Size() + 255 <= 4080) w.Add(99, big, 253);
    w.Add(99, big, 4080 - w.Size() - 1);
    EXPECT_EQ(w.Finish(), 0u);
    EXPECT_EQ(ctrl.BuildAck(0), 0);  // base builders write nothing
}

TEST(PacketFormat, VendorContainerWithOneIntIsTwelveBytes) {
    std::array<uint8_t, 4112> buf{};
    jx::PacketWriter w(buf.data(), kKey);
    w.Begin(1, 0).BeginVendor(32).AddVendorInt32(16, 5).EndVendor();
    // 32 is the header plus the 12-byte container.
    ASSERT_EQ(w.Finish(), 32u);
    EXPECT_EQ(buf[20], 32);
    EXPECT_EQ(buf[21], 12);
    EXPECT_EQ(buf[25], 10);  // vendor id low byte
    EXPECT_EQ(buf[27], 10);  // sub-length
}

TEST(PacketWalker, VendorWalkStopsAtBadSubLengths) {
    // Second sub-attribute claims 5 bytes (< 6), third would run past the container.
    const Bytes value = {0, 0, 0, 10, 1, 7, 0xAA, 0, 0, 0, 10, 2, 5, 0, 0, 0, 10, 3, 9};
    for (int variant = 0; variant < 2; ++variant) {
        Bytes v = value;
        // With 7, the second record spans bytes 7 to 13. Only 5 bytes remain from 14, too few for
        // a third, so the walk yields types 1 and 2.
        if (variant == 1) v[12] = 7;  // now the second is fine; the third runs past
        // The item's Length counts its own 2 header bytes on top of the value.
        jx::TAttribItem item{26, static_cast<uint8_t>(v.size() + 2), v.data()};
        std::vector<uint8_t> seen;
        jx::ForEachVendorAttribute(item,
                                   [&](uint8_t t, const uint8_t*, size_t) { seen.push_back(t); });
        EXPECT_EQ(seen, (variant == 0 ? Bytes{1} : Bytes{1, 2}));
    }
}

TEST(Protocols, AddrToStrAndConvertKey) {
    const uint8_t addr[6] = {192, 168, 1, 20, 0x13, 0xC4};
    // The first four bytes form the dotted address and the last two a big-endian port: 0x13C4 is
    // 5060.
    EXPECT_EQ(jx::AddrToStr(addr), "192.168.1.20:5060");
    uint8_t key[16];
    jx::ConvertKey(key, "abc", 3);
    // The key is the MD5 of the given text, the same digest as the "abc" vector in the MD5 tests.
    EXPECT_EQ(jx::BytesToHex(key, 16), "900150983CD24FB0D6963F7D28E17F72");
}

}  // namespace

namespace {

TEST(PacketFormat, TypedValuesRoundTrip) {
    std::array<uint8_t, 4112> buf{};
    jx::PacketWriter w(buf.data(), kKey);
    w.Begin(60, 3)
        .AddInt32(2, 0xFFFFFFFEu)
        .AddWord(4, 0xBEEF)
        .AddByte(6, 0x7F)
        .Add(11, nullptr, 0)  // empty values are listed when not last
        .AddText(5, "hi")
        .AddText16(8, u"Zoë");
    const size_t n = w.Finish();
    // int 6, word 4, byte 3, text "hi" 4, and UTF-16 "Zoë" 8 bytes (2 header plus 3 units of 2),
    // plus the empty attribute's 2.
    ASSERT_EQ(n, 20u + 6 + 4 + 3 + 4 + 8 + 2);
    jx::TAttribList list;
    ASSERT_EQ(jx::FormatProtocolData(buf.data(), n, list), 0);
    ASSERT_EQ(list.size(), 6u);
    EXPECT_TRUE(list[0].IsInt32());
    // The same four bytes read as -2 signed and as 0xFFFFFFFE unsigned.
    EXPECT_EQ(list[0].AsInt32(), -2);
    EXPECT_EQ(list[0].AsUInt32(), 0xFFFFFFFEu);
    EXPECT_TRUE(list[1].IsWord());
    EXPECT_EQ(list[1].AsWord(), 0xBEEF);
    EXPECT_TRUE(list[2].IsByte());
    EXPECT_EQ(list[2].AsByte(), 0x7F);
    EXPECT_EQ(list[3].ValueLen(), 0u);
    EXPECT_EQ(list[4].AsText(), "hi");
    EXPECT_EQ(list[5].AsText16(), u"Zoë");
    // UTF-16 units are stored low byte first, and ë is the single unit 0xEB.
    EXPECT_EQ(Bytes(list[5].Value, list[5].Value + 6), (Bytes{'Z', 0, 'o', 0, 0xEB, 0}));
    // A value too short for its type reads as 0 instead of reading on.
    EXPECT_FALSE(list[2].IsInt32());
    EXPECT_EQ(list[2].AsInt32(), 0);
    EXPECT_EQ(list[3].AsByte(), 0);
}

}  // namespace
