#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "RASMgmt.h"
#include "TTLCtrls.h"
#include "TestNet.h"
#include "foundation/MMTimerIRQs.h"
#include "foundation/PackageCtrls.h"

namespace morvandel {
namespace {

using testing::WaitFor;

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Builds an answer signed with kKey (or unsigned when key is null).
struct Answer {
    std::vector<uint8_t> buf = std::vector<uint8_t>(4096 + 16);
    jx::PacketWriter w;
    explicit Answer(uint8_t code, const uint8_t* key = kKey) : w(buf.data(), key) {
        w.Begin(code, 1);
    }
    std::vector<uint8_t> Done() {
        size_t n = w.Finish();
        return {buf.begin(), buf.begin() + long(n)};
    }
};

class RasTest : public ::testing::Test {
protected:
    void SetUp() override {
        threads = ombrix::testsupport::ThreadIds();
        ticks = std::make_shared<jx::TManualTickSource>();
        timer = std::make_unique<jx::TMMTimerIRQ>(1000, ticks);
        ASSERT_TRUE(WaitFor([&] { return ticks->Running(); }));
        ras = std::make_unique<TRASMgmt>(*timer, 1, [this](uint8_t, const std::string& t) {
            std::lock_guard lk(mu);
            logs.push_back(t);
        });
        ras->OnSend = [this](const uint8_t* b, size_t n) {
            std::lock_guard lk(mu);
            sent.emplace_back(b, b + n);
        };
        ras->OnLoginResult = [this](bool ok, int32_t reason, const std::vector<std::string>& b,
                                    int32_t account) {
            std::lock_guard lk(mu);
            results.push_back({1, ok, reason, account});
            binds = b;
        };
        ras->OnLogoutResult = [this](bool ok, int32_t reason) {
            std::lock_guard lk(mu);
            results.push_back({3, ok, reason, 0});
        };
    }
    void TearDown() override {
        ras.reset();
        timer.reset();
    }
    size_t ResultCount() {
        std::lock_guard lk(mu);
        return results.size();
    }
    bool Logged(const std::string& s) {
        std::lock_guard lk(mu);
        for (auto& l : logs)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
    void Feed(const std::vector<uint8_t>& p) { ras->AddPacket(p.data(), p.size()); }
    void TickTimes(int n) {
        for (int i = 0; i < n; ++i) ticks->Tick();
    }

    struct Result {
        int kind;
        bool ok;
        int32_t reason;
        int32_t account;
    };
    std::set<std::string> threads;  // before the timer's and the registration's
    std::mutex mu;
    std::vector<std::string> logs;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<Result> results;
    std::vector<std::string> binds;
    std::shared_ptr<jx::TManualTickSource> ticks;
    std::unique_ptr<jx::TMMTimerIRQ> timer;
    std::unique_ptr<TRASMgmt> ras;
};

TEST_F(RasTest, RequestCarriesItsAttributesAndASecondLoginSendsNothing) {
    std::u16string alias(126, u'a');
    ASSERT_EQ(ras->Login(true, kKey, alias, 10001), 0);
    EXPECT_EQ(ras->Login(false, kKey, u"", 10001), 257);
    ASSERT_EQ(sent.size(), 1u);
    jx::TAttribList attrs;
    ASSERT_EQ(jx::FormatProtocolData(sent[0].data(), sent[0].size(), attrs), 0);
    EXPECT_EQ(sent[0][0], 1);
    std::vector<uint8_t> types;
    for (auto& a : attrs) types.push_back(a.Type);
    EXPECT_EQ(types, (std::vector<uint8_t>{1, 4, 31, 5, 3, 26, 8, 68, 27}));
    EXPECT_EQ(attrs[0].Value[0], 2);  // relayed: version 2.0
    EXPECT_EQ(attrs[0].Value[1], 0);
    EXPECT_EQ(attrs[3].Length, 254);  // 126 UTF-16 units, whole
    EXPECT_EQ(attrs[4].AsInt32(), 10001);
    EXPECT_EQ(std::memcmp(attrs[7].Value, kKey, 16), 0);
    EXPECT_TRUE(jx::VerifyAuthenticator(sent[0].data(), sent[0].size(), kKey));
}

TEST_F(RasTest, ConfirmYieldsNumberAccountValueAndBoundNumbers) {
    ASSERT_EQ(ras->Login(false, kKey, u"", 0), 0);
    Answer a(kRCF);
    a.w.AddInt32(2, 555).AddInt32(3, 10001).AddText16(5, u"alice");
    // The account value's entry follows another sub-attribute.
    a.w.BeginVendor(21).AddVendorInt32(63, 9).AddVendorInt32(64, 1234).EndVendor();
    a.w.AddText(49, "111").AddText(49, "222");
    Feed(a.Done());
    ASSERT_TRUE(WaitFor([&] { return ResultCount() == 1; }));
    EXPECT_TRUE(results[0].ok);
    EXPECT_EQ(results[0].account, 1234);
    EXPECT_EQ(binds, (std::vector<std::string>{"111", "222"}));
    EXPECT_EQ(ras->TerminalId(), 10001);
    EXPECT_EQ(ras->EndpointId(), 555);
    EXPECT_EQ(ras->Alias(), u"alice");
    EXPECT_EQ(ras->State(), kRasRegistered);

    // Logout: the request names the endpoint id; the confirm's reason ends it.
    ASSERT_EQ(ras->Logout(), 0);
    jx::TAttribList attrs;
    ASSERT_EQ(jx::FormatProtocolData(sent.back().data(), sent.back().size(), attrs), 0);
    EXPECT_EQ(sent.back().size(), 32u);
    EXPECT_EQ(attrs[0].AsInt32(), 555);
    Answer u(kUCF);
    u.w.AddInt32(25, 30);
    Feed(u.Done());
    ASSERT_TRUE(WaitFor([&] { return ResultCount() == 2; }));
    EXPECT_EQ(results[1].kind, 3);
    EXPECT_EQ(results[1].reason, 30);
}

TEST_F(RasTest, RejectsBadAnswersAndAnswersInTheWrongState) {
    Answer early(kRCF);
    early.w.AddInt32(3, 1);
    Feed(early.Done());
    ASSERT_TRUE(WaitFor([&] { return Logged("Recevie RCF/RRJ on State 0"); }));

    ASSERT_EQ(ras->Login(false, kKey, u"", 10001), 0);
    std::array<uint8_t, 16> other{};
    Answer wrongKey(kRCF, other.data());
    wrongKey.w.AddInt32(3, 10001);
    Feed(wrongKey.Done());
    Answer badLen(kRCF);
    badLen.w.AddWord(3, 1);  // a service number of 2 bytes
    Feed(badLen.Done());
    // An unsigned reject with an exempt reason is taken.
    std::vector<uint8_t> rrj(4096 + 16);
    jx::PacketWriter w(rrj.data(), other.data());
    size_t n = w.Begin(kRRJ, 1).AddInt32(9, 7).Finish();
    std::fill(rrj.begin() + 4, rrj.begin() + 20, 0);
    rrj.resize(n);
    Feed(rrj);
    ASSERT_TRUE(WaitFor([&] { return ResultCount() == 1; }));
    EXPECT_FALSE(results[0].ok);
    EXPECT_EQ(results[0].reason, 7);
    EXPECT_EQ(ras->State(), kRasIdle);
}

TEST_F(RasTest, TimeOutsOfTenTicks) {
    ASSERT_EQ(ras->Login(false, kKey, u"", 10001), 0);
    TickTimes(9);
    ASSERT_TRUE(ombrix::testsupport::Settled(threads));
    EXPECT_EQ(ResultCount(), 0u);
    TickTimes(1);
    ASSERT_TRUE(WaitFor([&] { return ResultCount() == 1; }));
    EXPECT_FALSE(results[0].ok);
    EXPECT_EQ(results[0].reason, 27);
    EXPECT_TRUE(Logged("RRQ Timeout."));

    // Registered, then the server never answers the logout: 31 after 10 ticks.
    ASSERT_EQ(ras->Login(false, kKey, u"", 10001), 0);
    Answer a(kRCF);
    a.w.AddInt32(2, 1).AddInt32(3, 10001);
    Feed(a.Done());
    ASSERT_TRUE(WaitFor([&] { return ResultCount() == 2; }));
    ASSERT_EQ(ras->Logout(), 0);
    EXPECT_EQ(ras->Logout(), 257);
    TickTimes(10);
    ASSERT_TRUE(WaitFor([&] { return ResultCount() == 3; }));
    EXPECT_EQ(results[2].kind, 3);
    EXPECT_EQ(results[2].reason, 31);
    EXPECT_TRUE(Logged("URQ Timeout."));
}

TEST_F(RasTest, LinkLostWhileRegisteringOrRegisteredLogsOutWith27) {
    ras->AddLinkLost();  // idle: nothing
    ASSERT_EQ(ras->Login(false, kKey, u"", 10001), 0);
    ras->AddLinkLost();
    ASSERT_TRUE(WaitFor([&] { return ResultCount() == 1; }));
    EXPECT_EQ(results[0].kind, 3);
    EXPECT_EQ(results[0].reason, 27);
    TickTimes(12);  // the removed time-out never fires
    ASSERT_TRUE(ombrix::testsupport::Settled(threads));
    EXPECT_EQ(ResultCount(), 1u);
}

// ---------------------------------------------------------------- keep-alive

// A keep-alive controller on a tick service that ticks only when told: its
// periods of 30 "seconds" pass without waiting.
struct KeepAliveProbe {
    KeepAliveProbe() {
        ticks = std::make_shared<jx::TManualTickSource>();
        timer = std::make_unique<jx::TMMTimerIRQ>(1000, ticks);
        EXPECT_TRUE(WaitFor([&] { return ticks->Running(); }));
        ttl = std::make_unique<TTTLCtrl>(
            30, *timer, jx::TLogMethod{},
            [this](const uint8_t* b, size_t n) {
                std::lock_guard lk(mu);
                sent.emplace_back(b, b + n);
            },
            [this] { ++dead; });
    }
    ~KeepAliveProbe() {
        ttl.reset();
        timer.reset();
    }
    size_t Sent() {
        std::lock_guard lk(mu);
        return sent.size();
    }
    std::mutex mu;
    std::vector<std::vector<uint8_t>> sent;
    std::atomic<int> dead{0};
    std::shared_ptr<jx::TManualTickSource> ticks;
    std::unique_ptr<jx::TMMTimerIRQ> timer;
    std::unique_ptr<TTTLCtrl> ttl;
};

TEST(KeepAlive, ShortPeriodBecomesThirtySeconds) {
    auto ticks = std::make_shared<jx::TManualTickSource>();
    jx::TMMTimerIRQ timer(1000, ticks);
    TTTLCtrl ttl(10, timer, {}, nullptr, nullptr);
    EXPECT_EQ(ttl.Period(), 30);
}

TEST(KeepAlive, OneKeepAliveAfterSilenceThenDead) {
    KeepAliveProbe p;
    p.ttl->TouchTTLPoint();
    p.ticks->Tick(30);
    ASSERT_TRUE(WaitFor([&] { return p.Sent() == 1; }));
    EXPECT_EQ(p.dead, 0);
    p.ticks->Tick(30);
    ASSERT_TRUE(WaitFor([&] { return p.dead > 0; }));
    std::lock_guard lk(p.mu);
    ASSERT_EQ(p.sent.size(), 1u);
    std::vector<uint8_t> expected(30, 0);
    expected[0] = 13;
    expected[3] = 30;
    EXPECT_EQ(p.sent[0], expected);
}

// Between checks the tick service has nothing to do for the keep-alive: it asks
// for no tick before a period can have ended, and a packet moves that on.
TEST(KeepAlive, WakesOnlyWhenAPeriodCanHaveEnded) {
    KeepAliveProbe p;
    EXPECT_EQ(p.ticks->NextDue(), 30u);
    p.ticks->Tick(10);
    p.ttl->TouchTTLPoint();
    p.ttl->NoteSent();
    p.ticks->Tick(20);
    // The check at tick 30 finds ten quiet ticks too few and looks again at 40.
    ASSERT_TRUE(WaitFor([&] { return p.ticks->NextDue() == 10; }));
    p.ticks->Tick(9);
    EXPECT_EQ(p.ttl->SilentTicks(), 29u);
    p.ticks->Tick();
    ASSERT_TRUE(WaitFor([&] { return p.Sent() == 1; }));
    EXPECT_EQ(p.dead, 0);
    ASSERT_TRUE(WaitFor([&] { return p.ticks->NextDue() == 30; }));
}

TEST(KeepAlive, SteadyTrafficNeverSendsAndNoTrafficAtAllIsDead) {
    KeepAliveProbe p;
    // Traffic both ways every tick for two periods: never silent long enough.
    for (int i = 0; i < 60; ++i) {
        p.ttl->TouchTTLPoint();
        p.ttl->NoteSent();
        p.ticks->Tick();
        ASSERT_TRUE(WaitFor([&] { return p.ttl->SilentTicks() == 1; }));
    }
    // Then silence: the one keep-alive shows that all the ticks before were counted.
    p.ticks->Tick(30);
    ASSERT_TRUE(WaitFor([&] { return p.Sent() == 1; }));
    EXPECT_EQ(p.dead, 0);

    KeepAliveProbe q;
    q.ticks->Tick(30);
    ASSERT_TRUE(WaitFor([&] { return q.dead > 0; }));
    EXPECT_EQ(q.Sent(), 0u);
}

// A peer that keeps sending (a friend request every few seconds) keeps the client
// receiving; the service hears the client only when it sends, so a keep-alive goes
// out every period in which the client sent nothing.
TEST(KeepAlive, ReceivingAloneStillSendsAKeepAliveEveryPeriod) {
    KeepAliveProbe p;
    auto receiveFor = [&](int ticks) {
        for (int i = 0; i < ticks; ++i) {
            p.ttl->TouchTTLPoint();
            p.ticks->Tick();
            ASSERT_TRUE(WaitFor([&] { return p.ttl->SilentTicks() == 1; }));
        }
    };
    for (size_t period = 1; period <= 3; ++period) {
        receiveFor(30);
        ASSERT_TRUE(WaitFor([&] { return p.Sent() == period; })) << p.Sent();
    }
    // A packet of the client's own counts as much as a keep-alive.
    receiveFor(10);
    p.ttl->NoteSent();
    receiveFor(29);
    EXPECT_EQ(p.Sent(), 3u);
    receiveFor(1);
    ASSERT_TRUE(WaitFor([&] { return p.Sent() == 4; }));
    EXPECT_EQ(p.dead, 0);
}

}  // namespace
}  // namespace morvandel
