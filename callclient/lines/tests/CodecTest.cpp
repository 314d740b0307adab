/*
 * Checks the call-signalling codecs in both directions. Builders run on a sample call record, and
 * their packets are parsed back into attribute types and values. Packets assembled with
 * ServerPacket are fed to each codec's Decode. A packet starts with a code byte, an identifier
 * byte and a big-endian total length, followed by type-length attributes. Many attributes are
 * vendor containers: four vendor bytes, then sub-type, sub-length and value. Codecs carry the
 * tests' shared key so signed packets verify. Decode returns 0 on success, and the tests expect 7
 * when a packet is refused.
 */
#include <gtest/gtest.h>

#include <functional>

#include "TestSupport.h"
#include "foundation/RadiusDef.h"
#include "lines/ConnectionCtrls.h"

using namespace morvandel;
using namespace morvandel::test;

namespace {

// The record fills every field the builders write, including two local candidates, an external
// address and a media path, so each builder has something to emit. The external port 0x9C40 is
// 40000 and appears as the bytes 0x9C, 0x40 in the Setup test.
TCallRecord SampleRecord() {
    TCallRecord r;
    r.EndpointId = 0x01020304;
    r.ConnectionId = 0x0A0B0C0D;
    r.SessionId = Sid(0x40);
    SetNumberField(r.CallerNumber, "8001");
    SetNumberField(r.CalledNumber, "8002");
    r.SelfTunnel = 1;
    r.LocalCandidates.Count = 2;
    r.LocalCandidates.Items[0] = Addr(1, 2, 3, 4, 5060);
    r.LocalCandidates.Items[1] = Addr(10, 0, 0, 7, 5002);
    r.LocalCandidates.External = Addr(203, 0, 113, 9, 0x9C40);
    r.RTPpathState = 1;
    r.LocalMediaAddress = Addr(10, 0, 0, 7, 5002);
    r.RemoteMediaAddress = Addr(10, 0, 0, 8, 5004);
    return r;
}

// Copies the first len bytes of the send buffer; len is a builder's return value, so a builder
// that wrote nothing gives an empty vector.
std::vector<uint8_t> Sent(jx::TPackageCtrl& c, int len) {
    return std::vector<uint8_t>(c.GetSendBuffer(), c.GetSendBuffer() + len);
}

// Returns the attribute types in wire order and fails the current test if parsing does not return
// 0. Order matters because the builder tests compare whole sequences.
std::vector<uint8_t> TypesOf(const std::vector<uint8_t>& p) {
    jx::TAttribList list;
    EXPECT_EQ(jx::FormatProtocolData(p.data(), p.size(), list), 0);
    std::vector<uint8_t> t;
    for (const auto& a : list) t.push_back(a.Type);
    return t;
}

// The value bytes of the first attribute of a type.
std::vector<uint8_t> ValueOf(const std::vector<uint8_t>& p, uint8_t type) {
    // Returns empty when the type is absent; the parse result is not checked, so a malformed
    // packet also reads as empty.
    jx::TAttribList list;
    jx::FormatProtocolData(p.data(), p.size(), list);
    for (const auto& a : list)
        if (a.Type == type) return std::vector<uint8_t>(a.Value, a.Value + a.ValueLen());
    return {};
}

// A codec that shares the tests' key.
template <typename C>
struct Keyed : C {
    // The key is set in the constructor, so the codec signs and verifies from its first use.
    Keyed() { this->SetSecret(kKey); }
};

// Each call uses a fresh keyed codec. The record and reason 35 are set before fn runs the builder
// under test and returns its length, so NAK builders have a result to write.
template <typename C, typename Fn>
std::vector<uint8_t> BuildWith(const TCallRecord& r, Fn fn) {
    Keyed<C> codec;
    codec.SetBody(r);
    codec.SetReason(35);
    const int len = fn(codec);
    return std::vector<uint8_t>(codec.GetSendBuffer(), codec.GetSendBuffer() + len);
}

template <typename C>
std::function<int(const std::vector<uint8_t>&)> Dec() {
    auto codec = std::make_shared<Keyed<C>>();
    return [codec](const std::vector<uint8_t>& p) { return codec->Decode(p.data(), p.size()); };
}

}  // namespace

// 5060 is 0x13C4, so the port travels as 0x13, 0xC4 after the four octets in reverse order, and
// GetMediaAddress undoes both.
TEST(CallCodecs, MediaAddressTravelsWithOctetsReversedAndPortBigEndian) {
    uint8_t b[6];
    PutMediaAddress(b, Addr(1, 2, 3, 4, 5060));
    EXPECT_EQ(std::vector<uint8_t>(b, b + 6), (std::vector<uint8_t>{4, 3, 2, 1, 0x13, 0xC4}));
    EXPECT_EQ(GetMediaAddress(b), Addr(1, 2, 3, 4, 5060));
}

TEST(CallCodecs, AdmissionRequestLayout) {
    struct Case {
        const char* caller;
        std::vector<uint8_t> types;
    };
    // With an empty caller number, attribute 16 is left out rather than sent empty, and the other
    // attributes keep their order.
    for (const Case& c : {Case{"8001", {2, 29, 17, 16, 27}}, Case{"", {2, 29, 16, 27}}}) {
        Keyed<TConnectionARQ> arq;
        TCallRecord r = SampleRecord();
        SetNumberField(r.CallerNumber, c.caller);
        arq.SetBody(r);
        const auto p = Sent(arq, arq.BuildRequest(5));
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p[0], CODE_ARQ);
        EXPECT_EQ(p[1], 5);
        // The length field counts the whole packet, header included.
        EXPECT_EQ(jx::GetBE16(&p[2]), p.size());
        EXPECT_TRUE(jx::VerifyAuthenticator(p.data(), p.size(), kKey));
        EXPECT_EQ(TypesOf(p), c.types) << "caller '" << c.caller << "'";
        // Called party: vendor 10, sub 1, sub-length 6 + 4, the text without NUL.
        EXPECT_EQ(ValueOf(p, CATTR_CALLED),
                  (std::vector<uint8_t>{0, 0, 0, 10, 1, 10, '8', '0', '0', '2'}));
        // Endpoint id 0x01020304 is written big-endian as 1, 2, 3, 4.
        EXPECT_EQ(ValueOf(p, CATTR_ENDPOINT_ID), (std::vector<uint8_t>{1, 2, 3, 4}));
    }
}

TEST(CallCodecs, SetupRequestCarriesCandidatesThenOneContainerPerCodec) {
    Keyed<TConnectionSetup> setup;
    const std::vector<TCodecEntry> codecs{{2, 50, 1, 0}, {16, 3, 0, 1}};
    setup.SetCodecList(&codecs);
    setup.SetBody(SampleRecord());
    const auto p = Sent(setup, setup.BuildRequest(0));
    // The two codec entries give two attributes 20; ValueOf below returns only the first.
    EXPECT_EQ(TypesOf(p), (std::vector<uint8_t>{2, 18, 29, 27, 28, 19, 20, 20}));
    EXPECT_EQ(ValueOf(p, CATTR_TUNNEL), (std::vector<uint8_t>{1}));
    const std::vector<uint8_t> candidates{
        0, 0, 0, 10, 32, 12, 4, 3,   2, 1,   0x13, 0xC4,  // 1.2.3.4:5060
        0, 0, 0, 10, 32, 12, 7, 0,   0, 10,  0x13, 0x8A,  // 10.0.0.7:5002
        0, 0, 0, 10, 34, 12, 9, 113, 0, 203, 0x9C, 0x40};
    EXPECT_EQ(ValueOf(p, CATTR_CANDIDATES), candidates);
    // Entry {2, 50, 1, 0} becomes four vendor blocks, sub-types 50 to 53, each with sub-length 7
    // and one value byte: 2, 50, 1 and 0 in order.
    EXPECT_EQ(ValueOf(p, CATTR_CODEC),
              (std::vector<uint8_t>{0, 0, 0, 10, 50, 7, 2, 0, 0, 0, 10, 51, 7, 50,
                                    0, 0, 0, 10, 52, 7, 1, 0, 0, 0, 10, 53, 7, 0}));
}

// Every case uses the same sample record and reason 35 and expects an exact sequence of types.
// Each NAK ends in attribute 9, the result, and ACKs stop after 2, 18, 29. The mode-change request
// and ACK write 18, 29, 20 with no attribute 2.
TEST(CallCodecs, BuildersWriteTheirAttributesInOrder) {
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> build;
        uint8_t code;
        std::vector<uint8_t> types;
    };
    const TCallRecord r = SampleRecord();
    const std::vector<Case> cases{
        {"DRQ",
         [&] { return BuildWith<TConnectionDRQ>(r, [](auto& c) { return c.BuildRequest(0); }); },
         CODE_DRQ,
         {2, 18, 29, 27, 12}},
        {"CCF",
         [&] { return BuildWith<TConnectionCRQ>(r, [](auto& c) { return c.BuildAck(0); }); },
         CODE_CCF,
         {2, 18, 29}},
        {"CRQ NAK",
         [&] { return BuildWith<TConnectionCRQ>(r, [](auto& c) { return c.BuildNak(0); }); },
         CODE_CRQ_NAK,
         {2, 18, 29, 9}},
        {"Setup2",
         [&] { return BuildWith<TConnectionSetup2>(r, [](auto& c) { return c.BuildRequest(0); }); },
         CODE_SETUP2,
         {2, 18, 29, 27, 32}},
        {"Alerting",
         [&] {
             return BuildWith<TConnectionAlerting>(r, [](auto& c) { return c.BuildRequest(0); });
         },
         CODE_ALERTING,
         {2, 18, 29, 27}},
        {"Alerting ACK",
         [&] { return BuildWith<TConnectionAlerting>(r, [](auto& c) { return c.BuildAck(0); }); },
         CODE_ALERTING_ACK,
         {2, 18, 29}},
        {"Alerting NAK",
         [&] { return BuildWith<TConnectionAlerting>(r, [](auto& c) { return c.BuildNak(0); }); },
         CODE_ALERTING_NAK,
         {2, 18, 29, 9}},
        {"Start",
         [&] { return BuildWith<TConnectionStart>(r, [](auto& c) { return c.BuildRequest(0); }); },
         CODE_START,
         {2, 18, 29, 27}},
        {"Start ACK",
         [&] { return BuildWith<TConnectionStart>(r, [](auto& c) { return c.BuildAck(0); }); },
         CODE_START_ACK,
         {2, 18, 29}},
        {"Start NAK",
         [&] { return BuildWith<TConnectionStart>(r, [](auto& c) { return c.BuildNak(0); }); },
         CODE_START_NAK,
         {2, 18, 29, 9}},
        {"ModeChange",
         [&] {
             return BuildWith<TConnectionModeChange>(r, [](auto& c) { return c.BuildRequest(0); });
         },
         CODE_MODE_CHANGE,
         {18, 29, 20}},
        {"ModeChange ACK",
         [&] { return BuildWith<TConnectionModeChange>(r, [](auto& c) { return c.BuildAck(0); }); },
         CODE_MODE_CHANGE_ACK,
         {18, 29, 20}},
        {"ModeChange NAK",
         [&] { return BuildWith<TConnectionModeChange>(r, [](auto& c) { return c.BuildNak(0); }); },
         CODE_MODE_CHANGE_NAK,
         {2, 18, 29, 9}},
        {"UserInput",
         [&] {
             return BuildWith<TConnectionUserInput>(r, [](auto& c) {
                 // The key sent is the one set on the codec, so it must be assigned before
                 // BuildRequest.
                 c.Key = '5';
                 return c.BuildRequest(0);
             });
         },
         CODE_USER_INPUT,
         {2, 18, 29, 27, 24}},
        {"IRQ",
         [&] { return BuildWith<TConnectionIRQ>(r, [](auto& c) { return c.BuildRequest(0); }); },
         CODE_IRQ,
         {2, 18, 29, 27}},
    };
    for (const auto& c : cases) {
        const auto p = c.build();
        // A builder that returns 0 gives an empty vector; this guard stops the case before p[0] is
        // read.
        ASSERT_GE(p.size(), 20u) << c.name;
        EXPECT_EQ(p[0], c.code) << c.name;
        EXPECT_EQ(TypesOf(p), c.types) << c.name;
        EXPECT_TRUE(jx::VerifyAuthenticator(p.data(), p.size(), kKey)) << c.name;
    }
    // Reason and the DRQ's own reason field.
    TConnectionDRQ drq;
    drq.SetBody(r);
    drq.DrqReason = 25;
    const auto p = Sent(drq, drq.BuildRequest(0));
    EXPECT_EQ(ValueOf(p, CATTR_DRQ_REASON), (std::vector<uint8_t>{0, 0, 0, 25}));
}

TEST(CallCodecs, KindsWithoutAnAnswerOrRequestBuildNothing) {
    TConnectionARQ arq;
    TConnectionDRQ drq;
    TConnectionIRQ irq;
    TConnectionSetup setup;
    TConnectionSetup2 setup2;
    TConnectionUserInput ui;
    TConnectionCRQ crq;
    // These kinds only send requests, so BuildAck and BuildNak write nothing and return 0. CRQ is
    // the reverse: it answers with CCF or NAK but builds no request.
    for (jx::TPackageCtrl* c :
         std::initializer_list<jx::TPackageCtrl*>{&arq, &drq, &irq, &setup, &setup2, &ui}) {
        EXPECT_EQ(c->BuildAck(0), 0);
        EXPECT_EQ(c->BuildNak(0), 0);
    }
    EXPECT_EQ(crq.BuildRequest(0), 0);
}

TEST(CallCodecs, AdmissionConfirmDecodes) {
    ServerPacket s(CODE_ACF, 3);
    // The result comes before the header attributes, and attribute 15 sits between them, so
    // decoding must not depend on that order. Sub-type 99 inside the account container is skipped,
    // and the admit value after it is still read.
    s.Result(0);
    s.W().AddByte(CATTR_15, 9);
    s.Head(777, Sid(1));
    s.W()
        .BeginVendor(CATTR_ACCOUNT)
        .AddVendorInt32(SUB_ACCOUNT_VALUE, 1500)
        .AddVendorWord(99, 1)
        .AddVendorInt32(SUB_ADMIT_VALUE, 60)
        .EndVendor();
    const auto p = s.Done();
    Keyed<TConnectionARQ> arq;
    ASSERT_EQ(arq.Decode(p.data(), p.size()), 0);
    EXPECT_EQ(arq.Body().ConnectionId, 777);
    EXPECT_EQ(arq.Body().Attr15, 9);
    EXPECT_EQ(arq.Body().AccountValue, 1500);
    EXPECT_EQ(arq.Body().AdmitValue, 60);
    EXPECT_EQ(arq.Body().SessionId, Sid(1));
}

TEST(CallCodecs, WrongAttributeLengthsAreRefused) {
    struct Case {
        const char* name;
        std::function<int(const std::vector<uint8_t>&)> decode;
        std::function<void(jx::PacketWriter&)> add;
    };
    // Case names give an attribute's whole length: the three bytes here plus the two-byte
    // type-length header make 5.
    const uint8_t five[3] = {0, 0, 1};
    const std::vector<Case> cases{
        {"ACF 18 of length 5", Dec<TConnectionARQ>(),
         [&](jx::PacketWriter& w) { w.Add(CATTR_CONNECTION_ID, five, 3); }},
        {"DRQ 12 of length 4", Dec<TConnectionDRQ>(),
         [](jx::PacketWriter& w) { w.AddWord(CATTR_DRQ_REASON, 1); }},
        {"Setup 14 of length 4", Dec<TConnectionSetup>(),
         [](jx::PacketWriter& w) { w.AddWord(CATTR_CALL_MODEL, 1); }},
        {"Setup 19 shorter than 9", Dec<TConnectionSetup>(),
         [&](jx::PacketWriter& w) { w.Add(CATTR_CANDIDATES, five, 3); }},
        {"Setup candidate of 7 bytes", Dec<TConnectionSetup>(),
         [](jx::PacketWriter& w) {
             const uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
             w.BeginVendor(CATTR_CANDIDATES).AddVendor(SUB_CANDIDATE, seven, 7).EndVendor();
         }},
        {"Setup2 path with a sub-length below 6", Dec<TConnectionSetup2>(),
         [](jx::PacketWriter& w) {
             // Sub-length 3 is smaller than the six bytes of a sub-attribute header.
             const uint8_t bad[7] = {0, 0, 0, 10, 37, 3, 1};
             w.Add(CATTR_MEDIA_PATH, bad, 7);
         }},
        {"Setup2 path running past its container", Dec<TConnectionSetup2>(),
         [](jx::PacketWriter& w) {
             // Sub-length 12 announces more than the two value bytes that follow inside the
             // container.
             const uint8_t bad[8] = {0, 0, 0, 10, 38, 12, 1, 2};
             w.Add(CATTR_MEDIA_PATH, bad, 8);
         }},
        {"Alerting 29 of length 17", Dec<TConnectionAlerting>(),
         [](jx::PacketWriter& w) {
             // 15 bytes plus the header make 17, where a 16-byte session id needs 18.
             const uint8_t id[15] = {};
             w.Add(CATTR_SESSION_ID, id, 15);
         }},
        {"ModeChange 9 of length 3", Dec<TConnectionModeChange>(),
         [](jx::PacketWriter& w) { w.AddByte(CATTR_RESULT, 1); }},
    };
    for (const auto& c : cases) {
        ServerPacket s(CODE_ACF);
        // Every packet gets a valid connection id and session first, so the one added attribute
        // decides the refusal code 7.
        s.Head(1, Sid(2));
        c.add(s.W());
        const auto p = s.Done();
        EXPECT_EQ(c.decode(p), 7) << c.name;
    }
}

TEST(CallCodecs, OfferReadsNumbersAndTextOnlyWhenTheyFit) {
    struct Case {
        size_t numberLen;
        size_t textLen;
        bool numberKept;
        bool textKept;
    };
    // 31 and 127 are the longest lengths kept. One more and the value is dropped whole, leaving
    // the field empty rather than cut short.
    for (const Case& c : {Case{31, 127, true, true}, Case{32, 128, false, false}}) {
        ServerPacket s(CODE_CRQ, 8);
        s.Head(5, Sid(3));
        const std::string number(c.numberLen, '7'), text(c.textLen, 'x');
        s.W().BeginVendor(CATTR_CALLED).AddVendorText(SUB_NUMBER, number).EndVendor();
        s.W()
            .BeginVendor(CATTR_CALLING)
            .AddVendorText(SUB_NUMBER, number)
            .AddVendorText(SUB_CALLER_TEXT, text)
            .AddVendorInt32(SUB_CALLER_ID, 4242)
            .EndVendor();
        const auto p = s.Done();
        Keyed<TConnectionCRQ> crq;
        ASSERT_EQ(crq.Decode(p.data(), p.size()), 0);
        const TCallRecord& r = crq.Body();
        EXPECT_EQ(FieldText(r.CalledNumber, kNumberSize), c.numberKept ? number : "");
        EXPECT_EQ(FieldText(r.CallerNumber, kNumberSize), c.numberKept ? number : "");
        EXPECT_EQ(FieldText(r.CallerText, kCallerTextSize), c.textKept ? text : "");
        // CallerId still decodes when the texts beside it in the same container are dropped.
        EXPECT_EQ(r.CallerId, 4242);
        EXPECT_EQ(r.ConnectionId, 5);
    }
}

TEST(CallCodecs, SetupAnswerTakesFirstCodecAndLaterModeChangeCapability) {
    struct Case {
        std::vector<TCodecEntry> containers;
        TCodecEntry chosen;
        uint8_t modeChange;
    };
    // The first container always becomes Codec. Only a style-254 container after the first sets
    // ModeChangeAllowed; 254 in first place is simply the chosen codec and leaves it at 0.
    const std::vector<Case> cases{
        {{{3, 20, 0, 1}, {254, 0, 0, 0}}, {3, 20, 0, 1}, 1},
        {{{254, 1, 0, 0}}, {254, 1, 0, 0}, 0},
        {{{3, 20, 0, 0}, {16, 3, 0, 0}}, {3, 20, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        ServerPacket s(CODE_SETUP_ACK, 1);
        s.Head(9, Sid(4));
        s.W().AddByte(CATTR_CALL_MODEL, 2);
        for (const auto& e : c.containers) AddCodec(s.W(), e);
        const auto p = s.Done();
        Keyed<TConnectionSetup> setup;
        ASSERT_EQ(setup.Decode(p.data(), p.size()), 0);
        EXPECT_EQ(setup.Body().Codec, c.chosen);
        EXPECT_EQ(setup.Body().ModeChangeAllowed, c.modeChange);
        EXPECT_EQ(setup.Body().CallModel, 2);
        EXPECT_EQ(setup.Body().PeerTunnel, 1) << "absent attribute 28 reads as 1";
    }
}

TEST(CallCodecs, SetupAnswerKeepsAtMostSixteenCandidates) {
    ServerPacket s(CODE_SETUP_ACK, 1);
    s.Head(9, Sid(4));
    s.W().AddByte(CATTR_TUNNEL, 0);
    s.W().BeginVendor(CATTR_CANDIDATES);
    for (uint8_t i = 0; i < 20; ++i) AddAddr(s.W(), SUB_CANDIDATE, Addr(10, 1, 0, i, 6000 + i));
    AddAddr(s.W(), SUB_EXTERNAL, Addr(198, 51, 100, 1, 7000));
    s.W().EndVendor();
    const auto p = s.Done();
    Keyed<TConnectionSetup> setup;
    ASSERT_EQ(setup.Decode(p.data(), p.size()), 0);
    const auto& pc = setup.Body().PeerCandidates;
    EXPECT_EQ(pc.Count, 16);
    EXPECT_EQ(pc.Items[15], Addr(10, 1, 0, 15, 6015));
    EXPECT_EQ(pc.External, Addr(198, 51, 100, 1, 7000));
    EXPECT_EQ(setup.Body().PeerTunnel, 0);
}

TEST(CallCodecs, Setup2RoundTrip) {
    Keyed<TConnectionSetup2> out;
    out.SetBody(SampleRecord());
    const auto p = Sent(out, out.BuildRequest(0));
    // A second keyed codec decodes what the first built, so the media-path container round-trips.
    Keyed<TConnectionSetup2> in;
    ASSERT_EQ(in.Decode(p.data(), p.size()), 0);
    EXPECT_EQ(in.Body().RTPpathState, 1);
    EXPECT_EQ(in.Body().LocalMediaAddress, Addr(10, 0, 0, 7, 5002));
    EXPECT_EQ(in.Body().RemoteMediaAddress, Addr(10, 0, 0, 8, 5004));
    EXPECT_EQ(in.Body().ConnectionId, 0x0A0B0C0D);
}

TEST(CallCodecs, UserInputKeyOfWrongLengthReadsAsZeroButIsAccepted) {
    ServerPacket s(CODE_USER_INPUT);
    s.Head(1, Sid(5));
    const uint8_t two[2] = {'9', '9'};
    s.W().Add(CATTR_KEY, two, 2);
    const auto p = s.Done();
    Keyed<TConnectionUserInput> ui;
    // Key is preset to 'x' to show that Decode overwrites it: a two-byte key is stored as 0 while
    // the packet is still accepted.
    ui.Key = 'x';
    EXPECT_EQ(ui.Decode(p.data(), p.size()), 0);
    EXPECT_EQ(ui.Key, 0);
}

TEST(CallCodecs, UserInputStopsAtTheKeySoALaterSessionIsNotRead) {
    ServerPacket s(CODE_USER_INPUT);
    s.W().AddInt32(CATTR_CONNECTION_ID, 1).AddByte(CATTR_KEY, '3');
    // The session id follows the key and is never read, so the packet counts as lacking a session
    // and is refused with 7.
    s.W().Add(CATTR_SESSION_ID, Sid(5).data(), 16);
    const auto p = s.Done();
    Keyed<TConnectionUserInput> ui;
    EXPECT_EQ(ui.Decode(p.data(), p.size()), 7);
}

TEST(CallCodecs, ModeChangeSkipsTheAuthenticatorAndDefaultsItsDescriptor) {
    const uint8_t otherKey[16] = {9};
    // The packet is signed with a different key and still decodes. A codec container holding only
    // the packet-time sub reads as style 254, packet time 3 and zeros.
    ServerPacket s(CODE_MODE_CHANGE, 0, otherKey);
    s.Head(1, Sid(6));
    s.W().BeginVendor(CATTR_CODEC).AddVendorByte(SUB_PACKET_TIME, 3).EndVendor();
    const auto p = s.Done();
    Keyed<TConnectionModeChange> mc;
    EXPECT_EQ(mc.Decode(p.data(), p.size()), 0);
    EXPECT_EQ(mc.Mode, (TCodecEntry{254, 3, 0, 0}));

    // Without attribute 20 the descriptor is all zero.
    ServerPacket bare(CODE_MODE_CHANGE_NAK);
    bare.Head(1, Sid(6)).Result(4);
    const auto q = bare.Done();
    // The same codec is reused, so an all-zero Mode shows that the earlier descriptor was cleared.
    EXPECT_EQ(mc.Decode(q.data(), q.size()), 0);
    EXPECT_EQ(mc.Mode, TCodecEntry{});
    EXPECT_EQ(mc.Reason(), 4);
}

TEST(CallCodecs, SignedPacketsWithAWrongAuthenticatorAreRefused) {
    const uint8_t otherKey[16] = {1};
    // Alerting signed with the wrong key is refused with 7.
    ServerPacket s(CODE_ALERTING, 0, otherKey);
    s.Head(1, Sid(7));
    const auto p = s.Done();
    Keyed<TConnectionAlerting> al;
    EXPECT_EQ(al.Decode(p.data(), p.size()), 7);

    // A reject the server cannot sign (reason 7) passes unsigned.
    ServerPacket arj(CODE_ARJ, 0, otherKey);
    arj.Head(0, Sid(7)).Result(7);
    const auto q = arj.Done();
    Keyed<TConnectionARQ> arq;
    // The ARJ carries the same wrong key but result 7, and it is accepted with its reason
    // readable.
    EXPECT_EQ(arq.Decode(q.data(), q.size()), 0);
    EXPECT_EQ(arq.Reason(), 7);
}

TEST(CallCodecs, NothingOfAnEarlierPacketSurvivesADecode) {
    Keyed<TConnectionDRQ> drq;
    ServerPacket first(CODE_DRQ);
    first.Head(11, Sid(8)).Result(3);
    first.W().AddInt32(CATTR_DRQ_REASON, 18);
    const auto p = first.Done();
    // The codec is kept for the next packet so the test can see what a refused decode leaves
    // behind.
    ASSERT_EQ(drq.Decode(p.data(), p.size()), 0);
    EXPECT_EQ(drq.DrqReason, 18);

    // A DRQ without session id is refused instead of reusing the last one.
    ServerPacket second(CODE_DRQ);
    second.W().AddInt32(CATTR_CONNECTION_ID, 11);
    const auto q = second.Done();
    // Session, DrqReason and Reason come back zero, not 18 and 3 from the first packet.
    EXPECT_EQ(drq.Decode(q.data(), q.size()), 7);
    EXPECT_EQ(drq.Body().SessionId, (std::array<uint8_t, 16>{}));
    EXPECT_EQ(drq.DrqReason, 0);
    EXPECT_EQ(drq.Reason(), 0);
}

TEST(CallCodecs, BaseParseErrorsPassThrough) {
    Keyed<TConnectionStart> start;
    const uint8_t shortPacket[10] = {43};
    // A 10-byte buffer is refused as too short; the second case passes one byte less than its
    // length field declares. Both codes come unchanged from the base parser.
    EXPECT_EQ(start.Decode(shortPacket, sizeof shortPacket), jx::PARSE_PACKAGE_SIZE);
    ServerPacket s(CODE_START);
    s.Head(1, Sid(9));
    auto p = s.Done();
    EXPECT_EQ(start.Decode(p.data(), p.size() - 1), jx::PARSE_DATA_SIZE);
}
