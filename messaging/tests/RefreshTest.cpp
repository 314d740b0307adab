// The presence refresh on the main loop's timers and a fake clock, and the paced sender.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "ParlovineVar.h"
#include "StateChecker.h"
#include "StatusSender.h"
#include "platform/clock.h"
#include "platform/main_loop.h"

namespace parlovine {
namespace {

using namespace std::chrono_literals;

// Polls pred about once per millisecond until it holds; returns false once limit has passed
// without it holding, so the caller can ASSERT on the result instead of hanging.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The main loop's timers on a clock that moves only when told; the checker's
// tick follows the same clock.
class RefreshChecker : public ::testing::Test {
protected:
    // Binds the main loop to the test's thread and swaps its clock for clock_, so timers fire only
    // when Advance moves that clock and then runs ProcessPending.
    void SetUp() override {
        platform::MainLoop().BindToCurrentThread();
        platform::MainLoop().SetClock(clock_);
    }
    // Runs anything still due, then puts back a steady clock so later tests on the same main loop
    // do not stay on this fixture's fake clock.
    void TearDown() override {
        platform::MainLoop().ProcessPending();
        platform::MainLoop().SetClock(std::make_shared<platform::SteadyClock>());
    }
    // Moves both clocks by the same step: the fake clock for the loop's timers and now_, in
    // milliseconds, for the checker's tick. Only then are due timers run, so a refresh sees the
    // new tick.
    void Advance(std::chrono::milliseconds d) {
        clock_->Advance(d);
        now_ += static_cast<uint32_t>(d.count());
        platform::MainLoop().ProcessPending();
    }
    TStateChecker::TickFn Tick() {
        return [this] { return now_; };
    }

    std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
    // The tick's start; Advance only adds to it, one millisecond per millisecond of d.
    uint32_t now_ = 5'000'000;
};

// Over 2000 draws the period stays within 300 to 599 and takes more than 100 distinct values. With
// an empty table, construction runs one pass and arms no timer, so even an hour later the pass
// count is still one.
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

// Only the unstamped friend is refreshed by the pass that construction runs, and it is stamped at
// now_. Both friends then fall due together, strictly after the period: with a period of 300 s the
// single wait is 300001 ms. Advancing 300000 ms runs nothing; one more millisecond runs pass two.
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
    // Pass two refreshes friend 1 and then friend 2, after the 2 from the first pass.
    EXPECT_EQ(refreshed, (std::vector<int32_t>{2, 1, 2}));

    // The friends go: the next pass finds nobody and arms nothing.
    friends.Clear();
    // Drops the test's own pointers too, so only the cleared table could have held the friends.
    fresh.reset();
    never.reset();
    // This is past the period after pass two, so the timer armed by pass two fires; pass three
    // finds an empty table and leaves NextWait empty.
    Advance(periodMs + std::chrono::milliseconds(1));
    EXPECT_EQ(checker.Passes(), 3u);
    EXPECT_FALSE(checker.NextWait());
    // New friends wake it again.
    auto added = std::make_shared<TFriendInfo>();
    added->UserId = 3;
    friends.Add(3, added);
    // With no timer armed nothing would wake the checker. Reschedule lets the new unstamped friend
    // be refreshed within the second advanced.
    checker.Reschedule();
    Advance(std::chrono::seconds(1));
    EXPECT_EQ(refreshed.back(), 3);
}

// The refresh throws for user 1. The pass still refreshes user 2 and logs the exception's text at
// level 0. The failed friend's next try waits the 1 s given as the fourth argument.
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

// Shared between the test and RecordStatus, which the sender calls from its own thread; hence the
// mutex around gSent and the atomic result.
std::mutex gSentMutex;
std::vector<std::pair<int32_t, std::chrono::steady_clock::time_point>> gSent;
std::atomic<int32_t> gResult{0};
int32_t RecordStatus(uint8_t, int32_t target, uint8_t) {
    std::lock_guard l(gSentMutex);
    gSent.emplace_back(target, std::chrono::steady_clock::now());
    return gResult;
}

// With 40 ms pacing, three successful sends span at least 80 ms: one pause after send 0 and one
// after send 1. Failed sends take no pause, so Flush returns with a 10 s pacing. A sender
// destroyed during a 1 h pause drops the four waiting sends.
TEST(ParlovineRefresh, SenderPacesSuccessfulSendsOnly) {
    TParlovineHost host;
    // The sender reaches RecordStatus only through this host slot.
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
        // Waits until the first send has happened, so the sender is inside its hour-long pause
        // when the block ends.
        ASSERT_TRUE(WaitFor([] {
            std::lock_guard l(gSentMutex);
            return !gSent.empty();
        }));
    }
    std::lock_guard l(gSentMutex);
    EXPECT_EQ(gSent.size(), 1u);
}

}  // namespace
}  // namespace parlovine
