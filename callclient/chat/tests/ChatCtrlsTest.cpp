/*
 * Tests the chat packet codecs by building packets with BuildRequest, BuildAck and BuildNak and
 * inspecting their attributes through the Parse, Types and Find helpers. Round trips decode with a
 * second codec that shares TestKey. Hand-made packets from Build check defaults, skipped
 * sub-attributes, length limits and the refusal code for malformed input. Sender fills a message
 * codec with fixed values (tick 0x01020304, message count 5, Arial) that later checks expect.
 */
#include <gtest/gtest.h>

#include "ChatTestUtil.h"
#include "chat/ChatCtrls.h"

namespace morvandel::chat {
namespace {

using testing::Build;
using testing::Bytes;
using testing::Parse;
using testing::TestKey;
using testing::Types;

// A length of zero or less fails the test and yields an empty byte vector, instead of a
// negative-size copy.
Bytes Sent(jx::TPackageCtrl& c, int len) {
    EXPECT_GT(len, 0);
    return Bytes(c.GetSendBuffer(), c.GetSendBuffer() + std::max(len, 0));
}

// Returns the codec so a test can set one more field on the same line.
TChatMessageReqCtrl& Sender(TChatMessageReqCtrl& c) {
    c.SetSecret(TestKey());
    c.TickSource = [] { return 0x01020304u; };
    c.Sender = 10001;
    c.FontName = "Arial";
    c.FontSize = 10;
    c.FontColor = 0x00FF00;
    c.FontStyle = 3;
    c.LanguageId = 2052;
    c.GetData()->ServerSessionNo = 77;
    c.GetData()->SessionId.fill(0xAB);
    c.GetData()->MessageCount = 5;
    return c;
}

struct ChunkCase {
    bool wide;
    size_t length;
    // An empty list means the packet carries no text chunk at all.
    std::vector<size_t> chunks;  // value bytes of each attribute 37
};

TEST(ChatMessageCodec, SplitsTextIntoChunksAtTheirLimits) {
    const ChunkCase cases[] = {
        {true, 0, {}},          {true, 125, {250}}, {true, 126, {250, 2}},      {false, 250, {250}},
        {false, 251, {250, 1}}, {false, 0, {}},     {true, 251, {250, 250, 2}},
    };
    for (const auto& tc : cases) {
        TChatMessageReqCtrl c;
        Sender(c).IsWide = tc.wide;
        // Both texts are set, so IsWide alone decides which one is encoded.
        c.Text16 = std::u16string(tc.length, u'x');
        c.Text8 = std::string(tc.length, 'x');
        Bytes p = Sent(c, c.BuildRequest(0));
        std::vector<size_t> got;
        for (const auto& a : Parse(p))
            if (a.Type == ATTR_TEXT_CHUNK) got.push_back(a.ValueLen());
        EXPECT_EQ(got, tc.chunks) << "wide " << tc.wide << " length " << tc.length;
    }
}

TEST(ChatMessageCodec, WritesAttributesInOrderWithoutAddressee) {
    TChatMessageReqCtrl c;
    Sender(c).IsWide = true;
    // Target is set, yet the expected type list has no addressee attribute.
    c.Target = 555;
    c.Text16 = u"hi";
    Bytes p = Sent(c, c.BuildRequest(9));
    EXPECT_EQ(p[0], PKT_CHAT_MESSAGE_REQ);
    EXPECT_EQ(p[1], 9);
    EXPECT_EQ(Types(p), (std::vector<uint8_t>{33, 34, 35, 38, 56, 27, 54, 67, 37}));
    auto attrs = Parse(p);
    // The sequence comes from MessageCount 5 and the tick from Sender's tick source.
    EXPECT_EQ(testing::Find(attrs, ATTR_SEQUENCE)->AsInt32(), 5);
    EXPECT_EQ(testing::Find(attrs, ATTR_TICK)->AsUInt32(), 0x01020304u);
    // Sub-attributes 80, 81, 82, 84, 83, 85 in that order.
    std::vector<uint8_t> subs;
    jx::ForEachVendorAttribute(*testing::Find(attrs, ATTR_FORMAT),
                               [&](uint8_t s, const uint8_t*, size_t) { subs.push_back(s); });
    EXPECT_EQ(subs, (std::vector<uint8_t>{80, 81, 82, 84, 83, 85}));
    // The chunk on the wire is the text XORed with the mask.
    const auto* chunk = testing::Find(attrs, ATTR_TEXT_CHUNK);
    // These are the bytes of 0x01020304 most significant first, the order the tick is expected to
    // take in the mask.
    uint8_t tick[4] = {1, 2, 3, 4};
    auto mask = ScrambleMask(tick, TestKey());
    // "hi" is two UTF-16 units, so 4 bytes. The low byte of each unit comes first, which is why
    // byte 1 is the zero high byte of 'h'.
    ASSERT_EQ(chunk->ValueLen(), 4u);
    EXPECT_EQ(chunk->Value[0], uint8_t('h' ^ mask[0]));
    EXPECT_EQ(chunk->Value[1], uint8_t(0 ^ mask[1]));
    EXPECT_EQ(chunk->Value[2], uint8_t('i' ^ mask[2]));
}

TEST(ChatMessageCodec, RoundTripRecoversTextAndFormatExactly) {
    // Latin, CJK and a character outside the Basic Multilingual Plane, over several chunks.
    std::u16string text;
    while (text.size() < 600) text += u"Abc \u4F60\u597D \U0001F600 ";
    TChatMessageReqCtrl out;
    Sender(out).IsWide = true;
    out.Text16 = text;
    Bytes p = Sent(out, out.BuildRequest(0));

    TChatMessageReqCtrl in;
    in.SetSecret(TestKey());
    ASSERT_EQ(in.Decode(p.data(), p.size()), 0);
    EXPECT_EQ(in.Text16, text);
    EXPECT_TRUE(in.IsWide);
    EXPECT_EQ(in.FontName, "Arial");
    EXPECT_EQ(in.FontSize, 10);
    EXPECT_EQ(in.FontColor, 0x00FF00);
    EXPECT_EQ(in.FontStyle, 3);
    EXPECT_EQ(in.LanguageId, 2052);
    EXPECT_EQ(in.Sender, 10001);
    EXPECT_EQ(in.Sequence, 5);
    EXPECT_EQ(in.GetData()->ServerSessionNo, 77);

    // Signed again with another key (as a relay that does not re-mask would),
    // the packet checks but the text comes out garbled.
    uint8_t other[16] = {9};
    const size_t len = p.size();
    // 16 bytes of room are added while signing, and the packet is cut back to its own length
    // afterwards.
    p.resize(len + 16);
    jx::Sign(p.data(), len, other);
    p.resize(len);
    TChatMessageReqCtrl wrong;
    wrong.SetSecret(other);
    ASSERT_EQ(wrong.Decode(p.data(), p.size()), 0);
    // The signature checks under the other key, but the mask is derived from that key, so the text
    // does not match.
    EXPECT_NE(wrong.Text16, text);
}

TEST(ChatMessageCodec, DefaultsApplyAndNothingSurvivesFromTheLastDecode) {
    TChatMessageReqCtrl c;
    c.SetSecret(TestKey());
    Bytes full = [] {
        TChatMessageReqCtrl s;
        Sender(s).IsWide = true;
        s.Text16 = u"first";
        return Sent(s, s.BuildRequest(0));
    }();
    // A full decode comes first, so that any stale field left over would show in the checks below.
    ASSERT_EQ(c.Decode(full.data(), full.size()), 0);
    ASSERT_EQ(c.FontName, "Arial");

    // No format container and no scramble flag: 936, 8-bit text, no font, flag 1.
    uint8_t tick[4] = {0, 0, 0, 7};
    auto mask = ScrambleMask(tick, TestKey());
    uint8_t chunk[3] = {'a', 'b', 'c'};
    ApplyMask(chunk, 3, mask);
    Bytes bare = Build(PKT_CHAT_MESSAGE_REQ, 0, [&](jx::PacketWriter& w) {
        // Only the head attributes, the tick and one chunk: no format container and no scramble
        // flag.
        w.AddInt32(33, 1).Add(34, Bytes(16, 1).data(), 16).AddInt32(35, 10002);
        w.Add(27, tick, 4).Add(37, chunk, 3);
    });
    ASSERT_EQ(c.Decode(bare.data(), bare.size()), 0);
    EXPECT_EQ(c.LanguageId, 936);
    EXPECT_FALSE(c.IsWide);
    EXPECT_EQ(c.Text8, "abc");
    EXPECT_TRUE(c.Text16.empty());
    EXPECT_TRUE(c.FontName.empty());
    EXPECT_EQ(c.FontSize, 0);
    EXPECT_EQ(c.Kind, 1);
}

TEST(ChatMessageCodec, FormatSubAttributesOfWrongSizeAreSkipped) {
    TChatMessageReqCtrl c;
    c.SetSecret(TestKey());
    uint8_t wide2[2] = {0, 1};
    Bytes p = Build(PKT_CHAT_MESSAGE_REQ, 0, [&](jx::PacketWriter& w) {
        w.AddInt32(33, 1).Add(34, Bytes(16, 1).data(), 16).AddInt32(35, 10002);
        w.BeginVendor(54)
            .AddVendor(81, wide2, 2)        // sub-length 8: skipped, the text stays 8-bit
            .AddVendorWord(80, 1)           // wrong size for the language: skipped
            .AddVendorText(82, "Sim\0Sun")  // up to the first NUL
            .EndVendor();
        w.AddByte(67, 0).AddText(37, "plain");
    });
    ASSERT_EQ(c.Decode(p.data(), p.size()), 0);
    EXPECT_FALSE(c.IsWide);
    EXPECT_EQ(c.LanguageId, 936);
    // The name stops at its first NUL.
    EXPECT_EQ(c.FontName, "Sim");
    EXPECT_EQ(c.Text8, "plain");
}

TEST(ChatMessageCodec, FontNameLastInItsContainerIsExactlyItsValue) {
    TChatMessageReqCtrl c;
    c.SetSecret(TestKey());
    Bytes p = Build(PKT_CHAT_MESSAGE_REQ, 0, [&](jx::PacketWriter& w) {
        w.AddInt32(33, 1).Add(34, Bytes(16, 1).data(), 16).AddInt32(35, 10002);
        // The font name is the container's last sub-attribute, so its value runs exactly to the
        // container's end.
        w.BeginVendor(54).AddVendorInt32(80, 1033).AddVendorText(82, "Courier New").EndVendor();
    });
    ASSERT_EQ(c.Decode(p.data(), p.size()), 0);
    EXPECT_EQ(c.FontName, "Courier New");
    EXPECT_EQ(c.LanguageId, 1033);
}

// A font name of any length (a chat font set to a 3,000-character name) costs
// the message nothing: the name is cut to what its attribute holds, never inside a
// character, and the text and the rest of the format arrive.
TEST(ChatMessageCodec, ALongFontNameIsCutAndTheMessageStillGoes) {
    for (const std::string& name :
         {std::string(3000, 'F'), std::string(250, 'G'), std::string(204, 'x') + "\xC3\xA9zz"}) {
        SCOPED_TRACE(name.size());
        TChatMessageReqCtrl out;
        Sender(out).IsWide = true;
        out.FontName = name;
        out.Text16 = u"still here";
        Bytes p = Sent(out, out.BuildRequest(0));
        TChatMessageReqCtrl in;
        in.SetSecret(TestKey());
        ASSERT_EQ(in.Decode(p.data(), p.size()), 0);
        EXPECT_EQ(in.Text16, u"still here");
        EXPECT_EQ(in.FontStyle, 3);
        ASSERT_FALSE(in.FontName.empty());
        // At most 205 bytes survive, and the kept bytes must be a prefix of the name.
        EXPECT_LE(in.FontName.size(), 205u);
        EXPECT_EQ(name.compare(0, in.FontName.size(), in.FontName), 0);
        EXPECT_NE(uint8_t(in.FontName.back()), 0xC3) << "cut inside a character";
    }
}

// Malformed packets every decoder must refuse (7), with a log line.
TEST(ChatCodecs, MalformedPacketsAreRefusedWithALogLine) {
    const Bytes sid(16, 2);
    uint8_t tick[4] = {0, 0, 0, 1};
    struct Case {
        const char* what;
        Bytes packet;
        std::function<int(const Bytes&, jx::TLogMethod)> decode;
    };
    auto asMessage = [](const Bytes& p, jx::TLogMethod log) {
        TChatMessageReqCtrl c(std::move(log));
        c.SetSecret(TestKey());
        return c.Decode(p.data(), p.size());
    };
    auto asInvite = [](const Bytes& p, jx::TLogMethod log) {
        TChatInviteReqCtrl c(std::move(log));
        c.SetSecret(TestKey());
        return c.Decode(p.data(), p.size());
    };
    auto asStatus = [](const Bytes& p, jx::TLogMethod log) {
        TOnLineStatusNotifyCtrl c(std::move(log));
        c.SetSecret(TestKey());
        return c.Decode(p.data(), p.size());
    };
    // Writes the two head attributes, 33 and 34, that most cases share.
    auto head = [&](jx::PacketWriter& w) { w.AddInt32(33, 1).Add(34, sid.data(), 16); };
    const Case cases[] = {
        {"addressee of length 5",
         Build(66, 0,
               [&](jx::PacketWriter& w) {
                   head(w);
                   w.AddInt32(35, 1);
                   uint8_t v[3] = {};
                   w.Add(36, v, 3);
               }),
         asMessage},
        {"no sender", Build(66, 0, head), asMessage},
        {"empty text chunk",
         Build(66, 0,
               [&](jx::PacketWriter& w) {
                   head(w);
                   w.AddInt32(35, 1).Add(27, tick, 4).Add(37, tick, 0).AddInt32(38, 1);
               }),
         asMessage},
        {"scrambled chunk before the tick",
         Build(66, 0,
               [&](jx::PacketWriter& w) {
                   head(w);
                   w.AddInt32(35, 1).AddText(37, "x").Add(27, tick, 4);
               }),
         asMessage},
        {"short session id",
         Build(66, 0,
               [&](jx::PacketWriter& w) {
                   w.AddInt32(33, 1).Add(34, sid.data(), 15).AddInt32(35, 1);
               }),
         asMessage},
        {"member container under 9 bytes",
         Build(63, 0,
               [&](jx::PacketWriter& w) {
                   head(w);
                   w.AddInt32(35, 1).AddInt32(36, 2);
                   uint8_t v[6] = {0, 0, 0, 10, 47, 6};
                   w.Add(46, v, 6);
               }),
         asInvite},
        {"invitation without inviter", Build(63, 0, head), asInvite},
        {"presence of two bytes",
         Build(77, 0, [&](jx::PacketWriter& w) { w.AddInt32(35, 1).AddWord(44, 1); }), asStatus},
        {"presence without state", Build(77, 0, [&](jx::PacketWriter& w) { w.AddInt32(35, 1); }),
         asStatus},
        {"signed with another key",
         Build(
             77, 0, [&](jx::PacketWriter& w) { w.AddInt32(35, 1).AddByte(44, 1); },
             Bytes(16, 0).data()),
         asStatus},
    };
    for (const auto& tc : cases) {
        int logs = 0;
        // Each decoder must return exactly 7 and log at least one line.
        EXPECT_EQ(tc.decode(tc.packet, [&](uint8_t, const std::string&) { ++logs; }), 7) << tc.what;
        EXPECT_GT(logs, 0) << tc.what;
    }
    // Short records never get past the parser.
    Bytes shortPacket = {66, 0, 0, 10, 1, 2, 3, 4, 5, 6};
    // A record too short to parse is only required to fail with some nonzero code.
    EXPECT_NE(asMessage(shortPacket, {}), 0);
}

TEST(ChatInviteCodec, MemberListHoldsAtMost25AndIsLeftOutWhenEmpty) {
    TChatInviteReqCtrl c;
    c.SetSecret(TestKey());
    c.Sender = 1;
    c.Invitee = 2;
    c.Kind = 0;
    Bytes empty = Sent(c, c.BuildRequest(0));
    // With no members, attribute 46 is left out of the packet.
    EXPECT_EQ(Types(empty), (std::vector<uint8_t>{33, 34, 35, 36, 56}));

    // 30 members are added, but only the first 25 (100 to 124) come back from the decoder.
    for (int i = 0; i < 30; ++i) c.GetData()->AddMember(100 + i);
    Bytes p = Sent(c, c.BuildRequest(0));
    EXPECT_EQ(Types(p), (std::vector<uint8_t>{33, 34, 35, 36, 46, 56}));
    TChatInviteReqCtrl in;
    in.SetSecret(TestKey());
    ASSERT_EQ(in.Decode(p.data(), p.size()), 0);
    ASSERT_EQ(in.GetData()->MemberCount, 25);
    EXPECT_EQ(in.GetData()->Members[0], 100);
    EXPECT_EQ(in.GetData()->Members[24], 124);
    EXPECT_EQ(in.Kind, 0);

    // The answers echo what was decoded; the refusal adds the reason last.
    EXPECT_EQ(Types(Sent(in, in.BuildAck(7))), (std::vector<uint8_t>{33, 34, 35, 36}));
    in.SetReason(34);
    Bytes nak = Sent(in, in.BuildNak(7));
    EXPECT_EQ(nak[0], PKT_CHAT_INVITE_NAK);
    EXPECT_EQ(nak[1], 7);
    EXPECT_EQ(Types(nak), (std::vector<uint8_t>{33, 34, 35, 36, 9}));
}

TEST(FriendRequestCodec, TextKeepsAtMost64Units) {
    TAddAsFriendReqCtrl c;
    c.SetSecret(TestKey());
    c.Sender = 10001;
    c.Target = 10002;
    // 70 units go in and SetText keeps 64, which are 128 bytes on the wire.
    c.SetText(std::u16string(70, u'\u4F60'));
    EXPECT_EQ(c.GetText().size(), 64u);
    Bytes p = Sent(c, c.BuildRequest(0));
    EXPECT_EQ(testing::Find(Parse(p), ATTR_FRIEND_TEXT)->ValueLen(), 128u);

    // A peer that sends 70 units: the first 64 arrive.
    std::u16string seventy;
    // The units cycle through a to z, so a wrong cut position would show in the comparison.
    for (int i = 0; i < 70; ++i) seventy.push_back(char16_t(u'a' + i % 26));
    Bytes raw = Build(78, 0, [&](jx::PacketWriter& w) {
        w.AddInt32(35, 10001).AddInt32(36, 10002).AddText16(5, seventy);
    });
    TAddAsFriendReqCtrl in;
    in.SetSecret(TestKey());
    ASSERT_EQ(in.Decode(raw.data(), raw.size()), 0);
    EXPECT_EQ(in.GetText(), seventy.substr(0, 64));
    EXPECT_EQ(in.Sender, 10001);

    // Answers: accepted 35, 36; refused adds reason 25 last; empty text sends no attribute 5.
    in.SetText(u"");
    EXPECT_EQ(Types(Sent(in, in.BuildRequest(0))), (std::vector<uint8_t>{35, 36}));
    in.SetReason(25);
    Bytes nak = Sent(in, in.BuildNak(0));
    EXPECT_EQ(nak[0], PKT_ADD_FRIEND_NAK);
    EXPECT_EQ(Types(nak), (std::vector<uint8_t>{35, 36, 9}));
}

TEST(PresenceCodec, AddresseeLeftOutWhenZeroAndAllBitsForMinusOne) {
    TOnLineStatusNotifyCtrl c;
    c.SetSecret(TestKey());
    c.Sender = 10001;
    c.State = 5;
    // Target stays 0 here, so the addressee attribute 36 is absent.
    EXPECT_EQ(Types(Sent(c, c.BuildRequest(0))), (std::vector<uint8_t>{35, 44, 45}));
    c.Target = -1;
    Bytes p = Sent(c, c.BuildRequest(0));
    // A target of -1 goes out as 0xFFFFFFFF.
    EXPECT_EQ(testing::Find(Parse(p), ATTR_TARGET)->AsUInt32(), 0xFFFFFFFFu);
    TOnLineStatusNotifyCtrl in;
    in.SetSecret(TestKey());
    ASSERT_EQ(in.Decode(p.data(), p.size()), 0);
    EXPECT_EQ(in.State, 5);
    // ReplyWanted was never set on the sender and decodes as 0.
    EXPECT_EQ(in.ReplyWanted, 0);
}

}  // namespace
}  // namespace morvandel::chat
