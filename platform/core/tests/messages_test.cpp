/*
 * Tests for the message layer. Targets made on a MessageLoop receive posted and sent messages,
 * timers and posted tasks. Most tests bind the loop to the test thread and drive it by hand with
 * ProcessPending, pumping through PumpUntil while worker threads post or send. Timer tests swap in
 * a FakeClock, so due times move only when the test advances it. The MainLoopRun tests drive the
 * loop with Run, using its own back end or a recording LoopBackend, and end it with Quit.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/messages.h"
#include "testsupport/WaitFor.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Returns whether pred became true while WaitPumping kept calling ProcessPending on this thread,
// so messages handed to this loop get handled as they arrive.
template <typename Pred>
bool PumpUntil(MessageLoop& loop, Pred pred) {
    return ombrix::testsupport::WaitPumping([&] { loop.ProcessPending(); }, pred);
}

// Destroys its handle when the scope ends; declared after the loop, each Target goes before the
// loop does.
struct Target {
    explicit Target(MessageLoop& loop, MessageHandler h)
        : handle(CreateMessageTarget(std::move(h), &loop)) {}
    ~Target() { DestroyMessageTarget(handle); }
    Handle handle;
};

}  // namespace

TEST(Messages, PostsFromManyThreadsArriveCompleteAndInOrderPerThread) {
    MessageLoop loop;
    loop.BindToCurrentThread();
    constexpr int kThreads = 8;
    constexpr int kPerThread = 3000;
    // Indexed by wParam, which carries the posting thread's number, so each thread's lParam
    // sequence is checked on its own; 8 threads of 3000 posts make 24000 messages.
    std::vector<std::vector<LParam>> seen(kThreads);
    std::size_t total = 0;
    bool badPayload = false;
    Target t(loop, [&](const Message& m) -> LResult {
        seen.at(m.wParam).push_back(m.lParam);
        // Each message carries its own bytes: thread and sequence number.
        if (m.payload.size() != 2 || m.payload[0] != m.wParam ||
            m.payload[1] != static_cast<std::uint8_t>(m.lParam)) {
            // A flag rather than an assertion, since this runs inside the loop. Post 300 from any
            // thread carries 44 in its second byte, the low byte of 300.
            badPayload = true;
        }
        ++total;
        return 0;
    });

    std::vector<std::thread> threads;
    for (int th = 0; th < kThreads; ++th) {
        threads.emplace_back([&, th] {
            std::vector<std::uint8_t> buf(2);
            for (int i = 0; i < kPerThread; ++i) {
                buf[0] = static_cast<std::uint8_t>(th);
                buf[1] = static_cast<std::uint8_t>(i);
                ASSERT_TRUE(PostMessage(t.handle, kMsgUser + 1, th, i, buf));
                buf[1] = 0xEE;  // reused at once: the queued copy must not change
            }
        });
    }
    // Pumps while the workers are still posting, then joins them. The extra ProcessPending drains
    // anything past the expected count, so the equality below catches duplicates.
    EXPECT_TRUE(PumpUntil(loop, [&] { return total == kThreads * kPerThread; }));
    for (auto& th : threads) th.join();
    loop.ProcessPending();

    EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_FALSE(badPayload);
    for (int th = 0; th < kThreads; ++th) {
        ASSERT_EQ(seen[th].size(), static_cast<std::size_t>(kPerThread)) << "thread " << th;
        // Order is checked within each thread only; posts from different threads may interleave.
        for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[th][i], i) << "thread " << th;
    }
}

TEST(Messages, UnknownAndDestroyedTargets) {
    MessageLoop loop;
    loop.BindToCurrentThread();
    EXPECT_FALSE(PostMessage(kNoTarget, kMsgUser, 0, 0));
    EXPECT_FALSE(PostMessage(0x12345678, kMsgUser, 0, 0));
    EXPECT_EQ(SendMessage(0x12345678, kMsgUser, 0, 0), 0);

    int got = 0;
    Handle h = CreateMessageTarget([&](const Message&) -> LResult { return ++got; }, &loop);
    ASSERT_NE(h, kNoTarget);
    EXPECT_TRUE(IsMessageTarget(h));
    EXPECT_TRUE(PostMessage(h, kMsgUser, 0, 0));
    EXPECT_TRUE(PostMessage(h, kMsgUser, 0, 0));
    EXPECT_TRUE(SetTimer(h, 1, 10ms));
    // Destroying the target drops its two queued posts and its timer, so nothing is handled and no
    // timer stays due.
    EXPECT_TRUE(DestroyMessageTarget(h));
    EXPECT_FALSE(DestroyMessageTarget(h));
    EXPECT_FALSE(IsMessageTarget(h));
    EXPECT_FALSE(PostMessage(h, kMsgUser, 0, 0));
    EXPECT_FALSE(SetTimer(h, 1, 10ms));
    EXPECT_EQ(loop.ProcessPending(), 0u);
    EXPECT_EQ(got, 0);
    EXPECT_FALSE(loop.NextTimerDue().has_value());

    // A new target never takes over the old handle.
    Handle h2 = CreateMessageTarget([](const Message&) -> LResult { return 0; }, &loop);
    EXPECT_NE(h2, h);
    DestroyMessageTarget(h2);
}

TEST(Messages, TargetsOfADestroyedLoopAreForgotten) {
    Handle h;
    {
        MessageLoop loop;
        // The loop is never bound to a thread here. Only its destruction at the closing brace
        // matters, after which the handle is unknown.
        h = CreateMessageTarget([](const Message&) -> LResult { return 1; }, &loop);
        EXPECT_TRUE(PostMessage(h, kMsgUser, 0, 0));
    }
    EXPECT_FALSE(IsMessageTarget(h));
    EXPECT_FALSE(PostMessage(h, kMsgUser, 0, 0));
    EXPECT_EQ(SendMessage(h, kMsgUser, 0, 0), 0);
}

TEST(Messages, TargetMayDestroyItselfWhileMessagesAreQueued) {
    MessageLoop loop;
    loop.BindToCurrentThread();
    int got = 0;
    Handle h = kNoTarget;
    h = CreateMessageTarget(
        [&](const Message&) -> LResult {
            ++got;
            // Destroying itself during the first of three queued posts discards the other two, so
            // got ends at 1.
            DestroyMessageTarget(h);
            return 0;
        },
        &loop);
    for (int i = 0; i < 3; ++i) PostMessage(h, kMsgUser, 0, 0);
    loop.ProcessPending();
    EXPECT_EQ(got, 1);
}

TEST(Messages, SendIsDirectOnLoopThreadAndMarshalledFromOthers) {
    MessageLoop loop;
    loop.BindToCurrentThread();
    std::thread::id handlerThread;
    Target t(loop, [&](const Message& m) -> LResult {
        handlerThread = std::this_thread::get_id();
        return static_cast<LResult>(m.wParam * 2 + m.payload.size());
    });
    const std::uint8_t bytes[] = {1, 2, 3};
    // Sent on the loop's own thread, the handler runs directly: 20 * 2 + 3 payload bytes gives 43.
    EXPECT_EQ(SendMessage(t.handle, kMsgUser, 20, 0, bytes), 43);
    EXPECT_EQ(handlerThread, std::this_thread::get_id());

    handlerThread = {};
    // -1 marks no answer yet. The other thread's SendMessage blocks until this thread pumps the
    // message, whose handler returns 5 * 2 + 0 = 10.
    std::atomic<LResult> result{-1};
    std::thread other([&] { result = SendMessage(t.handle, kMsgUser, 5, 0); });
    EXPECT_TRUE(PumpUntil(loop, [&] { return result.load() != -1; }));
    other.join();
    EXPECT_EQ(result.load(), 10);
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
}

TEST(Messages, RegisteredMessagesByName) {
    MessageId a = RegisterWindowMessage("NuvControlAPIAttach");
    MessageId d = RegisterWindowMessage("NuvControlAPIDiscover");
    EXPECT_GE(a, kFirstRegisteredMessage);
    EXPECT_GE(d, kFirstRegisteredMessage);
    EXPECT_NE(a, d);
    EXPECT_EQ(RegisterWindowMessage("NuvControlAPIAttach"), a);
    // Lookup ignores case and returns the same id, while RegisteredMessageName gives back the
    // spelling registered. An unregistered id has no name, and an empty name gets 0.
    EXPECT_EQ(RegisterWindowMessage("nuvcontrolapiattach"), a);
    EXPECT_EQ(RegisteredMessageName(a), "NuvControlAPIAttach");
    EXPECT_EQ(RegisteredMessageName(kMsgUser), "");
    EXPECT_EQ(RegisterWindowMessage(""), 0u);
}

TEST(Timers, FireOnLoopInDueOrderWithFakeClock) {
    MessageLoop loop;
    loop.BindToCurrentThread();
    auto clock = std::make_shared<FakeClock>();
    loop.SetClock(clock);
    std::vector<std::pair<Handle, WParam>> fired;
    auto record = [&](const Message& m) -> LResult {
        EXPECT_EQ(m.id, kMsgTimer);
        fired.emplace_back(m.target, m.wParam);
        return 0;
    };
    // Due at 300 ms (a, 7), 100 ms (b, 7) and 200 ms (a, 8) on the fake clock; the same id 7 on
    // two targets makes two separate timers.
    Target a(loop, record), b(loop, record);
    ASSERT_TRUE(SetTimer(a.handle, 7, 300ms));
    ASSERT_TRUE(SetTimer(b.handle, 7, 100ms));
    ASSERT_TRUE(SetTimer(a.handle, 8, 200ms));

    loop.ProcessPending();
    EXPECT_TRUE(fired.empty());
    clock->Advance(99ms);
    loop.ProcessPending();
    EXPECT_TRUE(fired.empty());

    clock->Advance(1s);  // all due: once each, earliest first
    loop.ProcessPending();
    using P = std::pair<Handle, WParam>;
    // At 1099 ms each timer fired once, though several intervals had passed, in due order 100,
    // 200, 300.
    EXPECT_EQ(fired, (std::vector<P>{{b.handle, 7}, {a.handle, 8}, {a.handle, 7}}));

    // They repeat from the time they fired.
    fired.clear();
    // Having fired at 1099, the next dues are 1199 (b, 7), 1299 (a, 8) and 1399 (a, 7), so at 1199
    // only b's timer fires.
    clock->Advance(100ms);
    loop.ProcessPending();
    EXPECT_EQ(fired, (std::vector<P>{{b.handle, 7}}));

    // KillTimer stops one; restarting another with a new interval moves it.
    fired.clear();
    EXPECT_TRUE(KillTimer(b.handle, 7));
    EXPECT_FALSE(KillTimer(b.handle, 7));
    // Restarting (a, 7) at 1199 moves it to 1249. At 1259 it fires, while (a, 8), due at 1299,
    // waits.
    ASSERT_TRUE(SetTimer(a.handle, 7, 50ms));
    clock->Advance(60ms);
    loop.ProcessPending();
    EXPECT_EQ(fired, (std::vector<P>{{a.handle, 7}}));
    EXPECT_FALSE(SetTimer(a.handle, 9, 0ms));
}

TEST(Timers, HandlerKillingALaterDueTimerStopsIt) {
    MessageLoop loop;
    loop.BindToCurrentThread();
    auto clock = std::make_shared<FakeClock>();
    loop.SetClock(clock);
    std::vector<WParam> fired;
    Handle h = kNoTarget;
    Target t(loop, [&](const Message& m) -> LResult {
        fired.push_back(m.wParam);
        // Both timers are due at 30 ms. The handler for timer 1 runs first and kills timer 2,
        // which then does not fire though already due.
        KillTimer(h, 2);
        return 0;
    });
    h = t.handle;
    SetTimer(h, 1, 10ms);
    SetTimer(h, 2, 20ms);
    clock->Advance(30ms);
    loop.ProcessPending();
    EXPECT_EQ(fired, std::vector<WParam>{1});
}

TEST(MainLoopRun, QuitFromAnotherThreadAndRealTimer) {
    MessageLoop loop;
    int ticks = 0;
    Handle h = kNoTarget;
    std::thread quitter;
    Target t(loop, [&](const Message& m) -> LResult {
        if (m.id == kMsgTimer && ++ticks == 3) {
            KillTimer(h, 1);
            // Quit comes from a fresh thread, so Run is ended from off its own thread. Three ticks
            // of 5 ms on the real clock come first, and Run returns the 7 passed to Quit.
            quitter = std::thread([&loop] { loop.Quit(7); });
        }
        return 0;
    });
    h = t.handle;
    ASSERT_TRUE(SetTimer(h, 1, 5ms));
    EXPECT_EQ(loop.Run(), 7);
    quitter.join();
    EXPECT_EQ(ticks, 3);

    // A post from a worker wakes a loop that has nothing else to do.
    bool got = false;
    Target q(loop, [&](const Message&) -> LResult {
        got = true;
        loop.Quit(0);
        return 0;
    });
    // The loop thread's kernel id, so the poster can wait until that thread is asleep before
    // posting.
    const std::string loopThread = std::to_string(gettid());
    std::thread poster([&] {
        // The loop goes idle first: the post must wake it from there.
        EXPECT_TRUE(
            ombrix::testsupport::WaitFor([&] { return ombrix::testsupport::Asleep(loopThread); }));
        PostMessage(q.handle, kMsgUser, 0, 0);
    });
    EXPECT_EQ(loop.Run(), 0);
    poster.join();
    EXPECT_TRUE(got);
}

TEST(MainLoopRun, PostedTasksRunInOrderWithMessages) {
    MessageLoop loop;
    std::vector<int> order;
    Target t(loop, [&](const Message& m) -> LResult {
        order.push_back(static_cast<int>(m.wParam));
        return 0;
    });
    // Posts and tasks alternate, and the handled order 1, 2, 3 shows they run in the order queued;
    // the last task ends Run.
    PostMessage(t.handle, kMsgUser, 1, 0);
    loop.PostTask([&] { order.push_back(2); });
    PostMessage(t.handle, kMsgUser, 3, 0);
    loop.PostTask([&] { loop.Quit(0); });
    loop.Run();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// What a UI back end relies on: Wake for every post (from any thread) and every timer
// change, and ProcessPending plus NextTimerDue to do the work.
TEST(MainLoopRun, PluggableBackendIsWokenAndDrivesTheLoop) {
    struct Recording : LoopBackend {
        std::atomic<int> wakes{0};
        std::atomic<bool> quit{false};
        void Wake() override { ++wakes; }
        // Polls ProcessPending and sleeps 1 ms when it did nothing, until Quit sets the flag; the
        // 5 it returns is what loop.Run returns.
        int Run(MessageLoop& loop) override {
            while (!quit) {
                if (loop.ProcessPending() == 0) std::this_thread::sleep_for(1ms);
            }
            return 5;
        }
        void Quit(int) override { quit = true; }
    };
    auto owned = std::make_unique<Recording>();
    Recording* backend = owned.get();
    MessageLoop loop;
    loop.SetBackend(std::move(owned));
    auto clock = std::make_shared<FakeClock>();
    loop.SetClock(clock);

    int got = 0;
    Target t(loop, [&](const Message& m) -> LResult {
        if (m.id == kMsgTimer) loop.Quit(0);
        ++got;
        return 0;
    });
    const int before = backend->wakes;
    // The posting thread is joined before the check, so Wake must have been called before
    // PostMessage returned.
    std::thread([&] { PostMessage(t.handle, kMsgUser, 0, 0); }).join();
    EXPECT_GT(backend->wakes, before);
    const int afterPost = backend->wakes;
    ASSERT_TRUE(SetTimer(t.handle, 1, 40ms));
    EXPECT_GT(backend->wakes, afterPost);
    // SetTimer also wakes the back end, and NextTimerDue reports now + 40 ms for a back end to
    // wait on.
    EXPECT_EQ(loop.NextTimerDue(), clock->Now() + 40ms);
    clock->Advance(40ms);
    EXPECT_EQ(loop.Run(), 5);
    // Two deliveries happen: the worker's user post, then the timer, whose handler calls loop.Quit
    // to end the back end's Run.
    EXPECT_EQ(got, 2);
}
