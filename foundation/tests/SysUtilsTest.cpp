/*
 * Tests the logging contract of TJxObject and the thread and event helpers built on it. LogFmt
 * prefixes a fixed-width level word, a tab and the class name, while Log passes text unchanged,
 * and an object without a method stays silent. TJxThread runs Execute once after Start, and
 * WaitFor waits for it. TMessageTrd hands queued messages to ProcessMessage in order and logs
 * exceptions it throws. TEventTrd waits on its stop event alongside others. TJxEvent covers manual
 * and auto reset and waiting on several events, and lifetime cases check that a waiter may free an
 * event or queue as soon as it wakes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/JxSysUtils.h"
#include "testsupport/WaitFor.h"

using namespace std::chrono_literals;

namespace {

// The lines are guarded by a mutex because the thread tests call the method from worker threads.
struct Captured {
    std::mutex m;
    std::vector<std::pair<uint8_t, std::string>> lines;
    jx::TLogMethod Method() {
        return [this](uint8_t level, const std::string& text) {
            std::lock_guard<std::mutex> lock(m);
            lines.emplace_back(level, text);
        };
    }
};

// An empty subclass, so that its class name appears in the log text.
class TRASMgmt : public jx::TJxObject {
public:
    using TJxObject::TJxObject;
};

TEST(LogContract, LevelWordsAndBody) {
    Captured log;
    TRASMgmt obj(log.Method());
    // Words are padded to five characters, and every level from 3 up, 255 included, prints as
    // Debug.
    const std::pair<uint8_t, const char*> cases[] = {{0, "Error"}, {1, "Warn "}, {2, "Info "},
                                                     {3, "Debug"}, {4, "Debug"}, {255, "Debug"}};
    for (auto [level, word] : cases) {
        log.lines.clear();
        obj.LogFmt(level, "x");
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].first, level);
        EXPECT_EQ(log.lines[0].second, std::string(word) + "\tTRASMgmt, x");
    }
    log.lines.clear();
    obj.Log(2, "plain");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, "plain");
}

TEST(LogContract, ObjectWithoutLogMethodIsSilent) {
    TRASMgmt obj;
    // An object built without a method reports an empty one and writes nothing to stdout or
    // stderr.
    EXPECT_FALSE(obj.GetLogMethod());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    obj.LogFmt(0, "nothing");
    obj.Log(0, "nothing");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // A method set later hears what follows, and only that.
    Captured log;
    obj.SetLogMethod(log.Method());
    obj.Log(2, "now");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, "now");
}

class TWorker : public jx::TJxThread {
public:
    using TJxThread::TJxThread;
    // Waits in the destructor so that Execute has ended before the members it touches are
    // destroyed.
    ~TWorker() override { WaitFor(); }
    std::atomic<bool> ran{false};

protected:
    void Execute() override {
        LogFmt(1, "from thread");
        ran = true;
    }
};

TEST(LogContract, ThreadLogsWithAndWithoutMethod) {
    Captured log;
    {
        // A worker without a method still runs Execute; its LogFmt simply goes nowhere.
        TWorker silent;
        silent.Start();
        silent.WaitFor();
        EXPECT_TRUE(silent.ran);
    }
    TWorker t(log.Method());
    t.Start();
    t.WaitFor();
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, "Warn \tTWorker, from thread");
}

class TEcho : public jx::TMessageTrd {
public:
    explicit TEcho(jx::TLogMethod log = {}) : TMessageTrd(std::move(log)) {}
    // Stop ends a loop that is blocked waiting, and WaitFor then lets it finish before
    // destruction.
    ~TEcho() override {
        Stop();
        WaitFor();
    }
    jx::TMessageQueue out;

protected:
    void ProcessMessage(jx::TThreadMsg& msg) override {
        // 0x500 throws to exercise the failure path, and every other message is echoed into out so
        // the test can wait for it.
        if (msg.Msg == 0x500) throw std::runtime_error("bad message");
        out.Post(msg.Msg, msg.WParam, msg.LParam);
    }
};

TEST(MessageThread, ProcessesInOrderAndStopsWhenBlocked) {
    Captured log;
    TEcho t(log.Method());
    t.Start();
    // Messages 0x401 to 0x405 carry WParam i and LParam -i, and out must return them in the same
    // order.
    for (int i = 1; i <= 5; ++i) t.PostMessage(0x400 + i, i, -i);
    for (int i = 1; i <= 5; ++i) {
        jx::TThreadMsg m;
        ASSERT_TRUE(t.out.Get(m, 10s));
        EXPECT_EQ(m.Msg, 0x400u + i);
        EXPECT_EQ(m.WParam, i);
        EXPECT_EQ(m.LParam, -i);
    }
    // Now the loop is blocked waiting; Stop must end it.
    t.Stop();
    t.WaitFor();
    EXPECT_TRUE(t.Finished());
}

TEST(MessageThread, FailureInHandlerIsLoggedAtLevelZeroAndLoopGoesOn) {
    Captured log;
    TEcho t(log.Method());
    t.Start();
    t.PostMessage(0x500);
    t.PostMessage(0x401);
    jx::TThreadMsg m;
    ASSERT_TRUE(t.out.Get(m, 10s));
    EXPECT_EQ(m.Msg, 0x401u);
    // Locked because the log method is called on the worker thread. The level-0 line for 0x500 was
    // written before 0x401 came out.
    std::lock_guard<std::mutex> lock(log.m);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, 0);
    EXPECT_EQ(log.lines[0].second, "Error\tTEcho, bad message");
}

class TWaiter : public jx::TEventTrd {
public:
    using TEventTrd::TEventTrd;
    ~TWaiter() override {
        Stop();
        WaitFor();
    }
    // The first argument picks manual reset and the second the initial state, as the event test
    // shows, so work starts clear and auto-resets.
    jx::TJxEvent work{false, false};
    std::atomic<int> worked{0};

protected:
    void Execute() override {
        while (!Terminated()) {
            // WaitForEvents returns the index in the given list, or -1 on timeout. Index 0 is the
            // stop event, which ends the loop; index 1 counts one unit of work.
            int i = jx::WaitForEvents({&stopEvent_, &work}, std::chrono::milliseconds(-1));
            if (i == 0) break;
            if (i == 1) ++worked;
        }
    }
};

TEST(EventThread, WaitsOnStopTogetherWithItsOwnEvents) {
    TWaiter t;
    t.Start();
    t.work.Set();
    ombrix::testsupport::WaitFor([&] { return t.worked != 0; });
    // The auto-reset event was set once, so exactly one wake-up is counted.
    EXPECT_EQ(t.worked, 1);
    t.Stop();
    t.WaitFor();
    EXPECT_TRUE(t.Finished());
}

TEST(Event, ManualAndAutoReset) {
    jx::TJxEvent manual(true, false);
    EXPECT_FALSE(manual.Wait(1ms));
    manual.Set();
    EXPECT_TRUE(manual.Wait(1ms));
    EXPECT_TRUE(manual.Wait(1ms));  // stays set
    manual.Reset();
    EXPECT_FALSE(manual.IsSet());

    jx::TJxEvent autoEv(false, true);
    // Created set with auto reset, so the first wait succeeds and clears it.
    EXPECT_TRUE(autoEv.Wait(1ms));
    EXPECT_FALSE(autoEv.Wait(1ms));  // released one waiter only
    EXPECT_EQ(jx::WaitForEvents({&manual, &autoEv}, 1ms), -1);
    autoEv.Set();
    // Returns 1, the position of autoEv, and consumes its set state like a single Wait.
    EXPECT_EQ(jx::WaitForEvents({&manual, &autoEv}, 1ms), 1);
    EXPECT_FALSE(autoEv.IsSet());
}

TEST(Event, SetFromAnotherThreadWakesWaiter) {
    jx::TJxEvent ev(false, false);
    // The waiter's thread id lets the helper confirm that this thread is asleep before Set is
    // called.
    const std::string waiter = std::to_string(gettid());
    std::thread t([&] {
        // Set once the waiter waits: the wake must reach a thread already asleep.
        EXPECT_TRUE(
            ombrix::testsupport::WaitFor([&] { return ombrix::testsupport::Asleep(waiter); }));
        ev.Set();
    });
    EXPECT_TRUE(ev.Wait(10s));
    t.join();
}

// The one who waits owns the object and frees it as soon as it wakes, while
// the thread that signalled has not been joined yet: signalling must be over
// by then (the thread sanitizer sees any touch after the wake-up).
TEST(Event, WaiterMayDestroyEventAndQueueAsSoonAsItWakes) {
    // Fifty rounds alternate manual and auto reset. The signalling thread is joined only after
    // both objects are gone.
    for (int i = 0; i < 50; ++i) {
        auto ev = std::make_unique<jx::TJxEvent>(i % 2 == 0, false);
        auto queue = std::make_unique<jx::TMessageQueue>();
        std::thread t([e = ev.get(), q = queue.get(), i] {
            e->Set();
            q->Post(0x400, i, 0);
        });
        ASSERT_TRUE(ev->Wait(10s));
        ev.reset();
        jx::TThreadMsg msg;
        ASSERT_TRUE(queue->Get(msg, 10s));
        EXPECT_EQ(msg.WParam, i);
        queue.reset();
        t.join();
    }
}

}  // namespace
