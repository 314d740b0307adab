// The presence refresh on the main loop's timers and a fake clock, and the paced sender.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

#include "parlovine_model/ParlovineVar.h"
#include "parlovine_model/StateChecker.h"
#include "parlovine_model/StatusSender.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "testsupport/WaitFor.h"

namespace parlovine {
namespace {

using namespace std::chrono_literals;

using ombrix::testsupport::WaitFor;

// The main loop's timers on a clock that moves only when told; the checker's
// tick follows the same clock.
class RefreshChecker : public ::testing::Test {
protected:
    void SetUp() override {
        platform::MainLoop().BindToCurrentThread();
        platform::MainLoop().SetClock(clock_);
    }
    void TearDown() override {
        platform::MainLoop().ProcessPending();
        platform::MainLoop().SetClock(std::make_shared<platform::SteadyClock>());
    }
    void Advance(std::chrono::milliseconds d) {
        clock_->Advance(d);
        now_ += static_cast<uint32_t>(d.count());
        platform::MainLoop().ProcessPending();
    }
    TStateChecker::TickFn Tick() {
        return [this] { return now_; };
    }

    std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
    uint32_t now_ = 5'000'000;
};

TEST_F(RefreshChecker, PeriodIsDrawnOnceInItsRangeAndNobodyToWatchMeansNoTimer) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        uint32_t p = TStateChecker::DrawPeriod();
        ASSERT_GE(p, 300u);
        ASSERT_LE(p, 599u);
        seen.insert(p);
    }
    EXPECT_GT(seen.size(), 100u) << "drawn, not fixed";
    TFriendTable none;
    TStateChecker checker(
        none, [](const TFriendPtr&) {}, Tick());
    EXPECT_EQ(checker.Passes(), 1u);
    EXPECT_FALSE(checker.NextWait()) << "asleep while there is no friend";
    Advance(std::chrono::hours(1));
    EXPECT_EQ(checker.Passes(), 1u);
}

TEST_F(RefreshChecker, FriendsAreRenotifiedOnlyAfterThePeriod) {
    TFriendTable friends;
    auto fresh = std::make_shared<TFriendInfo>();
    fresh->UserId = 1;
    auto never = std::make_shared<TFriendInfo>();
    never->UserId = 2;
    friends.Add(1, fresh);
    friends.Add(2, never);
    fresh->LastNotify = now_;
    std::vector<int32_t> refreshed;
    // Stamps as the manager does.
    TStateChecker checker(
        friends,
        [&](const TFriendPtr& f) {
            f->LastNotify = now_;
            refreshed.push_back(f->UserId);
        },
        Tick());
    EXPECT_EQ(refreshed, std::vector<int32_t>{2}) << "the never-stamped friend, at once";
    // One wake-up, when both are due: just past the period.
    const auto periodMs = std::chrono::milliseconds(checker.PeriodSeconds() * 1000);
    ASSERT_TRUE(checker.NextWait());
    EXPECT_EQ(*checker.NextWait(), periodMs + std::chrono::milliseconds(1));
    Advance(periodMs);
    EXPECT_EQ(checker.Passes(), 1u);
    EXPECT_EQ(refreshed.size(), 1u);
    Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(checker.Passes(), 2u);
    EXPECT_EQ(refreshed, (std::vector<int32_t>{2, 1, 2}));

    // The friends go: the next pass finds nobody and arms nothing.
    friends.Clear();
    fresh.reset();
    never.reset();
    Advance(periodMs + std::chrono::milliseconds(1));
    EXPECT_EQ(checker.Passes(), 3u);
    EXPECT_FALSE(checker.NextWait());
    // New friends wake it again.
    auto added = std::make_shared<TFriendInfo>();
    added->UserId = 3;
    friends.Add(3, added);
    checker.Reschedule();
    Advance(std::chrono::seconds(1));
    EXPECT_EQ(refreshed.back(), 3);
}

TEST_F(RefreshChecker, AThrowingPassIsLoggedAndGoesOn) {
    TFriendTable friends;
    for (int i = 1; i <= 2; ++i) {
        auto f = std::make_shared<TFriendInfo>();
        f->UserId = i;
        friends.Add(i, f);
    }
    int second = 0;
    std::vector<std::string> logs;
    TStateChecker checker(
        friends,
        [&](const TFriendPtr& f) {
            if (f->UserId == 1) throw std::runtime_error("boom");
            ++second;
        },
        Tick(), std::chrono::seconds(1),
        [&](int32_t level, const std::string& t) {
            if (level == 0) logs.push_back(t);
        });
    EXPECT_EQ(second, 1);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs[0], "Refresh user state error, boom");
    // The failed one is tried again after the shortest pause, not in a busy loop.
    EXPECT_EQ(checker.NextWait(), std::chrono::milliseconds(1000));
}

std::mutex gSentMutex;
std::vector<std::pair<int32_t, std::chrono::steady_clock::time_point>> gSent;
std::atomic<int32_t> gResult{0};
int32_t RecordStatus(uint8_t, int32_t target, uint8_t) {
    std::lock_guard l(gSentMutex);
    gSent.emplace_back(target, std::chrono::steady_clock::now());
    return gResult;
}

TEST(ParlovineRefresh, SenderPacesSuccessfulSendsOnly) {
    TParlovineHost host;
    host.SetFunc(kSlotStatusNotify, reinterpret_cast<void*>(&RecordStatus));
    {
        TStatusSender sender(host, 40ms);
        for (int i = 0; i < 3; ++i) sender.Send(1, i, 0);
        sender.Flush();
        std::lock_guard l(gSentMutex);
        ASSERT_EQ(gSent.size(), 3u);
        EXPECT_GE(gSent[2].second - gSent[0].second, 80ms);
        gSent.clear();
    }
    gResult = 17;
    {
        TStatusSender sender(host, 10s);
        for (int i = 0; i < 3; ++i) sender.Send(1, i, 0);
        sender.Flush();  // failed sends take no pause: this returns at once
        std::lock_guard l(gSentMutex);
        EXPECT_EQ(gSent.size(), 3u);
        gSent.clear();
    }
    gResult = 0;
    {
        // Going away while sends wait drops them and does not wait out the pause.
        TStatusSender sender(host, 1h);
        for (int i = 0; i < 5; ++i) sender.Send(1, i, 0);
        ASSERT_TRUE(WaitFor([] {
            std::lock_guard l(gSentMutex);
            return !gSent.empty();
        }));
    }
    std::lock_guard l(gSentMutex);
    EXPECT_EQ(gSent.size(), 1u);
}

// The own state for the server.
constexpr int32_t kServer = -1;

// A call client that holds the first send until released, as a slow link would,
// and records state, target and reply of every send.
struct Held {
    uint8_t state;
    int32_t target;
    uint8_t reply;
    bool operator==(const Held&) const = default;
    friend void PrintTo(const Held& h, std::ostream* os) {
        *os << "{state " << int(h.state) << ", to " << h.target << ", reply " << int(h.reply)
            << "}";
    }
};
std::mutex gHeldMutex;
std::condition_variable gHeldCv;
bool gHeldOpen = true;
std::vector<Held> gHeld;
int32_t HeldStatus(uint8_t state, int32_t target, uint8_t reply) {
    std::unique_lock l(gHeldMutex);
    gHeld.push_back({state, target, reply});
    gHeldCv.notify_all();
    gHeldCv.wait(l, [] { return gHeldOpen; });
    return 0;
}

class HeldSender : public ::testing::Test {
protected:
    void SetUp() override {
        host_.SetFunc(kSlotStatusNotify, reinterpret_cast<void*>(&HeldStatus));
        std::lock_guard l(gHeldMutex);
        gHeld.clear();
        gHeldOpen = false;
    }
    void TearDown() override { Open(); }
    // Friend 1's send is on its way and held.
    void HoldFirst(TStatusSender& sender) {
        sender.Send(1, 1, 0);
        std::unique_lock l(gHeldMutex);
        ASSERT_TRUE(gHeldCv.wait_for(l, 10s, [] { return !gHeld.empty(); }));
    }
    void Open() {
        std::lock_guard l(gHeldMutex);
        gHeldOpen = true;
        gHeldCv.notify_all();
    }
    std::vector<Held> Sent() {
        std::lock_guard l(gHeldMutex);
        return gHeld;
    }
    TParlovineHost host_;
};

// Every friend is queued at login, and again by a full refresh; the user then
// changes state: the server hears it next, not after every friend.
TEST_F(HeldSender, OwnChangeGoesBeforeEveryFriendWaiting) {
    TStatusSender sender(host_, 1ms);
    HoldFirst(sender);
    for (int round = 0; round < 2; ++round)
        for (int32_t id = 2; id <= 1000; ++id) sender.Send(1, id, 1);
    sender.Send(3, kServer, 0);
    Open();
    sender.Flush();
    const std::vector<Held> sent = Sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1], (Held{3, kServer, 0}));
    EXPECT_EQ(sent.size(), 1001u) << "each friend once, the server once";
}

TEST_F(HeldSender, AFriendWaitsOnceWithItsNewestState) {
    TStatusSender sender(host_, 1ms);
    HoldFirst(sender);
    sender.Send(1, 7, 0);
    sender.Send(1, 8, 0);
    sender.Send(3, 7, 1);  // newer state, a reply wanted
    sender.Send(5, 7, 0);  // newer still; the reply is still wanted
    sender.Send(2, kServer, 0);
    sender.Send(5, kServer, 0);
    EXPECT_EQ(sender.Pending(), 4u) << "the held send, friends 7 and 8, the server";
    Open();
    sender.Flush();
    EXPECT_EQ(Sent(), (std::vector<Held>{{1, 1, 0}, {5, kServer, 0}, {5, 7, 1}, {1, 8, 0}}));
}

// With many friends the pause shrinks so that the last of them still goes out
// within the period; a pause of an hour would otherwise hold the queue for days.
TEST_F(HeldSender, TheQueueDrainsWithinItsPeriod) {
    Open();
    TStatusSender sender(host_, 1h, 300ms);
    for (int32_t id = 1; id <= 20; ++id) sender.Send(1, id, 0);
    EXPECT_TRUE(WaitFor([&] { return sender.Pending() == 0; }));
    EXPECT_EQ(Sent().size(), 20u);
}

}  // namespace
}  // namespace parlovine
