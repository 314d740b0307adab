/*
 * Drives a TLine through whole calls in both directions. The fixture wires the line to a manual
 * tick source and message queue for time-outs, FakeMedia for media calls, a Sink that captures
 * sent packets and log lines, and callbacks that record events as strings. Server packets built
 * with ServerPacket go through Feed, which decodes them with the codec classes and calls the
 * matching Do handler. Each test then checks state, replies, media calls and events step by step.
 * OutgoingTo and IncomingTo replay the normal flow up to a chosen state.
 */
#include <gtest/gtest.h>

#include <future>

#include "TestSupport.h"
#include "foundation/MMTimerIRQs.h"
#include "lines/LineCtrls.h"

using namespace morvandel;
using namespace morvandel::test;

namespace {

template <typename C>
struct Keyed : C {
    // The codec gets kKey at construction, so it verifies the server's packets and signs the
    // test's own.
    Keyed() { this->SetSecret(kKey); }
};

class LineTest : public ::testing::Test {
protected:
    void SetUp() override {
        TLineConfig cfg;
        cfg.Index = 0;
        cfg.Ticks = &ticks_;
        cfg.Queue = queue_;
        cfg.Media = std::make_unique<FakeMedia>(media_);
        cfg.ServerHost = "127.0.0.1";
        // Each log level is kept as well, so tests can check a message's severity.
        cfg.Log = [this](uint8_t level, const std::string& t) {
            sink_.Log(level, t);
            std::lock_guard lock(mu_);
            levels_.push_back(level);
        };
        TLineEvents ev;
        // Events are recorded under mu_ because callbacks can arrive from threads other than the
        // test's, as in the async tests.
        auto note = [this](const std::string& e) {
            std::lock_guard lock(mu_);
            events_.push_back(e);
        };
        ev.OnAdmitted = [note](uint16_t, const TCallRecord& r) {
            note("admitted " + std::to_string(r.AccountValue) + "/" + std::to_string(r.AdmitValue));
        };
        ev.OnSetupAck = [note](uint16_t, const TCallRecord&) { note("setup ack"); };
        ev.OnSetup2Ack = [note](uint16_t, const TCallRecord&) { note("setup2 ack"); };
        ev.OnCallOffered = [note](uint16_t, const TCallRecord& r) {
            note("offered " + FieldText(r.CallerNumber, kNumberSize));
        };
        ev.OnCallCleared = [note](uint16_t, const TCallRecord&, int32_t reason) {
            note("cleared " + std::to_string(reason));
        };
        ev.OnTalkStart = [note](uint16_t, const TCallRecord&) { note("talk"); };
        ev.OnRemoteRinging = [note](uint16_t, const TCallRecord&) { note("remote ringing"); };
        ev.OnLocalRinging = [note](uint16_t, const TCallRecord&) { note("local ringing"); };
        ev.OnRemoteDtmf = [note](uint16_t, uint8_t k) { note(std::string("dtmf ") + char(k)); };
        ev.OnModeChangeResult = [note](uint16_t, uint8_t ok, const TCodecEntry& e) {
            note("mode result " + std::to_string(ok) + " " + std::to_string(e.CodecStyle));
        };
        ev.OnModeChangeRequest = [note](uint16_t, const TCodecEntry& e) {
            note("mode request " + std::to_string(e.CodecStyle));
        };
        // Every packet the line sends is captured by the sink, which is how tests see replies and
        // their identifiers.
        ev.OnSendPacket = [this](uint16_t, const uint8_t* p, size_t n) { sink_.Packet(p, n); };
        ev.OnSessionBound = [note](uint16_t, const TSessionId&) { note("bound"); };
        line_ = std::make_unique<TLine>(std::move(cfg), std::move(ev));
        line_->SetSecret(kKey);
        line_->SetEndpointId(99);
        line_->SetTerminalId(8002);
        // The codec list is handed over with its mutex, so the line reads it under that lock.
        line_->SetCodecList(&codecs_, &codecsMutex_);
        // SetUp fails unless the manual tick source reports running, so a test's first Tick
        // reaches a running source.
        ASSERT_TRUE(WaitFor([&] { return source_->Running(); }));
    }

    // The line is destroyed first, while the queue, media state and sink it calls into still
    // exist.
    void TearDown() override { line_.reset(); }

    std::vector<std::string> Events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    bool HasEvent(const std::string& e) {
        for (const auto& x : Events())
            if (x == e) return true;
        return false;
    }

    // Feeds a server packet to the line as the pool would.
    void Feed(const std::vector<uint8_t>& p) {
        // Codecs are fixture members reused across packets. Requests also pass the packet
        // identifier so the reply can echo it. An ASSERT failure here only leaves Feed; the test
        // records the failure and carries on.
        const uint8_t code = p[0];
        const uint8_t id = p[1];
        auto ok = [&](jx::TPackageCtrl& c) { return c.Decode(p.data(), p.size()) == 0; };
        switch (code) {
            case CODE_ACF:
                ASSERT_TRUE(ok(arq_));
                line_->DoACF(arq_);
                break;
            case CODE_ARJ:
                ASSERT_TRUE(ok(arq_));
                line_->DoARJ(arq_);
                break;
            case CODE_DRQ:
            case CODE_DCF:
            case CODE_DRJ:
                ASSERT_TRUE(ok(drq_));
                line_->DoDRQ(code, drq_);
                break;
            case CODE_SETUP_ACK:
            case CODE_SETUP_NAK:
                ASSERT_TRUE(ok(setup_));
                line_->DoSetupReply(code, setup_);
                break;
            case CODE_SETUP2_ACK:
            case CODE_SETUP2_NAK:
                ASSERT_TRUE(ok(setup2_));
                line_->DoSetup2Reply(code, setup2_);
                break;
            case CODE_ALERTING:
                ASSERT_TRUE(ok(alerting_));
                line_->DoAlertingReq(id, alerting_);
                break;
            case CODE_ALERTING_ACK:
                ASSERT_TRUE(ok(alerting_));
                line_->DoAlertingAck(alerting_);
                break;
            case CODE_ALERTING_NAK:
                ASSERT_TRUE(ok(alerting_));
                line_->DoAlertingNak(alerting_);
                break;
            case CODE_START:
                ASSERT_TRUE(ok(start_));
                line_->DoStartReq(id, start_);
                break;
            case CODE_START_ACK:
                ASSERT_TRUE(ok(start_));
                line_->DoStartAck(start_);
                break;
            case CODE_START_NAK:
                ASSERT_TRUE(ok(start_));
                line_->DoStartNak(start_);
                break;
            case CODE_MODE_CHANGE:
                ASSERT_TRUE(ok(mode_));
                line_->DoModeChangeReq(mode_);
                break;
            case CODE_MODE_CHANGE_ACK:
                ASSERT_TRUE(ok(mode_));
                line_->DoModeChangeAck(mode_);
                break;
            case CODE_MODE_CHANGE_NAK:
                ASSERT_TRUE(ok(mode_));
                line_->DoModeChangeRej(mode_);
                break;
            case CODE_USER_INPUT:
                ASSERT_TRUE(ok(ui_));
                line_->DoUserInput(ui_);
                break;
            default:
                FAIL() << "no handler for " << int(code);
        }
    }

    // Read when a packet is built, so the packet matches whatever call is in progress at that
    // moment.
    TSessionId Session() { return line_->Record().SessionId; }
    int32_t Conn() { return line_->Record().ConnectionId; }

    // A negative result leaves the result attribute out; tests pass a reason to make a NAK or a
    // reject.
    std::vector<uint8_t> Simple(uint8_t code, uint8_t id = 0, int32_t result = -1) {
        ServerPacket s(code, id);
        s.Head(Conn(), Session());
        if (result >= 0) s.Result(result);
        return s.Done();
    }
    // Account 500 and admit 30 surface in the OnAdmitted event as "admitted 500/30".
    std::vector<uint8_t> Acf(int32_t conn) {
        ServerPacket s(CODE_ACF, 1);
        s.Result(0).Head(conn, Session());
        s.W()
            .BeginVendor(CATTR_ACCOUNT)
            .AddVendorInt32(SUB_ACCOUNT_VALUE, 500)
            .AddVendorInt32(SUB_ADMIT_VALUE, 30)
            .EndVendor();
        return s.Done();
    }
    // The peer offers one candidate, one external address, codec {2, 50, 1, 0} and tunnel 0. The
    // optional style-254 codec after it is what lets this call change mode later.
    std::vector<uint8_t> SetupAck(bool modeChange = false, uint8_t callModel = 1) {
        ServerPacket s(CODE_SETUP_ACK, 2);
        s.Head(Conn(), Session());
        s.W().AddByte(CATTR_CALL_MODEL, callModel);
        s.W().BeginVendor(CATTR_CANDIDATES);
        AddAddr(s.W(), SUB_CANDIDATE, Addr(10, 9, 9, 9, 6000));
        AddAddr(s.W(), SUB_EXTERNAL, Addr(198, 51, 100, 7, 6000));
        s.W().EndVendor();
        AddCodec(s.W(), {2, 50, 1, 0});
        if (modeChange) AddCodec(s.W(), {254, 0, 0, 0});
        s.W().AddByte(CATTR_TUNNEL, 0);
        return s.Done();
    }
    // Path state defaults to 1; callers pass another value to see that the line keeps the answer's
    // value.
    std::vector<uint8_t> Setup2Ack(TMediaAddress local, TMediaAddress remote, uint8_t path = 1) {
        ServerPacket s(CODE_SETUP2_ACK, 3);
        s.Head(Conn(), Session());
        s.W().BeginVendor(CATTR_MEDIA_PATH).AddVendorByte(SUB_PATH_STATE, path);
        AddAddr(s.W(), SUB_LOCAL_ADDR, local);
        AddAddr(s.W(), SUB_REMOTE_ADDR, remote);
        s.W().EndVendor();
        return s.Done();
    }
    std::vector<uint8_t> Drq(uint8_t code, int32_t reason) {
        ServerPacket s(code);
        s.Head(Conn(), Session());
        s.W().AddInt32(CATTR_DRQ_REASON, static_cast<uint32_t>(reason));
        return s.Done();
    }
    std::vector<uint8_t> Key(char k) {
        ServerPacket s(CODE_USER_INPUT);
        s.Head(Conn(), Session());
        s.W().AddByte(CATTR_KEY, static_cast<uint8_t>(k));
        return s.Done();
    }

    // Brings an outgoing call to the given state.
    void OutgoingTo(TLineState target) {
        // Each step returns as soon as target is reached, so the states come in the order
        // admission, setup, setup2, addressed, ringing, talking. Alerting uses identifier 7 and
        // Start uses 9.
        ASSERT_EQ(line_->MakeCall("8001", "8002", Sid(0x10)), 0);
        if (target == lsAdmission) return;
        Feed(Acf(4711));
        if (target == lsSetup) return;
        Feed(SetupAck(true));
        if (target == lsSetup2) return;
        Feed(Setup2Ack(Addr(10, 0, 0, 1, 5002), Addr(10, 9, 9, 9, 6000)));
        if (target == lsAddressed) return;
        Feed(Simple(CODE_ALERTING, 7));
        if (target == lsRinging) return;
        Feed(Simple(CODE_START, 9));
    }

    TCallRecord Offer(const std::string& called = "8002") {
        TCallRecord r;
        r.ConnectionId = 555;
        r.SessionId = Sid(0x20);
        SetNumberField(r.CalledNumber, called);
        SetNumberField(r.CallerNumber, "8001");
        return r;
    }

    // Brings an incoming call to the given state.
    void IncomingTo(TLineState target) {
        // An incoming call starts at setup with no admission step. Proceed sends Alerting, and its
        // ACK makes the line ring; Answer sends Start.
        ASSERT_EQ(line_->TakeOffer(Offer()), 0);
        if (target == lsSetup) return;
        Feed(SetupAck());
        if (target == lsSetup2) return;
        Feed(Setup2Ack(Addr(10, 0, 0, 1, 5002), Addr(10, 9, 9, 9, 6000)));
        if (target == lsAddressed) return;
        ASSERT_EQ(line_->Proceed(1, 0), 0);
        Feed(Simple(CODE_ALERTING_ACK));
        if (target == lsRinging) return;
        ASSERT_EQ(line_->Answer(1, 25), 0);
        if (target == lsStarting) return;
        Feed(Simple(CODE_START_ACK));
    }

    // Runs ticks; true when the line's time-out message came (and was handled).
    bool TimeoutAfter(int ticks) {
        // The queued message is handed to OnTimeout by hand, as the application's message loop
        // would do. Five seconds only bounds the wait.
        source_->Tick(ticks);
        jx::TThreadMsg msg;
        if (!queue_->Get(msg, std::chrono::seconds(5), WM_LINE_TIMEOUT, WM_LINE_TIMEOUT))
            return false;
        line_->OnTimeout(msg.WParam);
        return true;
    }
    bool NoTimeoutAfter(int ticks) {
        source_->Tick(ticks);
        jx::TThreadMsg msg;
        // A 100 ms wait without a WM_LINE_TIMEOUT message counts as no time-out.
        return !queue_->Get(msg, std::chrono::milliseconds(100), WM_LINE_TIMEOUT, WM_LINE_TIMEOUT);
    }

    // source_ is declared before ticks_ because members are built in declaration order and ticks_
    // uses it in its initializer.
    std::shared_ptr<jx::TManualTickSource> source_ = std::make_shared<jx::TManualTickSource>();
    jx::TMMTimerIRQ ticks_{1000, source_};
    std::shared_ptr<jx::TMessageQueue> queue_ = std::make_shared<jx::TMessageQueue>();
    std::shared_ptr<FakeMedia::Shared> media_ = std::make_shared<FakeMedia::Shared>();
    std::vector<TCodecEntry> codecs_{{2, 50, 1, 0}, {3, 20, 0, 0}};
    std::mutex codecsMutex_;
    Sink sink_;
    std::mutex mu_;
    std::vector<std::string> events_;
    std::vector<uint8_t> levels_;
    std::unique_ptr<TLine> line_;

    // One keyed codec per packet kind, reused by Feed for every packet of that kind.
    Keyed<TConnectionARQ> arq_;
    Keyed<TConnectionDRQ> drq_;
    Keyed<TConnectionSetup> setup_;
    Keyed<TConnectionSetup2> setup2_;
    Keyed<TConnectionAlerting> alerting_;
    Keyed<TConnectionStart> start_;
    Keyed<TConnectionModeChange> mode_;
    Keyed<TConnectionUserInput> ui_;
};

}  // namespace

TEST_F(LineTest, OutgoingCallRunsToTalkAndHangsUp) {
    ASSERT_EQ(line_->MakeCall("8001", "8002", Sid(0x10)), 0);
    EXPECT_EQ(line_->State(), lsAdmission);
    EXPECT_EQ(sink_.Codes(), (std::vector<uint8_t>{CODE_ARQ}));
    // MakeCall both sends the ARQ and asks the media for addresses toward the configured server
    // host.
    EXPECT_TRUE(media_->Has("PrepareAddresses 127.0.0.1 18160"));
    EXPECT_TRUE(sink_.Logged("Line 000, Sent ARQ."));

    Feed(Acf(4711));
    EXPECT_EQ(line_->State(), lsSetup);
    // From here on, the connection id is the one the ACF assigned.
    EXPECT_EQ(Conn(), 4711);
    EXPECT_TRUE(HasEvent("admitted 500/30"));
    // The Setup offers the prepared candidates and the codec list.
    const auto setup = sink_.LastOf(CODE_SETUP);
    ASSERT_FALSE(setup.empty());
    EXPECT_EQ(jx::GetBE16(&setup[2]), setup.size());
    EXPECT_EQ(setup[1], 0) << "own packets carry identifier 0";

    Feed(SetupAck(true));
    EXPECT_EQ(line_->State(), lsSetup2);
    // The Setup ACK starts path probing in the media, and the fake records it as ExplorePath.
    EXPECT_TRUE(media_->Has("ExplorePath 3000"));
    EXPECT_TRUE(sink_.Logged("Receive Setup ACK SRTP is Disabled."));
    Keyed<TConnectionSetup2> s2;
    const auto setup2 = sink_.LastOf(CODE_SETUP2);
    ASSERT_EQ(s2.Decode(setup2.data(), setup2.size()), 0);
    EXPECT_EQ(s2.Body().RTPpathState, 1);
    EXPECT_EQ(s2.Body().RemoteMediaAddress, Addr(10, 9, 9, 9, 6000));

    Feed(Setup2Ack(Addr(10, 0, 0, 1, 5002), Addr(10, 9, 9, 9, 6000)));
    EXPECT_EQ(line_->State(), lsAddressed);
    EXPECT_TRUE(HasEvent("setup2 ack"));

    Feed(Simple(CODE_ALERTING, 7));
    EXPECT_EQ(line_->State(), lsRinging);
    EXPECT_EQ(sink_.Last()[0], CODE_ALERTING_ACK);
    EXPECT_EQ(sink_.Last()[1], 7) << "a reply echoes the request's identifier";
    EXPECT_TRUE(media_->Has("StartReceive"));
    EXPECT_TRUE(HasEvent("remote ringing"));

    Feed(Simple(CODE_START, 9));
    EXPECT_EQ(line_->State(), lsTalking);
    EXPECT_EQ(sink_.Last()[0], CODE_START_ACK);
    EXPECT_EQ(sink_.Last()[1], 9);
    EXPECT_TRUE(media_->Has("StartTalk"));
    EXPECT_TRUE(HasEvent("talk"));

    EXPECT_EQ(line_->Hangup(REASON_LOCAL_HANGUP), 0);
    EXPECT_EQ(line_->State(), lsIdle);
    Keyed<TConnectionDRQ> d;
    const auto drq = sink_.Last();
    ASSERT_EQ(drq[0], CODE_DRQ);
    ASSERT_EQ(d.Decode(drq.data(), drq.size()), 0);
    // REASON_LOCAL_HANGUP goes out as DrqReason 18, and the same 18 appears in the cleared event.
    EXPECT_EQ(d.DrqReason, 18);
    EXPECT_EQ(d.Body().ConnectionId, 4711);
    // Bytes 20 to 25 are the first attribute after the header: type 2, length 6, then 99 from
    // SetEndpointId as four big-endian bytes.
    EXPECT_EQ(std::vector<uint8_t>(drq.begin() + 20, drq.begin() + 26),
              (std::vector<uint8_t>{2, 6, 0, 0, 0, 99}))
        << "attribute 2 is the line's endpoint id";
    EXPECT_TRUE(media_->Has("StopMedia"));
    EXPECT_EQ(Events().back(), "cleared 18");
    EXPECT_EQ(line_->Hangup(18), RESULT_WRONG_STATE) << "idle line";
    // The media key comes from the session id: the log names the call without it.
    EXPECT_TRUE(sink_.Logged("Call Clear, Connection 4711:0x1011" + std::string(28, '*')));
    EXPECT_FALSE(sink_.Logged("1213141516"));
}

TEST_F(LineTest, IncomingCallRunsToTalkWithTouchTonesInOrder) {
    ASSERT_EQ(line_->TakeOffer(Offer()), 0);
    EXPECT_EQ(line_->State(), lsSetup);
    // Taking the offer confirms it with CCF and sends the Setup straight away.
    EXPECT_EQ(sink_.Codes(), (std::vector<uint8_t>{CODE_CCF, CODE_SETUP}));
    EXPECT_TRUE(HasEvent("offered 8001"));
    EXPECT_TRUE(sink_.Logged("Call incoming, Connection 555:0x2021" + std::string(28, '*')));
    EXPECT_FALSE(sink_.Logged("2223242526"));

    Feed(SetupAck());
    Feed(Setup2Ack(Addr(10, 0, 0, 1, 5002), Addr(10, 9, 9, 9, 6000)));
    EXPECT_EQ(line_->State(), lsAddressed);
    // Answer is refused until the line is ringing.
    EXPECT_EQ(line_->Answer(1, 25), RESULT_WRONG_STATE) << "not ringing yet";
    ASSERT_EQ(line_->Proceed(1, 0), 0);
    EXPECT_EQ(sink_.Last()[0], CODE_ALERTING);
    Feed(Simple(CODE_ALERTING_ACK));
    EXPECT_EQ(line_->State(), lsRinging);
    EXPECT_TRUE(media_->Has("StartSend"));
    EXPECT_TRUE(HasEvent("local ringing"));

    // Only the user's answer starts the talk here: a Start REQ from the caller
    // would open the microphone of an unanswered call.
    Feed(Simple(CODE_START, 14));
    EXPECT_EQ(sink_.Last()[0], CODE_START_NAK);
    EXPECT_EQ(sink_.Last()[1], 14);
    EXPECT_EQ(line_->State(), lsRinging);
    EXPECT_FALSE(media_->Has("StartTalk"));

    ASSERT_EQ(line_->Answer(1, 25), 0);
    EXPECT_EQ(line_->State(), lsStarting);
    EXPECT_EQ(sink_.Last()[0], CODE_START);
    Feed(Simple(CODE_START_ACK));
    EXPECT_EQ(line_->State(), lsTalking);

    // Each key goes in its own packet, and the events must keep that order.
    for (char k : std::string("19#*")) Feed(Key(k));
    std::vector<std::string> dtmf;
    for (const auto& e : Events())
        if (e.rfind("dtmf", 0) == 0) dtmf.push_back(e);
    EXPECT_EQ(dtmf, (std::vector<std::string>{"dtmf 1", "dtmf 9", "dtmf #", "dtmf *"}));
    // The log text is matched exactly as the line writes it.
    EXPECT_TRUE(sink_.Logged("Recevie DTMF \"9\"."));

    // The peer hangs up: no DRQ of our own, the peer's reason reported.
    const size_t sent = sink_.Count();
    Feed(Drq(CODE_DRQ, 18));
    EXPECT_EQ(line_->State(), lsIdle);
    // The count of sent packets is unchanged, so no DRQ of our own went out.
    EXPECT_EQ(sink_.Count(), sent);
    EXPECT_EQ(Events().back(), "cleared 18");
}

TEST_F(LineTest, TimeOutsEndTheCallWithTheirReasons) {
    struct Case {
        const char* name;
        std::function<void()> reach;
        int quietTicks;
        int32_t reason;
        const char* log;
    };
    // Each case starts from idle, because the previous one ended idle. The time-out must fire on
    // exactly one tick more than quietTicks: 10 ticks in admission or starting, 30 once addressed,
    // and 90 while ringing here. Ringing ends with reason 24; the others end with 27.
    const std::vector<Case> cases{
        {"admission", [&] { OutgoingTo(lsAdmission); }, 9, 27, "Line 000, TCP Signal Timeout."},
        {"addressed", [&] { OutgoingTo(lsAddressed); }, 29, 27, "Line 000, TCP Signal Timeout."},
        {"ringing here", [&] { IncomingTo(lsRinging); }, 89, 24,
         "Line 000, Ring timeout, not answer."},
        {"starting", [&] { IncomingTo(lsStarting); }, 9, 27, "Line 000, TCP Signal Timeout."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Events and sent packets pile up across cases, so only the last of each is checked.
        c.reach();
        ASSERT_TRUE(NoTimeoutAfter(c.quietTicks));
        ASSERT_TRUE(TimeoutAfter(1));
        EXPECT_EQ(line_->State(), lsIdle);
        EXPECT_EQ(Events().back(), "cleared " + std::to_string(c.reason));
        EXPECT_TRUE(sink_.Logged(c.log));
        EXPECT_EQ(sink_.Last()[0], CODE_DRQ);
    }
    // Talking has no time-out.
    OutgoingTo(lsTalking);
    // Even 200 ticks while talking bring no time-out message.
    EXPECT_TRUE(NoTimeoutAfter(200));
    EXPECT_EQ(line_->State(), lsTalking);
}

TEST_F(LineTest, AStaleTimeOutIsIgnored) {
    OutgoingTo(lsAdmission);
    // OnTimeout gets 0 rather than the parameter of a queued message, and the pending admission is
    // left alone.
    line_->OnTimeout(0);
    EXPECT_EQ(line_->State(), lsAdmission);
}

TEST_F(LineTest, BusyLineRefusesNewCallsWithoutSending) {
    OutgoingTo(lsSetup);
    const size_t sent = sink_.Count();
    // Both a new outgoing call and an offer are refused with RESULT_BUSY while a call is in setup,
    // and nothing is sent.
    EXPECT_EQ(line_->MakeCall("8001", "8003", Sid(0x30)), RESULT_BUSY);
    EXPECT_EQ(line_->TakeOffer(Offer()), RESULT_BUSY);
    EXPECT_EQ(sink_.Count(), sent);
}

TEST_F(LineTest, OfferForANumberNotBoundIsRefused) {
    // Only 8002, bound by SetTerminalId, is accepted. 9999 is refused before any CCF, and the line
    // stays idle.
    EXPECT_EQ(line_->TakeOffer(Offer("9999")), RESULT_NOT_ALLOWED);
    EXPECT_EQ(sink_.Count(), 0u);
    EXPECT_EQ(line_->State(), lsIdle);
    EXPECT_TRUE(sink_.Logged("Line 000, Call incoming, but the called 9999 not allow"));
}

TEST_F(LineTest, CalledNumberFilter) {
    struct Case {
        const char* entry;
        const char* number;
        bool match;
    };
    // A trailing * matches any rest of the number. Each . matches exactly one character, so
    // lengths must agree. A lone * matches only the literal "*". Each entry is bound with 1 and
    // removed with 0 so the cases do not add up.
    for (const Case& c :
         {Case{"0086*", "00867788", true}, Case{"0086*", "0085", false}, Case{"12..", "1299", true},
          Case{"12..", "12999", false}, Case{"12..", "1399", false}, Case{"*", "1234", false},
          Case{"*", "*", true}, Case{"5555", "5555", true}}) {
        line_->BindNumber(1, c.entry);
        EXPECT_EQ(line_->FindBoundNumber(c.number) >= 0, c.match) << c.entry << " vs " << c.number;
        line_->BindNumber(0, c.entry);
    }
    // The own number is bound by SetTerminalId and moves with it.
    EXPECT_GE(line_->FindBoundNumber("8002"), 0);
    // Changing the terminal id rebinds the own number and passes a new CName to the media.
    line_->SetTerminalId(8010);
    EXPECT_LT(line_->FindBoundNumber("8002"), 0);
    EXPECT_GE(line_->FindBoundNumber("8010"), 0);
    EXPECT_TRUE(media_->Has("SetCName 8010@ombrix"));
}

TEST_F(LineTest, RejectionsEndTheCallWithTheirReason) {
    struct Case {
        const char* name;
        TLineState state;
        uint8_t code;
        int32_t reason;
        bool drqSent;
    };
    // An ARJ ends the call without a DRQ. The later rejections send a DRQ whose DrqReason is the
    // server's reason.
    for (const Case& c : {Case{"ARJ", lsAdmission, CODE_ARJ, 23, false},
                          Case{"Setup NAK", lsSetup, CODE_SETUP_NAK, 16, true},
                          Case{"Setup2 NAK", lsSetup2, CODE_SETUP2_NAK, 19, true},
                          Case{"Alerting NAK", lsAddressed, CODE_ALERTING_NAK, 8, true}}) {
        SCOPED_TRACE(c.name);
        OutgoingTo(c.state);
        const size_t sent = sink_.Count();
        Feed(Simple(c.code, 0, c.reason));
        EXPECT_EQ(line_->State(), lsIdle);
        EXPECT_EQ(Events().back(), "cleared " + std::to_string(c.reason));
        if (c.drqSent) {
            Keyed<TConnectionDRQ> d;
            const auto p = sink_.Last();
            ASSERT_EQ(p[0], CODE_DRQ);
            ASSERT_EQ(d.Decode(p.data(), p.size()), 0);
            EXPECT_EQ(d.DrqReason, c.reason);
        } else {
            EXPECT_EQ(sink_.Count(), sent);
        }
    }
    // A Start NAK on an answered incoming call.
    IncomingTo(lsStarting);
    // The Start NAK's reason 9 is what the cleared event reports.
    Feed(Simple(CODE_START_NAK, 0, 9));
    EXPECT_EQ(Events().back(), "cleared 9");
}

TEST_F(LineTest, HangupWhileAdmissionIsPendingDisengages) {
    OutgoingTo(lsAdmission);
    ASSERT_EQ(line_->Hangup(18), 0);
    // Hanging up after the ARQ but before any answer still sends a DRQ.
    EXPECT_EQ(sink_.Codes(), (std::vector<uint8_t>{CODE_ARQ, CODE_DRQ}));
}

TEST_F(LineTest, RequestsInTheWrongStateAreRefusedWithNine) {
    OutgoingTo(lsSetup);
    // Alerting and Start requests during setup get NAKs that echo their identifiers and carry
    // reason 9, and the state stays setup.
    Feed(Simple(CODE_ALERTING, 12));
    EXPECT_EQ(sink_.Last()[0], CODE_ALERTING_NAK);
    EXPECT_EQ(sink_.Last()[1], 12);
    Keyed<TConnectionAlerting> a;
    const auto p = sink_.Last();
    ASSERT_EQ(a.Decode(p.data(), p.size()), 0);
    EXPECT_EQ(a.Reason(), 9);
    Feed(Simple(CODE_START, 13));
    EXPECT_EQ(sink_.Last()[0], CODE_START_NAK);
    EXPECT_EQ(sink_.Last()[1], 13);
    EXPECT_EQ(line_->State(), lsSetup);
}

TEST_F(LineTest, LateAnswersAreLoggedAndIgnored) {
    OutgoingTo(lsAdmission);
    // The ACF is built while the call is pending. Arriving after the hangup (state 0), it is
    // logged as a warning, sends nothing and reaches no callback.
    const auto acf = Acf(1);
    ASSERT_EQ(line_->Hangup(18), 0);
    const size_t sent = sink_.Count();
    const size_t events = Events().size();
    Feed(acf);
    EXPECT_TRUE(sink_.Logged("Line 000, Recevie ACF on State 0"));
    EXPECT_EQ(levels_.back(), jx::LOG_WARN);
    EXPECT_EQ(sink_.Count(), sent);
    EXPECT_EQ(Events().size(), events);
}

TEST_F(LineTest, DisengageConfirmChangesNothing) {
    OutgoingTo(lsTalking);
    // A DCF leaves the talk running; the DRQ after it clears the call with the peer's 7.
    Feed(Drq(CODE_DCF, 5));
    EXPECT_EQ(line_->State(), lsTalking);
    Feed(Drq(CODE_DRQ, 7));
    EXPECT_EQ(line_->State(), lsIdle);
    EXPECT_EQ(Events().back(), "cleared 7");
}

TEST_F(LineTest, ModeChange) {
    OutgoingTo(lsTalking);
    ASSERT_EQ(line_->RequestModeChange(3, 20, 0), 0);
    Keyed<TConnectionModeChange> m;
    auto p = sink_.Last();
    ASSERT_EQ(p[0], CODE_MODE_CHANGE);
    ASSERT_EQ(m.Decode(p.data(), p.size()), 0);
    EXPECT_EQ(m.Mode, (TCodecEntry{3, 20, 0, 0}));

    ServerPacket nak(CODE_MODE_CHANGE_NAK);
    nak.Head(Conn(), Session()).Result(28);
    // The NAK carries no descriptor, so the event shows ok 0 and style 0.
    Feed(nak.Done());
    EXPECT_EQ(Events().back(), "mode result 0 0");

    ServerPacket ack(CODE_MODE_CHANGE_ACK);
    ack.Head(Conn(), Session());
    AddCodec(ack.W(), {3, 20, 0, 0});
    Feed(ack.Done());
    EXPECT_EQ(Events().back(), "mode result 1 3");
    // The ACK's codec is applied to the media as ChangeMode 3/20/0.
    EXPECT_TRUE(media_->Has("ChangeMode 3/20/0"));

    ServerPacket req(CODE_MODE_CHANGE);
    req.Head(Conn(), Session());
    AddCodec(req.W(), {16, 3, 1, 0});
    Feed(req.Done());
    // A peer's request is only reported at first. AcceptModeChange then answers with an ACK and
    // changes the media, and RefuseModeChange sends a NAK.
    EXPECT_EQ(Events().back(), "mode request 16");
    ASSERT_EQ(line_->AcceptModeChange(16, 3, 1), 0);
    EXPECT_EQ(sink_.Last()[0], CODE_MODE_CHANGE_ACK);
    EXPECT_TRUE(media_->Has("ChangeMode 16/3/1"));
    ASSERT_EQ(line_->RefuseModeChange(28), 0);
    EXPECT_EQ(sink_.Last()[0], CODE_MODE_CHANGE_NAK);
}

TEST_F(LineTest, ModeChangeNeedsTalkAndThePeersCapability) {
    IncomingTo(lsTalking);  // its Setup ACK announced no codec 254
    // RequestModeChange needs talking plus a style-254 codec in the peer's Setup ACK. Once the
    // line is idle, every mode-change and key call returns RESULT_WRONG_STATE.
    EXPECT_EQ(line_->RequestModeChange(3, 20, 0), RESULT_NOT_COMPATIBLE);
    EXPECT_TRUE(sink_.Logged("Send RequestModeChange, but codecNotCompatible."));
    ASSERT_EQ(line_->Hangup(18), 0);
    EXPECT_EQ(line_->RequestModeChange(3, 20, 0), RESULT_WRONG_STATE);
    EXPECT_EQ(line_->AcceptModeChange(3, 20, 0), RESULT_WRONG_STATE);
    EXPECT_EQ(line_->RefuseModeChange(1), RESULT_WRONG_STATE);
    EXPECT_EQ(line_->SendUserInput('1'), RESULT_WRONG_STATE);
}

TEST_F(LineTest, Setup2AnswerDecidesTheMediaAddresses) {
    struct Case {
        uint8_t selfTunnel;
        uint8_t callModel;
        bool takesAckAddresses;
    };
    // The fake's probing always finds a direct path to the peer's first candidate.
    for (const Case& c : {Case{0, 1, true}, Case{1, 1, false}, Case{1, 3, true}}) {
        SCOPED_TRACE("self tunnel " + std::to_string(c.selfTunnel) + ", call model " +
                     std::to_string(c.callModel));
        media_->selfTunnel = c.selfTunnel;
        ASSERT_EQ(line_->MakeCall("8001", "8002", Sid(0x10)), 0);
        Feed(Acf(1));
        Feed(SetupAck(false, c.callModel));
        Feed(Setup2Ack(Addr(172, 16, 0, 1, 7000), Addr(172, 16, 0, 2, 7002), 2));
        const TCallRecord r = line_->Record();
        const auto local =
            c.takesAckAddresses ? Addr(172, 16, 0, 1, 7000) : Addr(10, 0, 0, 1, 5002);
        const auto remote =
            c.takesAckAddresses ? Addr(172, 16, 0, 2, 7002) : Addr(10, 9, 9, 9, 6000);
        EXPECT_EQ(r.LocalMediaAddress, local);
        EXPECT_EQ(r.RemoteMediaAddress, remote);
        EXPECT_EQ(r.RTPpathState, 2) << "the path state is always the answer's";
        EXPECT_TRUE(sink_.Logged("Receive Setup2 ACK, RTP address, local " + local.ToString() +
                                 ", remote " + remote.ToString() + "."));
        line_->Hangup(18);
    }
}

TEST_F(LineTest, HangupDuringAddressPreparationDoesNotWaitForIt) {
    // blockWaits makes the fake's address preparation block until StopMedia, and MakeCall runs on
    // its own thread.
    media_->blockWaits = true;
    auto call =
        std::async(std::launch::async, [&] { return line_->MakeCall("8001", "8002", Sid(0x10)); });
    ASSERT_TRUE(WaitFor([&] { return media_->waiting.load(); }));
    // The line's lock is free while the media control waits.
    EXPECT_EQ(line_->State(), lsAdmission);
    EXPECT_EQ(line_->Hangup(18), 0);  // StopMedia ends the wait
    // MakeCall still returns 0, but the call it started is already cleared with 18 and no ARQ went
    // out.
    EXPECT_EQ(call.get(), 0);
    EXPECT_EQ(line_->State(), lsIdle);
    EXPECT_EQ(sink_.Count(), 0u) << "no ARQ went out, so nothing to disengage";
    EXPECT_EQ(Events().back(), "cleared 18");
}

TEST_F(LineTest, HangupDuringPathProbingDoesNotWaitForIt) {
    OutgoingTo(lsSetup);
    // Feed runs on another thread and blocks in the path probing started by the Setup ACK. Hangup
    // releases it, no Setup2 follows, and the DRQ is the last packet.
    media_->blockWaits = true;
    const auto ack = SetupAck();
    auto handled = std::async(std::launch::async, [&] { Feed(ack); });
    ASSERT_TRUE(WaitFor([&] { return media_->waiting.load(); }));
    EXPECT_EQ(line_->Hangup(18), 0);
    handled.get();
    EXPECT_EQ(line_->State(), lsIdle);
    EXPECT_EQ(sink_.LastOf(CODE_SETUP2).size(), 0u) << "no Setup2 for a call that is gone";
    EXPECT_EQ(sink_.Last()[0], CODE_DRQ);
}
