// Two and three call-client processes (libmorvandel driven through its exported
// API by the test call peer) calling each other through the in-process service.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "localservice/local_service.h"
#include "localservice_calls/CallRouter.h"
#include "testsupport/CallPeer.h"

using namespace localservice;
namespace testsupport = ombrix::testsupport;

namespace {

using Peer = testsupport::CallPeer;

class CallEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = ParseConfig(
            "[account]\nnumber = 10001\npassword = alice\nname = Alice\n"
            "[account]\nnumber = 10002\npassword = bob\nname = Bob\n"
            "[account]\nnumber = 10003\npassword = carol\n");
        ASSERT_FALSE(r.error);
        svc_ = std::make_unique<LocalService>(*r.config);
        InstallCallRouting(*svc_);
        svc_->Start("127.0.0.1");
    }
    void TearDown() override {
        peers_.clear();
        svc_.reset();
    }
    Peer& LoggedIn(const std::string& number, const std::string& password) {
        testsupport::CallPeerOptions o;
        o.number = number;
        o.password = password;
        o.locator = "127.0.0.1:" + std::to_string(svc_->LocatorPort());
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

    std::unique_ptr<LocalService> svc_;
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
