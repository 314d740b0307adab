/*
 * Tests TMMTimerIRQ, which runs timer jobs counted in ticks of a tick source. Each job has a
 * period, a repeat flag, an action (a message to a queue, a window message through a poster, or
 * setting an event), a message and two parameters. When the given LParam is 0, the message carries
 * the ticks counted since the job was added. AddJob returns nullptr for period 0, and RemoveJob
 * clears the caller's reference. The fixture drives a manual source and waits on a marker job so
 * each tick is fully handled; the later tests use the steady-clock source.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/MMTimerIRQs.h"
#include "testsupport/WaitFor.h"

using namespace std::chrono_literals;

namespace {

// Ticks the source n times and waits until the tick thread has handled them,
// using a repeating marker job that posts to its own queue on every tick.
class TickFixture : public ::testing::Test {
protected:
    std::shared_ptr<jx::TManualTickSource> src = std::make_shared<jx::TManualTickSource>();
    // 1000 is the interval in milliseconds that the service passes to its source, as the first
    // test checks.
    jx::TMMTimerIRQ irq{1000, src};
    jx::TMessageQueue out;     // what the jobs under test post
    jx::TMessageQueue marker;  // one message per handled tick

    void SetUp() override {
        // Waits until the service has started the source, so the first Tick reaches it.
        ASSERT_TRUE(ombrix::testsupport::WaitFor([&] { return src->Running(); }));
        markerJob = irq.AddJob(1, jx::JOB_THREAD_MESSAGE, true, jx::TTimerIRQ::QueueTarget(marker),
                               0x7777, 0, 0);
    }
    void TearDown() override { irq.RemoveJob(markerJob); }

    // Each tick waits for the marker's message before the next one, so the service never lags
    // behind the test by more than one tick.
    void Ticks(int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(src->Tick());
            jx::TThreadMsg m;
            ASSERT_TRUE(marker.Get(m, 10s));
        }
    }
    jx::TTimerJobPtr markerJob;
};

TEST_F(TickFixture, SourceGetsTheInterval) {
    EXPECT_EQ(src->Interval(), 1000ms);
}

TEST_F(TickFixture, PeriodZeroGivesNoJob) {
    const size_t before = irq.JobCount();
    EXPECT_EQ(
        irq.AddJob(0, jx::JOB_THREAD_MESSAGE, false, jx::TTimerIRQ::QueueTarget(out), 1, 0, 0),
        nullptr);
    EXPECT_EQ(irq.JobCount(), before);
}

TEST_F(TickFixture, OneShotPeriodTenFiresOnceWithCounter) {
    auto job = irq.AddJob(10, jx::JOB_THREAD_MESSAGE, false, jx::TTimerIRQ::QueueTarget(out),
                          0x1234, 5, 0);
    ASSERT_NE(job, nullptr);
    Ticks(9);
    EXPECT_EQ(out.Size(), 0u);
    Ticks(1);
    jx::TThreadMsg m;
    // Peek takes the next message without waiting. LParam 10 is the ticks counted since the job
    // was added, and WParam 5 is passed as given.
    ASSERT_TRUE(out.Peek(m));
    EXPECT_EQ(m.Msg, 0x1234u);
    EXPECT_EQ(m.WParam, 5);
    EXPECT_EQ(m.LParam, 10);
    Ticks(25);
    EXPECT_EQ(out.Size(), 0u);
    // Already fired and gone: RemoveJob only clears the reference.
    EXPECT_EQ(irq.JobCount(), 1u);  // the marker
    irq.RemoveJob(job);
    EXPECT_EQ(job, nullptr);
    EXPECT_EQ(irq.JobCount(), 1u);
}

TEST_F(TickFixture, RepeatingPeriodOneCountsUpAndGivenLParamWins) {
    auto counting =
        irq.AddJob(1, jx::JOB_THREAD_MESSAGE, true, jx::TTimerIRQ::QueueTarget(out), 1, 0, 0);
    jx::TMessageQueue fixed;
    auto withParam =
        irq.AddJob(2, jx::JOB_THREAD_MESSAGE, true, jx::TTimerIRQ::QueueTarget(fixed), 2, 0, -9);
    Ticks(4);
    // Peek removes what it returns, so successive calls yield the counts 1 to 4 of the period-1
    // job.
    for (int expect = 1; expect <= 4; ++expect) {
        jx::TThreadMsg m;
        ASSERT_TRUE(out.Peek(m));
        EXPECT_EQ(m.LParam, expect);
    }
    EXPECT_EQ(fixed.Size(), 2u);
    jx::TThreadMsg m;
    ASSERT_TRUE(fixed.Peek(m));
    // A nonzero LParam is passed as given instead of the count; period 2 fired twice in 4 ticks.
    EXPECT_EQ(m.LParam, -9);
    // Removing a pending job stops it.
    irq.RemoveJob(counting);
    irq.RemoveJob(withParam);
    EXPECT_EQ(counting, nullptr);
    out.Get(m, 0ms);
    Ticks(3);
    EXPECT_EQ(out.Size(), 0u);
}

TEST_F(TickFixture, WindowAndEventActions) {
    std::mutex mu;
    std::vector<std::tuple<intptr_t, uint32_t, intptr_t, intptr_t>> posted;
    irq.SetWindowPoster([&](intptr_t w, uint32_t msg, intptr_t wp, intptr_t lp) {
        std::lock_guard<std::mutex> lock(mu);
        posted.emplace_back(w, msg, wp, lp);
    });
    jx::TJxEvent ev(true, false);
    // Window 0x42, message 0xA401 and WParam 1 reach the poster. LParam becomes 3, the ticks
    // counted at the firing.
    auto win = irq.AddJob(3, jx::JOB_WINDOW_MESSAGE, false, 0x42, 0xA401, 1, 0);
    auto evJob = irq.AddJob(2, jx::JOB_SET_EVENT, false, jx::TTimerIRQ::EventTarget(ev), 0, 0, 0);
    Ticks(1);
    // The period-2 event job is not due after one tick, only after the second.
    EXPECT_FALSE(ev.IsSet());
    Ticks(1);
    EXPECT_TRUE(ev.IsSet());
    Ticks(1);
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], std::make_tuple(intptr_t{0x42}, 0xA401u, intptr_t{1}, intptr_t{3}));
}

class TSink : public jx::TMessageTrd {
public:
    ~TSink() override {
        Stop();
        WaitFor();
    }
    jx::TMessageQueue seen;

protected:
    void ProcessMessage(jx::TThreadMsg& m) override { seen.Post(m.Msg, m.WParam, m.LParam); }
};

TEST_F(TickFixture, SharedQueueJobReachesThreadAndSkipsOneThatIsGone) {
    auto sink = std::make_unique<TSink>();
    sink->Start();
    // The job holds the thread's queue pointer itself, not the thread.
    auto job = irq.AddThreadJob(2, true, sink->QueuePtr(), 0xA000, 0, 0);
    ASSERT_NE(job, nullptr);
    Ticks(2);
    jx::TThreadMsg m;
    ASSERT_TRUE(sink->seen.Get(m, 10s));
    EXPECT_EQ(m.Msg, 0xA000u);
    EXPECT_EQ(m.LParam, 2);
    // The thread goes away while its job still runs: later firings are skipped.
    sink.reset();
    Ticks(4);
    // After the thread is gone, the job still exists (marker plus this one) and its firings are
    // skipped.
    EXPECT_EQ(irq.JobCount(), 2u);
    irq.RemoveJob(job);
    // Period 0 is refused for shared-queue jobs too.
    EXPECT_EQ(irq.AddThreadJob(0, true, std::make_shared<jx::TMessageQueue>(), 1, 0, 0), nullptr);
}

TEST(TickService, SteadyClockTicksAndStopsPromptly) {
    // No source given, so the service ticks every millisecond on the steady clock.
    jx::TMMTimerIRQ irq(1);
    jx::TMessageQueue out;
    auto job =
        irq.AddJob(3, jx::JOB_THREAD_MESSAGE, true, jx::TTimerIRQ::QueueTarget(out), 9, 0, 0);
    jx::TThreadMsg m;
    ASSERT_TRUE(out.Get(m, 10s));
    // A repeating period-3 job fires at counts that are multiples of 3.
    EXPECT_EQ(m.LParam % 3, 0);
    irq.RemoveJob(job);
}

TEST(TickService, JobsAddedAndRemovedFromManyThreads) {
    auto src = std::make_shared<jx::TManualTickSource>();
    jx::TMMTimerIRQ irq(1000, src);
    ASSERT_TRUE(ombrix::testsupport::WaitFor([&] { return src->Running(); }));
    jx::TMessageQueue out;
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done) {
            src->Tick();
            std::this_thread::sleep_for(100us);
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        // Four threads add and remove 200 jobs each while ticks keep arriving. Periods 1 to 3 and
        // alternating repeat flags mix due and pending jobs, and every job must be gone at the
        // end.
        workers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto j = irq.AddJob(static_cast<uint16_t>(1 + i % 3), jx::JOB_THREAD_MESSAGE,
                                    i % 2 == 0, jx::TTimerIRQ::QueueTarget(out), 1, 0, 0);
                if (i % 5 == 0) std::this_thread::sleep_for(50us);
                irq.RemoveJob(j);
                EXPECT_EQ(j, nullptr);
            }
        });
    }
    for (auto& w : workers) w.join();
    done = true;
    ticker.join();
    EXPECT_EQ(irq.JobCount(), 0u);
}

}  // namespace

namespace {

TEST(TickService, SteadySourceSleepsWhileNothingIsDue) {
    jx::TSteadyTickSource src;
    std::mutex mu;
    std::vector<uint32_t> calls;
    uint32_t answer = 0;
    // The callback gets the ticks elapsed since its last call, and its answer steers when it is
    // called next. An answer of 0 leaves the source asleep until Reschedule.
    src.Start(1ms, [&](uint32_t n) {
        std::lock_guard<std::mutex> lock(mu);
        calls.push_back(n);
        return answer;
    });
    // The source's thread may start late on a loaded machine; the idle stretch begins
    // once it has asked.
    ASSERT_TRUE(ombrix::testsupport::WaitFor([&] {
        std::lock_guard<std::mutex> lock(mu);
        return !calls.empty();
    }));
    // Real idle time on the steady clock is what this is about: ten ticks and more pass.
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_EQ(calls, std::vector<uint32_t>{0}) << "asked once, then slept";
        answer = 3;
    }
    // Now keeps counting at 1 ms even while no calls are made.
    EXPECT_GE(src.Now(), 10u) << "the ticks slept through still count";
    src.Reschedule();
    ombrix::testsupport::WaitFor([&] {
        std::lock_guard<std::mutex> lock(mu);
        return calls.size() >= 3;
    });
    src.Stop();
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_GE(calls.size(), 3u);
    // The first call after Reschedule carries all the idle ticks at once, and the nonzero answer
    // of 3 brings a further call later.
    EXPECT_GE(calls[1], 10u) << "the idle ticks came in one call";
    EXPECT_GE(calls[2], 1u);
}

TEST(TickService, JobAddedAfterAnIdleStretchCountsOnlyLaterTicks) {
    jx::TMMTimerIRQ irq(2);
    jx::TMessageQueue out;
    // An idle stretch of real ticks before the job comes is the situation here.
    std::this_thread::sleep_for(60ms);
    const uint64_t added = irq.Now();
    auto job =
        irq.AddJob(5, jx::JOB_THREAD_MESSAGE, false, jx::TTimerIRQ::QueueTarget(out), 1, 0, 0);
    jx::TThreadMsg m;
    ASSERT_TRUE(out.Get(m, 10s));
    // LParam 5 counts only the ticks after AddJob, not the ones that passed during the 60 ms
    // before it.
    EXPECT_EQ(m.LParam, 5);
    EXPECT_GE(irq.Now() - added, 4u);
}

TEST(TickService, JobAtATickFiresThenOrAtOnceWhenPassed) {
    auto src = std::make_shared<jx::TManualTickSource>();
    jx::TMMTimerIRQ irq(1000, src);
    ASSERT_TRUE(ombrix::testsupport::WaitFor([&] { return src->Running(); }));
    jx::TMessageQueue out;
    // A no-op deleter, so the service never frees the queue on the stack.
    auto q = std::shared_ptr<jx::TMessageQueue>(&out, [](jx::TMessageQueue*) {});
    src->Tick(3);
    EXPECT_EQ(irq.Now(), 3u);
    // AddThreadJobAt takes an absolute tick. Tick 2 has already passed at 3, so the message is
    // posted at once and no job is kept.
    EXPECT_EQ(irq.AddThreadJobAt(2, q, 0xB1, 7), nullptr) << "already due: posted at once";
    jx::TThreadMsg m;
    ASSERT_TRUE(out.Peek(m));
    EXPECT_EQ(m.Msg, 0xB1u);
    EXPECT_EQ(m.WParam, 7);
    auto job = irq.AddThreadJobAt(10, q, 0xB2, 0);
    ASSERT_NE(job, nullptr);
    // NextDue is the distance to the job's tick, 10 minus 3, and the manual source reports it.
    EXPECT_EQ(src->NextDue(), 7u) << "the service sleeps until the job is due";
    src->Tick(6);
    EXPECT_EQ(out.Size(), 0u);
    src->Tick();
    ASSERT_TRUE(out.Peek(m));
    EXPECT_EQ(m.Msg, 0xB2u);
    // With no job left, NextDue is 0 and the count is empty.
    EXPECT_EQ(src->NextDue(), 0u) << "nothing left: no ticks wanted";
    EXPECT_EQ(irq.JobCount(), 0u);
}

}  // namespace
