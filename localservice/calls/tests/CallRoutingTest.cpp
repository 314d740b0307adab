/*
 * Tests call routing in the local service end to end. Each Phone registers over a raw link and
 * then hands everything it reads to a real TLines pool, whose events it records and whose outgoing
 * packets go back over the same link. The fixture starts a service with four accounts and call
 * routing, waits for the manual tick source, then creates phones for 10001 and 10002. Tests drive
 * calls through the pool (MakeCall, Answer, UserInput, Hangup) and check the recorded events, end
 * reasons, line states and the router's call count, read on the service loop. MaskedCalledNumber
 * is also checked on its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/MMTimerIRQs.h"
#include "lines/HostEvents.h"
#include "lines/LineMgmts.h"
#include "localservice/local_service.h"
#include "localservice_calls/CallRouter.h"
#include "raw_client.h"
#include "testsupport/WaitFor.h"

using namespace localservice;
using namespace morvandel;

namespace {

// A registered client: a raw link to the service feeding a real line pool.
class Phone {
public:
    // Registers before any pool exists. A failed or wrong reply throws, so the destructor never
    // runs for an unregistered phone.
    Phone(LocalService& svc, std::int32_t number, const std::string& password, jx::TTimerIRQ& ticks)
        : link_("127.0.0.1", svc.SignallingPort()) {
        // The key from the password signs the registration and later becomes the pool's secret, so
        // the pool's packets verify at the service.
        const Key16 key = lstest::KeyOf(password);
        link_.Send(lstest::RegistrationRequest(1, number, u"", key));
        auto confirm = link_.ReadPacket();
        // A missing reply and a reply whose first byte is not 2 are both treated as a refusal.
        if (!confirm || (*confirm)[0] != 2) throw std::runtime_error("not registered");
        // The confirmation's attribute 2 becomes the pool's endpoint id below.
        const auto parsed = lstest::Parse(*confirm);

        TLinesParams p;
        p.Ticks = &ticks;
        p.ServerHost = "127.0.0.1";
        TLinesHost h;
        // Runs on the pool's threads. The payload is copied under mu_ so that Events() can
        // snapshot it, and a null payload is stored as empty.
        h.RaiseEvent = [this](int32_t id, const void* data, int32_t len) {
            std::lock_guard lock(mu_);
            const auto* b = static_cast<const uint8_t*>(data);
            events_.push_back({id, b ? std::vector<uint8_t>(b, b + len) : std::vector<uint8_t>{}});
        };
        // The pool may send from several threads, so sendMu_ serialises writes on the link. The
        // reader thread only reads and does not take this lock.
        h.SendPacket = [this](const uint8_t* pkt, size_t n) {
            std::lock_guard lock(sendMu_);
            link_.Send(lstest::Bytes(pkt, pkt + n));
        };
        pool_ = std::make_unique<TLines>(std::move(p), std::move(h));
        pool_->SetSecret(key.data());
        pool_->SetEndpointId(parsed.Int(2));
        pool_->SetTerminalId(number);
        // The 50 ms read timeout bounds how long the loop takes to notice stop_. Empty reads are
        // not enqueued.
        reader_ = std::thread([this] {
            while (!stop_) {
                auto pkt = link_.ReadPacket(std::chrono::milliseconds(50));
                if (pkt && !pkt->empty()) pool_->Enqueue(pkt->data(), pkt->size());
            }
        });
    }
    // Hangs up first so the peer gets a talk end with a reason (ALostLinkEndsThePeersCall expects
    // 18). The reader is joined in the body, before pool_ is destroyed, because it calls Enqueue
    // on the pool.
    ~Phone() {
        pool_->HangupAll();
        pool_->Stop();
        pool_->WaitFor();
        stop_ = true;
        reader_.join();
    }

    TLines& Pool() { return *pool_; }
    // Returns a copy taken under the lock, so callers can iterate while events keep arriving.
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> Events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<int32_t> Ids() {
        std::vector<int32_t> ids;
        for (const auto& e : Events()) ids.push_back(e.first);
        return ids;
    }
    // Polls through WaitFor until an event with this id has been recorded. The result is
    // WaitFor's, so it is false if the event never comes.
    bool Saw(int32_t id) {
        return ombrix::testsupport::WaitFor([&] {
            for (const auto& e : Events())
                if (e.first == id) return true;
            return false;
        });
    }
    // Reason of the first talk-end event.
    int32_t EndReason() {
        // Returns -1 when no talk end arrives. Otherwise the first four payload bytes are copied
        // into an int32 in host order; memcpy avoids an unaligned read.
        if (!Saw(LE_TalkEnd)) return -1;
        for (const auto& e : Events())
            if (e.first == LE_TalkEnd) {
                int32_t r;
                std::memcpy(&r, e.second.data(), 4);
                return r;
            }
        return -1;
    }
    // Concatenates the first payload byte of each remote-DTMF event in arrival order. at(0) throws
    // if such a payload is empty.
    std::string Keys() {
        std::string k;
        for (const auto& e : Events())
            if (e.first == LE_RemoteDtmf) k += static_cast<char>(e.second.at(0));
        return k;
    }
    TLineState State() { return pool_->Line(0)->State(); }

private:
    lstest::RawClient link_;
    std::mutex sendMu_;
    std::mutex mu_;
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> events_;
    std::unique_ptr<TLines> pool_;
    // Atomic because the destructor writes it while the reader thread reads it.
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

class CallRoutingTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = ParseConfig(
            "[account]\nnumber = 10001\npassword = alice\nname = Alice Liddell\n"
            "[account]\nnumber = 10002\npassword = bob\n"
            "[account]\nnumber = 10003\npassword = carol\n"
            "[account]\nnumber = 10004\npassword = dave\n");
        ASSERT_FALSE(r.error);
        svc_ = std::make_unique<LocalService>(*r.config);
        router_ = InstallCallRouting(*svc_);
        svc_->Start("127.0.0.1");
        // Phones are created only after the manual tick source reports running.
        ASSERT_TRUE(ombrix::testsupport::WaitFor([&] { return source_->Running(); }));
        a_ = std::make_unique<Phone>(*svc_, 10001, "alice", ticks_);
        b_ = std::make_unique<Phone>(*svc_, 10002, "bob", ticks_);
    }
    void TearDown() override {
        a_.reset();
        b_.reset();
        c_.reset();
        svc_.reset();
    }

    // CallCount is read inside a RunOnLoop callback so it does not race the router. The code
    // relies on the callback having set n before RunOnLoop returns.
    size_t Calls() {
        size_t n = 0;
        svc_->RunOnLoop([&] { n = router_->CallCount(); });
        return n;
    }

    // A calls B and B answers; both talk.
    void Connect() {
        ASSERT_EQ(a_->Pool().MakeCall("10001", "10002"), 0);
        ASSERT_TRUE(b_->Saw(LE_WaitLocalAnswer));
        ASSERT_TRUE(a_->Saw(LE_WaitRemoteAnswer));
        // With second argument 1 the call is accepted. RefusingARingingCall passes 0 with the same
        // 25, and both sides then end with 25.
        ASSERT_EQ(b_->Pool().Answer(0, 1, 25), 0);
        ASSERT_TRUE(a_->Saw(LE_TalkStart));
        ASSERT_TRUE(b_->Saw(LE_TalkStart));
    }

    // Declared before ticks_ because members are initialised in declaration order, and ticks_
    // takes source_.
    std::shared_ptr<jx::TManualTickSource> source_ = std::make_shared<jx::TManualTickSource>();
    jx::TMMTimerIRQ ticks_{1000, source_};
    std::unique_ptr<LocalService> svc_;
    std::shared_ptr<CallRouter> router_;
    std::unique_ptr<Phone> a_, b_, c_;
};

}  // namespace

TEST_F(CallRoutingTest, CallIsSetUpAnsweredAndCarriesTouchTonesInOrder) {
    Connect();
    EXPECT_EQ(a_->Ids(),
              (std::vector<int32_t>{LE_CallAdmitted, LE_WaitRemoteAnswer, LE_TalkStart}));
    EXPECT_EQ(b_->Ids(), (std::vector<int32_t>{LE_NotifyCallin, LE_WaitLocalAnswer, LE_TalkStart}));
    // The offer names the caller by number and account name.
    const auto offer = b_->Events().front().second;
    // The offer payload is 132 bytes, holding zero-terminated text at offsets 4 (account name), 68
    // (caller number) and 100 (called number).
    ASSERT_EQ(offer.size(), 132u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&offer[4]), "Alice Liddell");
    EXPECT_STREQ(reinterpret_cast<const char*>(&offer[68]), "10001");
    EXPECT_STREQ(reinterpret_cast<const char*>(&offer[100]), "10002");

    // Twelve keys are sent one by one; the wait checks that all twelve arrive in order.
    for (char k : std::string("0123456789*#")) ASSERT_EQ(a_->Pool().UserInput(0, k), 0);
    ASSERT_TRUE(ombrix::testsupport::WaitFor([&] { return b_->Keys().size() == 12; }));
    EXPECT_EQ(b_->Keys(), "0123456789*#");

    ASSERT_EQ(b_->Pool().UserInput(0, '5'), 0);
    ASSERT_TRUE(ombrix::testsupport::WaitFor([&] { return a_->Keys() == "5"; }));
    EXPECT_EQ(Calls(), 1u);
}

TEST_F(CallRoutingTest, HangupFromEitherSideEndsBothWithTheReason) {
    struct Case {
        bool callerHangsUp;
    };
    // Each case creates fresh phones, replacing the ones from SetUp or from the previous case.
    for (const Case& c : {Case{true}, Case{false}}) {
        SCOPED_TRACE(c.callerHangsUp ? "caller hangs up" : "callee hangs up");
        a_ = std::make_unique<Phone>(*svc_, 10001, "alice", ticks_);
        b_ = std::make_unique<Phone>(*svc_, 10002, "bob", ticks_);
        Connect();
        Phone& from = c.callerHangsUp ? *a_ : *b_;
        Phone& other = c.callerHangsUp ? *b_ : *a_;
        // The reason given to Hangup, 18, is what both sides report as their end reason.
        ASSERT_EQ(from.Pool().Hangup(0, 18), 0);
        EXPECT_EQ(from.EndReason(), 18);
        EXPECT_EQ(other.EndReason(), 18);
        ASSERT_TRUE(ombrix::testsupport::WaitFor([&] { return Calls() == 0; }));
        // The far side's line must be back to idle once the router has dropped the call.
        EXPECT_EQ(other.State(), lsIdle);
    }
}

TEST_F(CallRoutingTest, RefusingARingingCallGivesTheCallerTwentyFive) {
    ASSERT_EQ(a_->Pool().MakeCall("10001", "10002"), 0);
    ASSERT_TRUE(b_->Saw(LE_WaitLocalAnswer));
    ASSERT_EQ(b_->Pool().Answer(0, 0, 25), 0);
    EXPECT_EQ(a_->EndReason(), 25);
    EXPECT_EQ(b_->EndReason(), 25);
}

// The third party registers only after A and B are talking, so B is busy when C calls.
TEST_F(CallRoutingTest, CallToABusyClientEndsWithTwentyThree) {
    Connect();
    c_ = std::make_unique<Phone>(*svc_, 10003, "carol", ticks_);
    ASSERT_EQ(c_->Pool().MakeCall("10003", "10002"), 0);
    EXPECT_EQ(c_->EndReason(), 23);
    EXPECT_EQ(c_->State(), lsIdle);
    EXPECT_EQ(b_->State(), lsTalking) << "the busy call goes on";
}

// No Connect here: the offer itself is refused, with 17, before B raises any event.
TEST_F(CallRoutingTest, OfferRefusedByTheCalleesLineEndsTheCallerWithItsReason) {
    // B's line no longer takes calls to its own number: it answers the offer
    // with a refusal, which the router passes to the caller.
    b_->Pool().BindNumber(0, 0, "10002");
    ASSERT_EQ(a_->Pool().MakeCall("10001", "10002"), 0);
    EXPECT_EQ(a_->EndReason(), 17);
    EXPECT_TRUE(b_->Ids().empty()) << "the refused offer raises nothing at the callee";
    ASSERT_TRUE(ombrix::testsupport::WaitFor([&] { return Calls() == 0; }));
}

// 55555 is not a configured account, while 10004 is configured but never registers. Each gives its
// own reason.
TEST_F(CallRoutingTest, UnknownAndOfflineNumbersAreRefused) {
    struct Case {
        const char* called;
        int32_t reason;
    };
    for (const Case& c :
         {Case{"55555", callreason::kNoSuchNumber}, Case{"10004", callreason::kNotOnline}}) {
        SCOPED_TRACE(c.called);
        a_ = std::make_unique<Phone>(*svc_, 10001, "alice", ticks_);
        ASSERT_EQ(a_->Pool().MakeCall("10001", c.called), 0);
        EXPECT_EQ(a_->EndReason(), c.reason);
        // A refused call raises only the talk end at the caller, with no admission event first.
        EXPECT_EQ(a_->Ids(), (std::vector<int32_t>{LE_TalkEnd}));
    }
    EXPECT_EQ(Calls(), 0u);
}

TEST_F(CallRoutingTest, TheVoicemailPasswordInADialledNumberIsNeverLogged) {
    std::mutex mu;
    std::vector<std::string> lines;
    svc_->Log().SetSink([&](LogLevel, const std::string& line) {
        std::lock_guard lock(mu);
        lines.push_back(line);
    });
    // 1511000 followed by 4321: the part after the access number must be masked in the log.
    ASSERT_EQ(a_->Pool().MakeCall("10001", "15110004321"), 0);
    EXPECT_EQ(a_->EndReason(), callreason::kNoSuchNumber);
    std::string all;
    // Polls until the "refused" line has reached the sink, rather than assuming it is there when
    // the call ends.
    ASSERT_TRUE(ombrix::testsupport::WaitFor([&] {
        std::lock_guard lock(mu);
        all.clear();
        for (const auto& l : lines) all += l + "\n";
        return all.find("refused") != std::string::npos;
    }));
    // The service logs on after this test; its lines go nowhere then.
    svc_->Log().SetSink([](LogLevel, const std::string&) {});
    // The hidden digits with what precedes them: a bare "4321" may be part of a logged port.
    EXPECT_EQ(all.find("004321"), std::string::npos) << all;
    EXPECT_NE(all.find("10001 -> 1511000**** refused"), std::string::npos) << all;
}

// Each character after a matching access-number prefix becomes '*', so "1234" becomes "****". A
// number equal to the prefix, a different number, a number shorter than the prefix and an empty
// access number all pass through unchanged.
TEST(MaskedCalledNumber, HidesOnlyWhatFollowsTheAccessNumber) {
    EXPECT_EQ(MaskedCalledNumber("15110001234", "1511000"), "1511000****");
    EXPECT_EQ(MaskedCalledNumber("1511000", "1511000"), "1511000");
    EXPECT_EQ(MaskedCalledNumber("10002", "1511000"), "10002");
    EXPECT_EQ(MaskedCalledNumber("151100", "1511000"), "151100");
    EXPECT_EQ(MaskedCalledNumber("15110001234", ""), "15110001234");
}

// No explicit hangup: destroying the phone is what ends B's call.
TEST_F(CallRoutingTest, ALostLinkEndsThePeersCall) {
    Connect();
    a_.reset();  // hangs up first (18) and closes the link
    EXPECT_EQ(b_->EndReason(), 18);
    ASSERT_TRUE(ombrix::testsupport::WaitFor([&] { return Calls() == 0; }));
}
