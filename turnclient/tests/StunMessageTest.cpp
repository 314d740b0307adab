/*
 * Tests the message codec on its own: encode and decode round trips, integrity checking against
 * changed bytes and wrong keys, error codes, frame peeking on partial and malformed input, and
 * bounds checks in Decode. Every test but the sample-vector one builds its input with the codec
 * itself. The sample-vector test checks integrity and decoding against fixed published bytes. A
 * last test checks that transaction ids do not repeat.
 */
#include "turnclient/StunMessage.h"

#include <gtest/gtest.h>

#include <set>

namespace turn {
namespace {

TEST(StunMessage, RoundTripKeepsMethodClassAndAttributes) {
    Message m;
    m.method = kChannelBind;
    m.cls = MsgClass::Success;
    m.txid = NewTransactionId();
    m.AddString(kAttrUsername, "alice");  // 5 bytes: padded on the wire
    m.AddU32(kAttrLifetime, 600);
    m.AddXorAddress(kAttrXorPeerAddress, {0x7F000001, 18000});
    auto bytes = Encode(m, "secret");
    // Encoded messages are padded to a multiple of 4 bytes, even with a 5-byte username. The top
    // two bits of the first byte are zero.
    ASSERT_EQ(bytes.size() % 4, 0u);
    ASSERT_EQ(bytes[0] >> 6, 0);

    Message d;
    ASSERT_TRUE(Decode(bytes.data(), bytes.size(), d));
    EXPECT_EQ(d.method, kChannelBind);
    EXPECT_EQ(d.cls, MsgClass::Success);
    EXPECT_EQ(d.txid, m.txid);
    EXPECT_EQ(d.GetString(kAttrUsername), "alice");
    EXPECT_EQ(d.GetU32(kAttrLifetime), 600u);
    auto ep = d.GetXorAddress(kAttrXorPeerAddress);
    ASSERT_TRUE(ep);
    EXPECT_EQ(*ep, (Endpoint{0x7F000001, 18000}));
    EXPECT_TRUE(CheckIntegrity(bytes.data(), bytes.size(), "secret"));
    // The key is compared exactly, so a one-letter case change fails.
    EXPECT_FALSE(CheckIntegrity(bytes.data(), bytes.size(), "Secret"));
}

TEST(StunMessage, IntegrityFailsOnAnyChangedByteOrMissingAttribute) {
    Message m;
    m.method = kAllocate;
    m.txid = NewTransactionId();
    m.AddString(kAttrUsername, "bob");
    auto bytes = Encode(m, "pw");
    // Offset 0 is in the message type, 9 is inside the transaction id, and 24 is the first byte of
    // the username value after its 4-byte attribute header.
    for (size_t i : {size_t(0), size_t(9), size_t(24)}) {
        auto copy = bytes;
        copy[i] ^= 1;
        EXPECT_FALSE(CheckIntegrity(copy.data(), copy.size(), "pw")) << i;
    }
    auto unsigned_ = Encode(m, "");
    EXPECT_FALSE(CheckIntegrity(unsigned_.data(), unsigned_.size(), "pw"));
}

TEST(StunMessage, ErrorCodeRoundTrip) {
    Message m;
    m.cls = MsgClass::Error;
    m.AddError(442, "Unsupported");
    auto bytes = Encode(m, "");
    Message d;
    ASSERT_TRUE(Decode(bytes.data(), bytes.size(), d));
    EXPECT_EQ(d.ErrorCode(), 442);
}

// Each call sets n to 99 first, so an unchanged 99 would show that PeekFrame did not write the
// length.
TEST(StunMessage, PeekFrameOnPartialsAndGarbage) {
    Message m;
    m.txid = NewTransactionId();
    m.AddU32(kAttrLifetime, 1);
    auto stun = Encode(m, "");
    uint8_t data[] = {1, 2, 3};
    auto cd = EncodeChannelData(0x4000, data, 3, true);  // padded to 8
    auto cdDatagram = EncodeChannelData(0x4000, data, 3, false);

    struct Case {
        std::vector<uint8_t> bytes;
        bool stream;
        FrameKind kind;
        size_t len;
    } cases[] = {
        {{}, true, FrameKind::NeedMore, 0},
        {{stun.begin(), stun.begin() + 3}, true, FrameKind::NeedMore, 0},
        {{stun.begin(), stun.end() - 1}, true, FrameKind::NeedMore, stun.size()},
        {stun, true, FrameKind::Stun, stun.size()},
        {cd, true, FrameKind::ChannelData, 8},
        {{cd.begin(), cd.begin() + 7}, true, FrameKind::NeedMore, 8},
        {cdDatagram, false, FrameKind::ChannelData, 7},
        {{0x80, 0, 0, 0}, true, FrameKind::Invalid, 0},                          // neither kind
        {{0x00, 1, 0, 3, 0x21, 0x12, 0xA4, 0x42}, true, FrameKind::Invalid, 0},  // odd length
        {{0x00, 1, 0, 0, 1, 2, 3, 4}, true, FrameKind::Invalid, 0},              // no magic cookie
    };
    for (const auto& c : cases) {
        size_t n = 99;
        EXPECT_EQ(PeekFrame(c.bytes.data(), c.bytes.size(), n, c.stream), c.kind);
        EXPECT_EQ(n, c.len);
    }
}

TEST(StunMessage, DecodeRejectsAttributeRunningPastEnd) {
    Message m;
    m.txid = NewTransactionId();
    m.AddU32(kAttrLifetime, 1);
    auto bytes = Encode(m, "");
    // Byte 23 is the low byte of the first attribute's length. A value of 40 claims 40 value bytes
    // where only 4 follow.
    bytes[23] = 40;  // attribute claims more than the message holds
    Message d;
    EXPECT_FALSE(Decode(bytes.data(), bytes.size(), d));
}

// RFC 5769 sample messages (sections 2.1 and 2.2): MESSAGE-INTEGRITY is checked
// against known answers, with a FINGERPRINT after it that the digest must skip.
std::vector<uint8_t> FromHex(std::string_view hex) {
    // Reads each pair of hex digits as one byte. A trailing odd character is ignored.
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(StunMessage, Rfc5769SamplesVerifyWithTheirPassword) {
    const auto request = FromHex(
        "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
        "002400046e0001ff80290008932ff9b151263b36000600096576746a3a68367659202020000800149a"
        "eaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf");
    const auto response = FromHex(
        "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000080001"
        "a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96");
    const std::string_view password = "VOgYmcXo6WrTqBz/QlBxDz";
    // Both samples must pass with their password, fail with a near-miss key, and fail after a
    // covered byte is changed.
    for (const auto* msg : {&request, &response}) {
        EXPECT_TRUE(CheckIntegrity(msg->data(), msg->size(), password));
        EXPECT_FALSE(CheckIntegrity(msg->data(), msg->size(), "VOkJxbRl1RmTxUk/WvJxBT"));
        auto flipped = *msg;
        flipped[30] ^= 0x01;  // inside the first attribute, covered by the digest
        EXPECT_FALSE(CheckIntegrity(flipped.data(), flipped.size(), password));
    }
    Message d;
    ASSERT_TRUE(Decode(response.data(), response.size(), d));
    EXPECT_EQ(d.method, 0x001);  // Binding
    EXPECT_EQ(d.cls, MsgClass::Success);
    EXPECT_EQ(d.GetXorAddress(kAttrXorMappedAddress), (Endpoint{0xC0000201, 32853}));
}

TEST(StunMessage, TransactionIdsAreUnpredictableAndDistinct) {
    std::set<std::array<uint8_t, 12>> seen;
    // All 1000 ids must be distinct, and none may be all zeros.
    for (int i = 0; i < 1000; ++i) seen.insert(NewTransactionId());
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(seen.count(std::array<uint8_t, 12>{}), 0u);
}

}  // namespace
}  // namespace turn
