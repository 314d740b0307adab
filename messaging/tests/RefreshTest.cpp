// The presence refresh thread on an injected clock, and the paced sender.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "ParlovineVar.h"
#include "StateChecker.h"
#include "StatusSender.h"

namespace parlovine {
namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ParlovineRefresh, PeriodIsDrawnOnceInItsRange) {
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
        none, [](const TFriendPtr&) {}, [] { return 1u; }, 1ms);
    const uint32_t p = checker.PeriodSeconds();
    ASSERT_TRUE(WaitFor([&] { return checker.Passes() > 20; }));
    EXPECT_EQ(checker.PeriodSeconds(), p);
}

TEST(ParlovineRefresh, FriendsAreRenotifiedOnlyAfterThePeriod) {
    TFriendTable friends;
    auto fresh = std::make_shared<TFriendInfo>();
    fresh->UserId = 1;
    auto never = std::make_shared<TFriendInfo>();
    never->UserId = 2;
    friends.Add(1, fresh);
    friends.Add(2, never);
    std::atomic<uint32_t> now{5'000'000};
    fresh->LastNotify = now.load();
    std::mutex m;
    std::vector<int32_t> refreshed;
    // Stamps as the manager does.
    TStateChecker checker(
        friends,
        [&](const TFriendPtr& f) {
            f->LastNotify = now.load();
            std::lock_guard l(m);
            refreshed.push_back(f->UserId);
        },
        [&] { return now.load(); }, 1ms);
    auto count = [&] {
        std::lock_guard l(m);
        return refreshed.size();
    };
    ASSERT_TRUE(WaitFor([&] { return count() >= 1; }));
    uint64_t passes = checker.Passes();
    ASSERT_TRUE(WaitFor([&] { return checker.Passes() > passes + 5; }));
    {
        std::lock_guard l(m);
        EXPECT_EQ(refreshed, std::vector<int32_t>{2}) << "the never-stamped friend, once";
    }
    // Just at the period: not yet; past it: both.
    now += checker.PeriodSeconds() * 1000;
    passes = checker.Passes();
    ASSERT_TRUE(WaitFor([&] { return checker.Passes() > passes + 5; }));
    EXPECT_EQ(count(), 1u);
    now += 1;
    ASSERT_TRUE(WaitFor([&] { return count() >= 3; }));

    // A friend dropped from the table while a pass holds it stays valid.
    friends.Clear();
    fresh.reset();
    never.reset();
    now += 10'000'000;
    passes = checker.Passes();
    ASSERT_TRUE(WaitFor([&] { return checker.Passes() > passes + 2; }));
}

TEST(ParlovineRefresh, AThrowingPassIsLoggedAndGoesOn) {
    TFriendTable friends;
    for (int i = 1; i <= 2; ++i) {
        auto f = std::make_shared<TFriendInfo>();
        f->UserId = i;
        friends.Add(i, f);
    }
    std::atomic<int> second{0};
    std::mutex m;
    std::vector<std::string> logs;
    TStateChecker checker(
        friends,
        [&](const TFriendPtr& f) {
            if (f->UserId == 1) throw std::runtime_error("boom");
            ++second;
        },
        [] { return 1u; }, 1ms,
        [&](int32_t level, const std::string& t) {
            std::lock_guard l(m);
            if (level == 0) logs.push_back(t);
        });
    ASSERT_TRUE(WaitFor([&] { return second.load() > 0; }));
    std::lock_guard l(m);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs[0], "Refresh user state error, boom");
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
    Settings::Instance().SetFunc(kSlotStatusNotify, reinterpret_cast<void*>(&RecordStatus));
    {
        TStatusSender sender(40ms);
        for (int i = 0; i < 3; ++i) sender.Send(1, i, 0);
        sender.Flush();
        std::lock_guard l(gSentMutex);
        ASSERT_EQ(gSent.size(), 3u);
        EXPECT_GE(gSent[2].second - gSent[0].second, 80ms);
        gSent.clear();
    }
    gResult = 17;
    {
        TStatusSender sender(10s);
        for (int i = 0; i < 3; ++i) sender.Send(1, i, 0);
        sender.Flush();  // failed sends take no pause: this returns at once
        std::lock_guard l(gSentMutex);
        EXPECT_EQ(gSent.size(), 3u);
        gSent.clear();
    }
    gResult = 0;
    {
        // Going away while sends wait drops them and does not wait out the pause.
        TStatusSender sender(1h);
        for (int i = 0; i < 5; ++i) sender.Send(1, i, 0);
        ASSERT_TRUE(WaitFor([] {
            std::lock_guard l(gSentMutex);
            return !gSent.empty();
        }));
    }
    Settings::Instance().Reset();
    std::lock_guard l(gSentMutex);
    EXPECT_EQ(gSent.size(), 1u);
}

}  // namespace
}  // namespace parlovine
