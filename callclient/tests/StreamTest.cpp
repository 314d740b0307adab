/*
 * Exercises TakePackets, the splitter that cuts whole packets out of a receive buffer, through a
 * small harness that appends bytes and records each packet it is handed. Packet builds a test
 * packet: byte 0 is the code, bytes 2 and 3 hold the whole length big-endian, and the rest are
 * zeros. The tests check three things: packets that arrive together come out in order, a split
 * packet is reported only once it is complete, and invalid length fields stop the stream.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Endpoints.h"

namespace morvandel {
namespace {

// Packet(93, 44) gives 44 bytes with p[0] = 93, p[2] = 0 and p[3] = 44; the length counts the four
// header bytes too.
std::vector<uint8_t> Packet(uint8_t code, uint16_t len) {
    std::vector<uint8_t> p(len, 0);
    p[0] = code;
    p[2] = uint8_t(len >> 8);
    p[3] = uint8_t(len);
    return p;
}

// The fill checks in the tests rely on TakePackets lowering fill to the count of leftover bytes,
// which stay at the front of buf.
struct Feed {
    uint8_t buf[kRecvBufferSize] = {};
    uint16_t fill = 0;
    std::vector<std::pair<uint8_t, uint16_t>> seen;
    bool Add(const std::vector<uint8_t>& bytes) {
        std::memcpy(buf + fill, bytes.data(), bytes.size());
        fill = uint16_t(fill + bytes.size());
        return TakePackets(buf, fill, [&](const uint8_t* p, uint16_t len) {
            seen.push_back({p[0], len});
        });
    }
};

TEST(Stream, CoalescedPacketsComeOutInOrderAndSplitOnesOnce) {
    Feed f;
    auto a = Packet(13, 30), b = Packet(90, 26), c = Packet(93, 44);
    std::vector<uint8_t> two = a;
    two.insert(two.end(), b.begin(), b.end());
    // The 5 trailing bytes of the third packet are more than its four-byte header, so its length
    // is known while its body is still incomplete.
    two.insert(two.end(), c.begin(), c.begin() + 5);  // and the start of a third
    ASSERT_TRUE(f.Add(two));
    EXPECT_EQ(f.seen, (std::vector<std::pair<uint8_t, uint16_t>>{{13, 30}, {90, 26}}));
    EXPECT_EQ(f.fill, 5);
    // After this call 30 of the 44 bytes are buffered, so nothing new may be reported yet.
    ASSERT_TRUE(f.Add({c.begin() + 5, c.begin() + 30}));
    EXPECT_EQ(f.seen.size(), 2u);
    ASSERT_TRUE(f.Add({c.begin() + 30, c.end()}));
    ASSERT_EQ(f.seen.size(), 3u);
    EXPECT_EQ(f.seen[2], std::make_pair(uint8_t(93), uint16_t(44)));
    EXPECT_EQ(f.fill, 0);
}

TEST(Stream, LengthsNoPacketCanHaveStopTheStream) {
    // The lengths are zero, 19, one more than the accepted 4096, and the largest uint16.
    for (uint16_t bad : {uint16_t(0), uint16_t(19), uint16_t(4097), uint16_t(65535)}) {
        Feed f;
        auto good = Packet(13, 30);
        auto p = Packet(90, 20);
        p[2] = uint8_t(bad >> 8);
        p[3] = uint8_t(bad);
        good.insert(good.end(), p.begin(), p.end());
        EXPECT_FALSE(f.Add(good)) << bad;
        EXPECT_EQ(f.seen.size(), 1u) << bad;  // the packet before it still counts
    }
    Feed f;
    EXPECT_TRUE(f.Add(Packet(13, 4096)));  // the largest packet is fine
    EXPECT_EQ(f.seen.size(), 1u);
}

}  // namespace
}  // namespace morvandel
