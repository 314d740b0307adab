// Two and three call-client processes (libmorvandel driven through its exported
// API by the test call peer) calling each other through the in-process service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/PackageCtrls.h"
#include "localservice/chat_relay.h"
#include "localservice/local_service.h"
#include "localservice_calls/CallRouter.h"
#include "localservice_media/ExternalAddressResponder.h"
#include "raw_client.h"
#include "testsupport/CallPeer.h"
#include "testsupport/Loopback.h"

using namespace localservice;
namespace testsupport = ombrix::testsupport;

namespace {

using Peer = testsupport::CallPeer;

class CallEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override { StartService(Accounts()); }
    static ServiceConfig Accounts() {
        auto r = ParseConfig(
            "[account]\nnumber = 10001\npassword = alice\nname = Alice\n"
            "[account]\nnumber = 10002\npassword = bob\nname = Bob\n"
            "[account]\nnumber = 10003\npassword = carol\n");
        EXPECT_FALSE(r.error);
        return *r.config;
    }
    void StartService(const ServiceConfig& config, const std::string& address = "127.0.0.1",
                      bool addressResponder = false) {
        address_ = address;
        svc_ = std::make_unique<LocalService>(config);
        InstallCallRouting(*svc_);
        chat_ = InstallChatRelay(*svc_);
        if (addressResponder) svc_->AddComponent(std::make_unique<ExternalAddressResponder>());
        svc_->Start(address);
    }
    void TearDown() override {
        peers_.clear();
        svc_.reset();
    }
    Peer& LoggedIn(const std::string& number, const std::string& password,
                   std::vector<std::string> env = {}) {
        testsupport::CallPeerOptions o;
        o.number = number;
        o.password = password;
        o.env = std::move(env);
        o.locator = address_ + ":" + std::to_string(svc_->LocatorPort());
        peers_.push_back(std::make_unique<Peer>(OMBRIX_CALL_PEER, o));
        Peer& p = *peers_.back();
        EXPECT_TRUE(p.Event(1).has_value()) << number << " did not log in";
        return p;
    }
    // a calls b's number, b answers, both talk.
    void Talk(Peer& a, Peer& b, const std::string& bNumber, size_t nth) {
        ASSERT_EQ(a.Command("call " + bNumber), 0);
        ASSERT_TRUE(b.Event(16, nth).has_value());
        ASSERT_TRUE(b.Event(4, nth).has_value());
        ASSERT_TRUE(a.Event(5, nth).has_value());
        ASSERT_EQ(b.Command("answer 1"), 0);
        ASSERT_TRUE(a.Event(7, nth).has_value());
        ASSERT_TRUE(b.Event(7, nth).has_value());
    }

    std::string address_;
    std::unique_ptr<LocalService> svc_;
    std::shared_ptr<ChatRelay> chat_;
    std::vector<std::unique_ptr<Peer>> peers_;
};

}  // namespace

TEST_F(CallEndToEndTest, CallAnsweredWithTouchTonesAndHungUpFromEitherSide) {
    Peer& a = LoggedIn("10001", "alice");
    Peer& b = LoggedIn("10002", "bob");

    Talk(a, b, "10002", 0);
    // B was offered the call, then it rang: 16 before 4.
    const auto ids = b.EventIds();
    EXPECT_EQ(std::vector<int>(ids.begin() + 1, ids.begin() + 4), (std::vector<int>{16, 4, 7}));
    ASSERT_EQ(a.Command("dtmf 159#*0"), 0);
    std::string keys;
    for (size_t i = 0; i < 6; ++i) {
        auto d = b.Event(8, i);
        ASSERT_TRUE(d.has_value());
        keys += static_cast<char>(std::stoi(*d, nullptr, 16));
    }
    EXPECT_EQ(keys, "159#*0");
    ASSERT_EQ(a.Command("hangup"), 0);
    EXPECT_EQ(a.EndReason(0), 18);
    EXPECT_EQ(b.EndReason(0), 18);

    // The callee hangs up the next call.
    Talk(a, b, "10002", 1);
    ASSERT_EQ(b.Command("hangup"), 0);
    EXPECT_EQ(b.EndReason(1), 18);
    EXPECT_EQ(a.EndReason(1), 18);
}

TEST_F(CallEndToEndTest, BusyAndUnknownNumbersAreRefused) {
    Peer& a = LoggedIn("10001", "alice");
    Peer& b = LoggedIn("10002", "bob");
    Peer& c = LoggedIn("10003", "carol");
    Talk(a, b, "10002", 0);

    ASSERT_EQ(c.Command("call 10002"), 0);
    EXPECT_EQ(c.EndReason(0), 23);
    ASSERT_EQ(c.Command("call 55555"), 0);
    EXPECT_EQ(c.EndReason(1), callreason::kNoSuchNumber);

    // The busy call was not disturbed.
    ASSERT_EQ(a.Command("dtmf 7"), 0);
    EXPECT_TRUE(b.Event(8).has_value());
    // A ringing call refused by the callee ends the caller's with 25.
    ASSERT_EQ(a.Command("hangup"), 0);
    ASSERT_EQ(c.Command("call 10001"), 0);
    ASSERT_TRUE(a.Event(4, 0).has_value());
    ASSERT_EQ(a.Command("answer 0"), 0);
    EXPECT_EQ(c.EndReason(2), 25);
}

// A peer who sends a friend request every 5 s keeps alice receiving, but the service
// ends a link it has not heard from for 70 s: alice must speak up on her own. The
// clients' ticks (their seconds) are shortened, and the service's 70 s with them; a
// tick still leaves the call set-up's 10-tick time-outs room on a loaded machine.
constexpr int kTickMs = 200;

class KeepAliveEndToEnd : public CallEndToEndTest {
protected:
    void SetUp() override {
        auto config = Accounts();
        config.keepAliveTimeout = std::chrono::milliseconds(70 * kTickMs);
        // The address responder answers at once: the set-up's time-outs, counted in
        // the short ticks too, never wait out unanswered address queries. Its port is
        // fixed, so the service takes an address of this process's own.
        StartService(config, testsupport::PrivateLoopback(1), true);
    }
};

TEST_F(KeepAliveEndToEnd, HoldsWhileAPeerKeepsSendingRequests) {
    const std::vector<std::string> shortTicks{"MORVANDEL_TICK_MS=" + std::to_string(kTickMs)};
    Peer& a = LoggedIn("10001", "alice", shortTicks);
    Peer& b = LoggedIn("10002", "bob", shortTicks);
    Talk(a, b, "10002", 0);

    const auto carolKey = lstest::KeyOf("carol");
    lstest::RawClient carol(address_, svc_->SignallingPort());
    carol.Send(lstest::RegistrationRequest(1, 10003, u"", carolKey));
    auto confirm = carol.ReadPacket();
    ASSERT_TRUE(confirm && (*confirm)[0] == 2);

    const auto start = std::chrono::steady_clock::now();
    for (int tick = 0; tick <= 150; tick += 5) {
        lstest::Bytes request(jx::PACKET_MAX_SIZE + 16);
        jx::PacketWriter w(request.data(), carolKey.data());
        w.Begin(78, 3);
        w.AddInt32(35, 10003).AddInt32(36, 10001);
        request.resize(w.Finish());
        carol.Send(request);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(kTickMs * (tick + 5)));
        const auto numbers = svc_->RegisteredNumbers();
        ASSERT_NE(std::find(numbers.begin(), numbers.end(), 10001), numbers.end())
            << "alice logged off after " << tick << " ticks";
    }
    // The call is still up: a touch tone gets through and hanging up ends it normally.
    const auto ids = a.EventIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 3), 0) << "alice was logged off";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 6), 0) << "alice's call ended";
    ASSERT_EQ(a.Command("dtmf 7"), 0);
    EXPECT_TRUE(b.Event(8).has_value());
    ASSERT_EQ(a.Command("hangup"), 0);
    EXPECT_EQ(b.EndReason(0), 18);
}
