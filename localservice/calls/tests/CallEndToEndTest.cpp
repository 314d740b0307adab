// Two and three call-client processes (libmorvandel driven through its exported
// API by call_peer) calling each other through the in-process service.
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
#include "testsupport/LinePeer.h"
#include "testsupport/TempDir.h"

using namespace localservice;
namespace testsupport = ombrix::testsupport;

namespace {

constexpr auto kWait = std::chrono::seconds(30);

testsupport::ProcessOptions PeerOptions(std::uint16_t locatorPort, const std::string& dir) {
    testsupport::ProcessOptions options;
    options.dropEnvPrefixes = {"MORVANDEL_"};
    const std::string locator = "127.0.0.1:" + std::to_string(locatorPort);
    options.env = {"MORVANDEL_LOCATOR1=" + locator, "MORVANDEL_LOCATOR2=" + locator,
                   "MORVANDEL_APPDIR=" + dir};
    return options;
}

// One call_peer process; it prints "result <command> <code>" and "event <id> <hex>" lines.
class Peer {
public:
    Peer(const std::string& number, const std::string& password, std::uint16_t locatorPort)
        : peer_({CALL_PEER_EXE, number, password}, PeerOptions(locatorPort, dir_.str()), "quit") {}

    void Send(const std::string& line) { peer_.Send(line); }

    // The result code the peer printed for a command (waits for it).
    int Command(const std::string& line) {
        const std::string prefix = "result " + line.substr(0, line.find(' ')) + " ";
        const size_t seen = peer_.Count(prefix);
        Send(line);
        const auto result = peer_.WaitLine(prefix, seen, kWait);
        return result ? std::stoi(result->substr(prefix.size())) : -999;
    }

    // Data of the nth event with this id (hex), waiting for it; nullopt on time-out.
    std::optional<std::string> Event(int id, size_t nth = 0) {
        const std::string prefix = "event " + std::to_string(id) + " ";
        const auto line = peer_.WaitLine(prefix, nth, kWait);
        if (!line) return std::nullopt;
        return line->substr(prefix.size());
    }
    std::vector<int> EventIds() {
        std::vector<int> ids;
        for (const auto& l : peer_.Printed())
            if (l.rfind("event ", 0) == 0) ids.push_back(std::stoi(l.substr(6)));
        return ids;
    }
    // The reason of the nth talk-end event.
    int EndReason(size_t nth = 0) {
        auto d = Event(6, nth);
        if (!d || d->size() != 8) return -1;
        int32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | std::stoi(d->substr(size_t(i) * 2, 2), nullptr, 16);
        return v;
    }

private:
    // Declared first: the folder outlives the process that uses it.
    testsupport::TempDir dir_{"call-peer"};
    testsupport::LinePeer peer_;
};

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
        peers_.push_back(std::make_unique<Peer>(number, password, svc_->LocatorPort()));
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
