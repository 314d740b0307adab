// The platform loop on Qt: messages, tasks and timers keep arriving while a
// handler holds a modal dialog open, and the outer handler resumes after it.
#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDialog>
#include <QEventLoop>
#include <QTimer>
#include <memory>
#include <thread>
#include <vector>

#include "platform/main_loop.h"
#include "platform/messages.h"
#include "uibase/QtLoopBackend.h"

namespace {

using platform::Message;

// A quit that arrives while a message handled before the Qt loop starts holds
// a modal dialog open (a message at start, SIGTERM meanwhile) ends the run.
TEST(QtLoopBackend, QuitWhileAnEarlyModalDialogIsOpenEndsTheRun) {
    platform::MessageLoop loop;
    ombrix::ui::QtLoopInstaller installer(loop);
    bool dialogEnded = false;
    const platform::Handle target = platform::CreateMessageTarget(
        [&](const Message& m) -> platform::LResult {
            if (m.id != platform::kMsgUser + 1) return 0;
            QDialog dlg;
            // Another thread asks the loop to quit while the dialog is open.
            QTimer::singleShot(10, &dlg,
                               [&loop] { std::thread([&loop] { loop.Quit(4); }).join(); });
            dlg.exec();
            dialogEnded = true;
            return 0;
        },
        &loop);
    platform::PostMessage(target, platform::kMsgUser + 1, 0, 0, {});
    // A lost quit fails the test instead of hanging it.
    QObject guard;
    QTimer::singleShot(5000, &guard, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(loop.Run(), 4);
    EXPECT_TRUE(dialogEnded);
    // Qt's loops run as usual afterwards.
    QDialog later;
    QTimer::singleShot(10, &later, [&later] { later.accept(); });
    EXPECT_EQ(later.exec(), QDialog::Accepted);
    platform::DestroyMessageTarget(target);
}

TEST(QtLoopBackend, ModalDialogInsideHandlerKeepsTheLoopRunning) {
    platform::MessageLoop loop;
    ombrix::ui::QtLoopInstaller installer(loop);
    std::vector<std::string> events;
    QDialog* open = nullptr;
    platform::Handle target = platform::kNoTarget;
    int timerTicks = 0;

    target = platform::CreateMessageTarget(
        [&](const Message& m) -> platform::LResult {
            if (m.id == platform::kMsgTimer) {
                ++timerTicks;
                if (timerTicks == 2) {
                    platform::KillTimer(target, 7);
                    events.push_back("timer");
                    // Another thread posts the message that closes the dialog.
                    std::thread([target] {
                        platform::PostMessage(target, platform::kMsgUser + 2, 0, 0, {});
                    }).join();
                }
                return 0;
            }
            if (m.id == platform::kMsgUser + 1) {
                events.push_back("open");
                QDialog dlg;
                open = &dlg;
                platform::SetTimer(target, 7, std::chrono::milliseconds(5));
                const int result = dlg.exec();
                open = nullptr;
                events.push_back(result == QDialog::Accepted ? "closed" : "rejected");
                loop.Quit(3);
            } else if (m.id == platform::kMsgUser + 2) {
                events.push_back("inside");
                if (open) open->accept();
            }
            return 0;
        },
        &loop);
    platform::PostMessage(target, platform::kMsgUser + 1, 0, 0, {});
    // A stuck loop fails the test instead of hanging it.
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(loop.Run(), 3);
    EXPECT_EQ(events, (std::vector<std::string>{"open", "timer", "inside", "closed"}));
    EXPECT_EQ(timerTicks, 2);
    platform::DestroyMessageTarget(target);
}

TEST(QtLoopBackend, TasksPostedFromOtherThreadsRunInOrderOnTheQtThread) {
    platform::MessageLoop loop;
    ombrix::ui::QtLoopInstaller installer(loop);
    std::vector<int> seen;
    const auto qtThread = std::this_thread::get_id();
    bool allOnQtThread = true;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            loop.PostTask([&, i] {
                allOnQtThread = allOnQtThread && std::this_thread::get_id() == qtThread;
                seen.push_back(i);
                if (i == 99) loop.Quit(0);
            });
        }
    });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(loop.Run(), 0);
    poster.join();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_TRUE(allOnQtThread);
}

TEST(QtLoopBackend, FakeClockTimersFireOnceTheClockMoves) {
    platform::MessageLoop loop;
    auto clock = std::make_shared<platform::FakeClock>();
    loop.SetClock(clock);
    ombrix::ui::QtLoopInstaller installer(loop);
    int ticks = 0;
    platform::Handle target = platform::CreateMessageTarget(
        [&](const Message& m) -> platform::LResult {
            if (m.id == platform::kMsgTimer && ++ticks == 1) loop.Quit(0);
            return 0;
        },
        &loop);
    platform::SetTimer(target, 1, std::chrono::hours(1));
    QTimer::singleShot(20, [&] {
        clock->Advance(std::chrono::hours(1));
        loop.Wake();
    });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(loop.Run(), 0);
    EXPECT_EQ(ticks, 1);
    platform::DestroyMessageTarget(target);
}

// On the steady clock the loop sleeps until its next timer is due; only a fake
// clock, which does not move while Qt waits, is looked at every second.
TEST(QtLoopBackend, SleepsUntilTheNextTimerOnTheSteadyClock) {
    for (bool fake : {false, true}) {
        SCOPED_TRACE(fake ? "fake clock" : "steady clock");
        platform::MessageLoop loop;
        if (fake) loop.SetClock(std::make_shared<platform::FakeClock>());
        auto backend = std::make_unique<ombrix::ui::QtLoopBackend>(loop);
        auto* raw = backend.get();
        loop.SetBackend(std::move(backend));
        const platform::Handle target = platform::CreateMessageTarget(
            [](const Message&) -> platform::LResult { return 0; }, &loop);
        platform::SetTimer(target, 1, std::chrono::seconds(30));
        loop.Wake();
        QCoreApplication::processEvents();
        if (fake)
            EXPECT_LE(raw->ArmedMs(), 1000);
        else
            EXPECT_GT(raw->ArmedMs(), 20000);
        platform::KillTimer(target, 1);
        loop.Wake();
        QCoreApplication::processEvents();
        EXPECT_EQ(raw->ArmedMs(), -1);
        platform::DestroyMessageTarget(target);
        loop.SetBackend(platform::MakeHeadlessBackend());
    }
}

// A timer wakes the idle loop once: a Qt timer that may fire a little early
// would find nothing due and sleep again for the rest, two wake-ups a tick.
TEST(QtLoopBackend, ATimerTickWakesTheLoopOnce) {
    platform::MessageLoop loop;
    ombrix::ui::QtLoopInstaller installer(loop);
    QEventLoop waiting;
    int ticks = 0;
    const platform::Handle target = platform::CreateMessageTarget(
        [&](const Message& m) -> platform::LResult {
            if (m.id == platform::kMsgTimer && ++ticks == 2) waiting.quit();
            return 0;
        },
        &loop);
    platform::SetTimer(target, 1, std::chrono::seconds(1));
    QCoreApplication::processEvents();
    int sleeps = 0;
    auto* dispatcher = QAbstractEventDispatcher::instance();
    auto counting =
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [&] { ++sleeps; });
    QObject guard;
    QTimer::singleShot(10000, &guard, [&] { waiting.quit(); });
    waiting.exec();
    QObject::disconnect(counting);
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(sleeps, 2);
    platform::DestroyMessageTarget(target);
}

}  // namespace
