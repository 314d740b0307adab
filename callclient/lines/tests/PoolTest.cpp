/*
 * Drives a one-line TLines pool end to end without a network. The fixture feeds server packets
 * through Enqueue, captures outgoing packets and log lines in a Sink, records every host event,
 * and steps time through a manual tick source. Each test polls with WaitFor for a packet code,
 * event or state, then replies with a packet built for the line's current connection and session.
 * Replies must therefore follow the line's own sends. The decoders and the pool share kKey, so
 * tests can check outgoing packets field by field.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "TestSupport.h"
#include "foundation/MMTimerIRQs.h"
#include "lines/HostEvents.h"
#include "lines/LineMgmts.h"

using namespace morvandel;
using namespace morvandel::test;

namespace {

// Wraps a decoder type so each instance starts with kKey, the secret the pool also gets in SetUp,
// letting the test decode the packets the pool sent.
template <typename C>
struct Keyed : C {
    Keyed() { this->SetSecret(kKey); }
};

// Records one RaiseEvent call; null tells a null data pointer apart from an empty payload, which
// the LE_TalkStart check relies on.
struct HostEvent {
    int32_t id;
    std::vector<uint8_t> data;
    bool null;
};

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Waits until the manual source reports running before building the pool that ticks_
        // drives, so later Tick calls reach it.
        ASSERT_TRUE(WaitFor([&] { return source_->Running(); }));
        TLinesParams p;
        p.LineCount = 1;
        p.Ticks = &ticks_;
        p.ServerHost = "127.0.0.1";
        p.ServerPort = 1719;
        p.Log = [this](uint8_t level, const std::string& t) { sink_.Log(level, t); };
        p.MediaFactory = [this](const RTPCtrlParams&) {
            return std::make_unique<FakeMedia>(media_);
        };
        TLinesHost h;
        // Events may come from the pool's threads, so the push happens under mu_. The bytes are
        // copied during the call, so the test never reads the pool's buffer later.
        h.RaiseEvent = [this](int32_t id, const void* data, int32_t len) {
            std::lock_guard lock(mu_);
            const auto* b = static_cast<const uint8_t*>(data);
            events_.push_back({id, b ? std::vector<uint8_t>(b, b + len) : std::vector<uint8_t>{},
                               data == nullptr});
        };
        h.SendPacket = [this](const uint8_t* pkt, size_t n) { sink_.Packet(pkt, n); };
        pool_ = std::make_unique<TLines>(std::move(p), std::move(h));
        pool_->SetSecret(kKey);
        pool_->SetEndpointId(77);
        pool_->SetServerHost("127.0.0.1");
        pool_->SetTerminalId(8002);
    }
    // Stopping and waiting matter because the pool's callbacks capture this. pool_ is declared
    // last, so it is also destroyed before the members those callbacks use.
    void TearDown() override {
        if (pool_) {
            pool_->HangupAll();
            pool_->Stop();
            pool_->WaitFor();
        }
    }

    // Returns a copy so callers can scan it without holding mu_ while the pool adds events.
    std::vector<HostEvent> Events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    // Matches the earliest recorded event with that id, so a second event with the same id needs
    // its own count, as the DTMF check does.
    bool WaitEvent(int32_t id, HostEvent* out = nullptr) {
        return WaitFor([&] {
            for (const auto& e : Events())
                if (e.id == id) {
                    if (out) *out = e;
                    return true;
                }
            return false;
        });
    }
    bool WaitSent(uint8_t code) {
        return WaitFor([&] { return !sink_.LastOf(code).empty(); });
    }
    TSessionId Session() { return pool_->Line(0)->Record().SessionId; }
    int32_t Conn() { return pool_->Line(0)->Record().ConnectionId; }
    void Enqueue(const std::vector<uint8_t>& p) { pool_->Enqueue(p.data(), p.size()); }
    // A negative result leaves the result attribute out. The header takes the connection and
    // session the line holds now, so it must be built after the line has them.
    std::vector<uint8_t> Simple(uint8_t code, uint8_t id = 0, int32_t result = -1) {
        ServerPacket s(code, id);
        s.Head(Conn(), Session());
        if (result >= 0) s.Result(result);
        return s.Done();
    }
    // Answers SETUP with call model 2, which later appears in LE_WaitRemoteAnswer and
    // LE_WaitLocalAnswer. It uses one address as both candidate and external, and gives two codec
    // entries.
    std::vector<uint8_t> SetupAck() {
        ServerPacket s(CODE_SETUP_ACK, 2);
        s.Head(Conn(), Session());
        s.W().AddByte(CATTR_CALL_MODEL, 2);
        s.W().BeginVendor(CATTR_CANDIDATES);
        AddAddr(s.W(), SUB_CANDIDATE, Addr(10, 9, 9, 9, 6000));
        AddAddr(s.W(), SUB_EXTERNAL, Addr(10, 9, 9, 9, 6000));
        s.W().EndVendor();
        AddCodec(s.W(), {2, 50, 1, 0});
        AddCodec(s.W(), {254, 0, 0, 0});
        return s.Done();
    }
    std::vector<uint8_t> Setup2Ack() {
        ServerPacket s(CODE_SETUP2_ACK, 3);
        s.Head(Conn(), Session());
        s.W().BeginVendor(CATTR_MEDIA_PATH).AddVendorByte(SUB_PATH_STATE, 1);
        AddAddr(s.W(), SUB_LOCAL_ADDR, Addr(10, 0, 0, 1, 5002));
        AddAddr(s.W(), SUB_REMOTE_ADDR, Addr(10, 9, 9, 9, 6000));
        s.W().EndVendor();
        return s.Done();
    }
    // An offer carries its own connection 321 and a session from Sid(sidSeed), since no line
    // record exists yet; distinct seeds keep offers apart. Caller id 8001 shows up as the first
    // int32 of LE_NotifyCallin.
    std::vector<uint8_t> Crq(uint8_t id, const std::string& called, const std::string& text,
                             uint8_t sidSeed = 0x50) {
        ServerPacket s(CODE_CRQ, id);
        s.Head(321, Sid(sidSeed));
        s.W().BeginVendor(CATTR_CALLED).AddVendorText(SUB_NUMBER, called).EndVendor();
        s.W()
            .BeginVendor(CATTR_CALLING)
            .AddVendorText(SUB_NUMBER, "8001")
            .AddVendorText(SUB_CALLER_TEXT, text)
            .AddVendorInt32(SUB_CALLER_ID, 8001)
            .EndVendor();
        return s.Done();
    }
    TLineState State() { return pool_->Line(0)->State(); }

    std::shared_ptr<jx::TManualTickSource> source_ = std::make_shared<jx::TManualTickSource>();
    jx::TMMTimerIRQ ticks_{1000, source_};
    std::shared_ptr<FakeMedia::Shared> media_ = std::make_shared<FakeMedia::Shared>();
    Sink sink_;
    std::mutex mu_;
    std::vector<HostEvent> events_;
    std::unique_ptr<TLines> pool_;
};

// memcpy reads four bytes at any offset with no alignment requirement, in host byte order.
int32_t Int32At(const std::vector<uint8_t>& d, size_t at) {
    int32_t v;
    std::memcpy(&v, d.data() + at, 4);
    return v;
}

}  // namespace

TEST_F(PoolTest, OutgoingCallThroughThePoolRaisesHostEvents) {
    ASSERT_EQ(pool_->MakeCall("8001", "8002"), 0);
    EXPECT_EQ(pool_->SessionCount(), 1);
    ASSERT_TRUE(WaitSent(CODE_ARQ));
    EXPECT_EQ(sink_.Codes(), (std::vector<uint8_t>{CODE_ARQ}));
    // The ringback file is set on the media when the call starts, before any server reply.
    EXPECT_TRUE(media_->Has("SetRingbackFile C:\\Ringback.dat"));

    ServerPacket acf(CODE_ACF, 1);
    acf.Head(4711, Session());
    acf.W()
        .BeginVendor(CATTR_ACCOUNT)
        .AddVendorInt32(SUB_ACCOUNT_VALUE, 500)
        .AddVendorInt32(SUB_ADMIT_VALUE, -1)
        .EndVendor();
    Enqueue(acf.Done());
    HostEvent e;
    // The admitted event carries the ACF account value, then the admit value, as two int32s: 500
    // and -1 here.
    ASSERT_TRUE(WaitEvent(LE_CallAdmitted, &e));
    ASSERT_EQ(e.data.size(), 8u);
    EXPECT_EQ(Int32At(e.data, 0), 500);
    EXPECT_EQ(Int32At(e.data, 4), -1);

    ASSERT_TRUE(WaitSent(CODE_SETUP));
    Enqueue(SetupAck());
    ASSERT_TRUE(WaitSent(CODE_SETUP2));
    Enqueue(Setup2Ack());
    ASSERT_TRUE(WaitFor([&] { return State() == lsAddressed; }));
    Enqueue(Simple(CODE_ALERTING, 4));
    ASSERT_TRUE(WaitEvent(LE_WaitRemoteAnswer, &e));
    EXPECT_EQ(e.data, (std::vector<uint8_t>{2})) << "the call model";
    Enqueue(Simple(CODE_START, 5));
    ASSERT_TRUE(WaitEvent(LE_TalkStart, &e));
    // Talk start carries no payload at all, not an empty one.
    EXPECT_TRUE(e.null);

    // Mode change refused by the peer: event 22 with five zero bytes.
    ASSERT_EQ(pool_->RequestModeChange(0, 2, 30, 0), 0);
    // Result 28 in the NAK yields a result event of five zero bytes.
    Enqueue(Simple(CODE_MODE_CHANGE_NAK, 0, 28));
    ASSERT_TRUE(WaitEvent(LE_ModeChangeResult, &e));
    EXPECT_EQ(e.data, (std::vector<uint8_t>{0, 0, 0, 0, 0}));
    EXPECT_TRUE(sink_.Logged("Reveived ModeChangeReject package."));

    Enqueue(Simple(CODE_USER_INPUT));  // no key attribute: key 0
    ServerPacket key(CODE_USER_INPUT);
    key.Head(Conn(), Session());
    key.W().AddByte(CATTR_KEY, '7');
    Enqueue(key.Done());
    ASSERT_TRUE(WaitFor([&] {
        int n = 0;
        for (const auto& x : Events()) n += x.id == LE_RemoteDtmf;
        return n == 2;
    }));
    std::vector<uint8_t> keys;
    for (const auto& x : Events())
        if (x.id == LE_RemoteDtmf) keys.push_back(x.data.at(0));
    EXPECT_EQ(keys, (std::vector<uint8_t>{0, '7'}));

    ASSERT_EQ(pool_->Hangup(0, REASON_LOCAL_HANGUP), 0);
    ASSERT_TRUE(WaitEvent(LE_TalkEnd, &e));
    // A local hangup of a talking call reports reason 18.
    EXPECT_EQ(Int32At(e.data, 0), 18);
    EXPECT_EQ(pool_->SessionCount(), 0);
}

TEST_F(PoolTest, IncomingCallRaisesOfferAndRingingRecords) {
    Enqueue(Crq(6, "8002", std::string(100, 'T')));
    HostEvent e;
    ASSERT_TRUE(WaitEvent(LE_NotifyCallin, &e));
    // Traced from the checks, the layout is: int32 caller id at 0, caller text at 4 (100
    // characters cut to 63 plus a terminator), calling number at 68, and called number at 100,
    // ending at 132.
    ASSERT_EQ(e.data.size(), 132u);
    EXPECT_EQ(Int32At(e.data, 0), 8001);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&e.data[4])), std::string(63, 'T'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&e.data[68])), "8001");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&e.data[100])), "8002");
    EXPECT_EQ(pool_->SessionCount(), 1);
    // The line thread raises the offer between the confirm and the setup.
    ASSERT_TRUE(WaitSent(CODE_SETUP));
    // The confirm goes out before SETUP, and the offer event has already been raised by then.
    EXPECT_EQ(sink_.Codes(), (std::vector<uint8_t>{CODE_CCF, CODE_SETUP}));

    Enqueue(SetupAck());
    ASSERT_TRUE(WaitSent(CODE_SETUP2));
    Enqueue(Setup2Ack());
    // The pool goes on to alerting by itself.
    ASSERT_TRUE(WaitSent(CODE_ALERTING));
    Enqueue(Simple(CODE_ALERTING_ACK));
    ASSERT_TRUE(WaitEvent(LE_WaitLocalAnswer, &e));
    // The ringing record is the 132-byte call info plus one call-model byte.
    ASSERT_EQ(e.data.size(), 133u);
    EXPECT_EQ(e.data[132], 2) << "the call model follows the call info";

    // Putting down a ringing incoming call refuses it.
    ASSERT_EQ(pool_->Hangup(0, REASON_LOCAL_HANGUP), 0);
    ASSERT_TRUE(WaitEvent(LE_TalkEnd, &e));
    EXPECT_EQ(Int32At(e.data, 0), 25);
    // The reason 25 in the event is the same value the DRQ packet carries.
    Keyed<TConnectionDRQ> d;
    const auto p = sink_.LastOf(CODE_DRQ);
    ASSERT_EQ(d.Decode(p.data(), p.size()), 0);
    EXPECT_EQ(d.DrqReason, 25);
}

TEST_F(PoolTest, OffersAreRefusedWhenBusyOrNotAddressedHere) {
    struct Case {
        bool busy;
        const char* called;
        int32_t reason;
    };
    // A call to a number not addressed here expects 17; an offer while the line already has a call
    // expects 23.
    for (const Case& c : {Case{false, "9999", 17}, Case{true, "8002", 23}}) {
        if (c.busy) {
            ASSERT_EQ(pool_->MakeCall("8002", "8003"), 0);
            ASSERT_TRUE(WaitSent(CODE_ARQ));
        }
        // Counting from here keeps the ARQ sent by the busy case out of the count, so only the NAK
        // is measured.
        const size_t before = sink_.Count();
        Enqueue(Crq(44, c.called, "x", 0x60));
        ASSERT_TRUE(WaitSent(CODE_CRQ_NAK));
        const auto nak = sink_.LastOf(CODE_CRQ_NAK);
        EXPECT_EQ(nak[1], 44) << "the NAK answers the CRQ's identifier";
        Keyed<TConnectionCRQ> crq;
        ASSERT_EQ(crq.Decode(nak.data(), nak.size()), 0);
        EXPECT_EQ(crq.Reason(), c.reason);
        EXPECT_EQ(sink_.Count(), before + 1);
        EXPECT_TRUE(
            sink_.Logged("DoCallIncoming error " + std::to_string(c.reason) + ", reject it."));
        // Clearing under the sink's mutex resets LastOf and Count for the next case and for the
        // final check.
        std::lock_guard lock(sink_.mu);
        sink_.packets.clear();
    }
    // The busy line also refuses a second outgoing call without sending.
    EXPECT_EQ(pool_->MakeCall("8002", "8004"), RESULT_BUSY);
    EXPECT_EQ(sink_.Count(), 0u);
}

TEST_F(PoolTest, MakeCallReturnsBeforeTheAddressesAreReady) {
    // With blockWaits set, the fake media blocks address preparation until it is stopped, which
    // holds the line in lsAdmission.
    media_->blockWaits = true;
    // The caller does not wait for the address preparation (the fake waits
    // until the media is stopped).
    ASSERT_EQ(pool_->MakeCall("8001", "8002"), 0);
    ASSERT_TRUE(WaitFor([&] { return media_->waiting.load(); }));
    EXPECT_EQ(State(), lsAdmission);
    EXPECT_EQ(pool_->MakeCall("8001", "8003"), RESULT_BUSY);
    ASSERT_EQ(pool_->Hangup(0, REASON_LOCAL_HANGUP), 0);
    HostEvent e;
    ASSERT_TRUE(WaitEvent(LE_TalkEnd, &e));
    EXPECT_EQ(Int32At(e.data, 0), 18);
    ASSERT_TRUE(WaitFor([&] { return !media_->waiting.load(); }));
    // A hangup during preparation clears the call without sending any packet, yet still reports
    // reason 18.
    EXPECT_EQ(sink_.Count(), 0u) << "no ARQ for a call cleared before it was sent";
    EXPECT_EQ(pool_->SessionCount(), 0);
}

TEST_F(PoolTest, LineIndexAndStateResults) {
    EXPECT_EQ(pool_->Hangup(0, 18), RESULT_WRONG_STATE);
    EXPECT_EQ(pool_->Hangup(1, 18), RESULT_BAD_LINE);
    EXPECT_EQ(pool_->Answer(1, 1, 25), RESULT_BAD_LINE);
    EXPECT_EQ(pool_->UserInput(3, '1'), RESULT_BAD_LINE);
}

TEST_F(PoolTest, PacketsForUnknownSessionsAreDroppedWithALogLine) {
    ServerPacket s(CODE_SETUP_ACK);
    s.Head(1, Sid(0x70));
    Enqueue(s.Done());
    ASSERT_TRUE(WaitFor([&] {
        // The log line names the packet, the session in masked form and the number of sessions,
        // which is zero here.
        return sink_.Logged(
            "Received Setup1ACK, But session 0x7071" + std::string(28, '*') +
            " not find, total session 0.");
    }));
    // Nothing is sent in answer to a packet for an unknown session.
    EXPECT_EQ(sink_.Count(), 0u);
}

TEST_F(PoolTest, MalformedPacketsAreDroppedWithoutReply) {
    ASSERT_EQ(pool_->MakeCall("8001", "8002"), 0);
    ASSERT_TRUE(WaitSent(CODE_ARQ));
    std::vector<std::vector<uint8_t>> bad;
    bad.push_back({CODE_ACF, 0, 0, 5});  // shorter than a header
    auto big = Simple(CODE_ALERTING, 1);
    big[3] = static_cast<uint8_t>(big[3] + 1);  // claims more than arrived
    bad.push_back(big);
    auto unsignedStart = Simple(CODE_START, 2);
    unsignedStart[10] ^= 0xFF;  // authenticator spoiled
    bad.push_back(unsignedStart);
    for (const auto& p : bad) Enqueue(p);
    // The test relies on packets being handled in queue order. Once the DCF is logged, the three
    // bad packets before it have been handled, and neither the sent packets nor the state changed.
    Enqueue(Simple(CODE_DCF));  // a marker that passes
    ASSERT_TRUE(WaitFor([&] { return sink_.Logged("Received call data: 0x19"); }));
    EXPECT_EQ(sink_.Codes(), (std::vector<uint8_t>{CODE_ARQ}));
    EXPECT_EQ(State(), lsAdmission);
}

TEST_F(PoolTest, CodecListEdits) {
    pool_->SetCodecOn(3, 0x0114, 0, 1);
    pool_->SetCodecOn(2, 30, 0, 1);
    // Codec 2 comes out ahead of codec 3 although it was added second, and 0x0114 comes back as
    // 0x14.
    EXPECT_EQ(pool_->Codecs(), (std::vector<TCodecEntry>{{2, 30, 0, 1}, {3, 0x14, 0, 1}}));
    pool_->SetCodecOff(2);
    EXPECT_EQ(pool_->Codecs(), (std::vector<TCodecEntry>{{3, 0x14, 0, 1}}));
    // A codec outside the list is refused before the line is asked (which
    // would answer 257: no call).
    EXPECT_EQ(pool_->RequestModeChange(0, 2, 30, 0), RESULT_NOT_COMPATIBLE);
    EXPECT_EQ(pool_->RequestModeChange(0, 3, 30, 0), RESULT_WRONG_STATE);
}

TEST_F(PoolTest, RingingTimesOutThroughThePoolsThread) {
    Enqueue(Crq(6, "8002", "caller"));
    ASSERT_TRUE(WaitSent(CODE_SETUP));
    Enqueue(SetupAck());
    ASSERT_TRUE(WaitSent(CODE_SETUP2));
    Enqueue(Setup2Ack());
    ASSERT_TRUE(WaitSent(CODE_ALERTING));
    Enqueue(Simple(CODE_ALERTING_ACK));
    ASSERT_TRUE(WaitFor([&] { return State() == lsRinging; }));
    // A time-out message for a line the pool does not have is ignored.
    pool_->PostMessage(WM_LINE_TIMEOUT + 5, 1);
    // Ninety ticks of the manual source reach the ringing time-out on the pool's thread; the test
    // expects reason 24.
    source_->Tick(90);
    HostEvent e;
    ASSERT_TRUE(WaitEvent(LE_TalkEnd, &e));
    EXPECT_EQ(Int32At(e.data, 0), 24);
    EXPECT_EQ(pool_->SessionCount(), 0);
}

TEST_F(PoolTest, MediaSettersReachTheLinesMediaControl) {
    pool_->SetMicDevice(0, 2);
    pool_->SetSpeakerVolume(0, 70);
    pool_->SetVoiceEngineParam(0, 1, 1, 0);
    pool_->SetRingbackFile(0, "/tmp/ring.pcm");
    pool_->SetMicDevice(4, 9);  // no such line: ignored
    EXPECT_EQ(media_->Ops(),
              (std::vector<std::string>{"SetRingbackFile C:\\Ringback.dat", "SetCName 8002@ombrix",
                                        "SetMicDevice 2", "SetSpeakerVolume 70",
                                        "SetEngineSwitch 1 1", "SetRingbackFile /tmp/ring.pcm"}));
}
