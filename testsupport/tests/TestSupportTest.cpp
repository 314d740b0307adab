/*
 * Checks each test helper through what a test would observe: folder placement and removal, child
 * processes and their pipes, bindable ports, hex encoding, loopback sockets, line-waiting peers,
 * bounded waits and thread states read from /proc. Tests that change TMPDIR or other environment
 * variables put them back before they end, so later tests see the process as it was.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/FreePort.h"
#include "testsupport/HexLine.h"
#include "testsupport/LinePeer.h"
#include "testsupport/Loopback.h"
#include "testsupport/PipedProcess.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

namespace ts = ombrix::testsupport;
namespace fs = std::filesystem;

namespace {

// Reads until read returns 0 or an error. It returns only after every writer has closed its end of
// the pipe.
std::string ReadAll(int fd) {
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    return text;
}

}  // namespace

TEST(TempDir, LivesUnderTmpdirIsPrivateAndGoesWithItsContents) {
    ts::TempDir outer("outer");
    // The old value is copied, because the later setenv would leave the pointer looking at
    // replaced memory.
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", outer.str().c_str(), 1);
    fs::path inner;
    {
        ts::TempDir dir("inner");
        inner = dir.path();
        // TempRoot reads TMPDIR when the folder is made, so the new folder lands inside outer.
        EXPECT_EQ(inner.parent_path(), outer.path());
        EXPECT_EQ(inner.filename().string().rfind("inner-", 0), 0u);
        // mkdtemp creates the folder with mode 0700, which compares equal to owner_all.
        EXPECT_EQ(fs::status(inner).permissions() & fs::perms::all, fs::perms::owner_all);
        // A file and a nested folder pair show that removal is recursive.
        std::ofstream(dir / "file") << "x";
        fs::create_directories(dir / "a" / "b");
        EXPECT_EQ(dir.slash(), inner.string() + "/");
    }
    EXPECT_FALSE(fs::exists(inner));
    if (old)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    // Two folders made with the default prefix must still get distinct names.
    ts::TempDir a, b;
    EXPECT_NE(a.path(), b.path());
}

TEST(PipedProcess, LinesGoInAndComeOutAndTheEndIsSeen) {
    std::string error;
    auto cat = ts::PipedProcess::Start({"cat"}, {}, &error);
    ASSERT_TRUE(cat.Started()) << error;
    EXPECT_TRUE(cat.Send("hello"));
    EXPECT_TRUE(cat.Send("world"));
    // Without CloseInput, cat never sees the end of its input and ReadAll would block forever.
    cat.CloseInput();
    EXPECT_EQ(ReadAll(cat.Out()), "hello\nworld\n");
    const int status = cat.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Once the child has been waited for, Send reports failure.
    EXPECT_FALSE(cat.Send("late"));
}

TEST(PipedProcess, EnvironmentIsAddedToAndFiltered) {
    ::setenv("TSTEST_DROPPED", "1", 1);
    ::setenv("TSTEST_KEPT", "2", 1);
    ts::ProcessOptions options;
    options.env = {"TSTEST_ADDED=3"};
    // The prefix "TSTEST_D" drops TSTEST_DROPPED but keeps TSTEST_KEPT. So ${TSTEST_DROPPED-none}
    // prints "none", giving "none 2 3".
    options.dropEnvPrefixes = {"TSTEST_D"};
    // With no stdin pipe, In() returns -1.
    options.pipeStdin = false;
    // Because stderr is joined to stdout, "err" shows up in the same stream after the first line.
    options.stderrToStdout = true;
    auto sh = ts::PipedProcess::Start(
        {"/bin/sh", "-c", "echo ${TSTEST_DROPPED-none} $TSTEST_KEPT $TSTEST_ADDED; echo err >&2"},
        options);
    ASSERT_TRUE(sh.Started());
    EXPECT_EQ(sh.In(), -1);
    EXPECT_EQ(ReadAll(sh.Out()), "none 2 3\nerr\n");
    // Wait returns the raw wait status. A status of 0 means a normal exit with code 0.
    EXPECT_EQ(sh.Wait(), 0);
    ::unsetenv("TSTEST_DROPPED");
    ::unsetenv("TSTEST_KEPT");
}

TEST(PipedProcess, FailuresAndDroppedChildren) {
    std::string error;
    // A start that fails still fills the error text.
    EXPECT_FALSE(ts::PipedProcess::Start({"/nonexistent/program"}, {}, &error).Started());
    EXPECT_FALSE(error.empty());
    // An empty argument list starts nothing.
    EXPECT_FALSE(ts::PipedProcess::Start({}).Started());

    pid_t pid;
    {
        auto sleeper = ts::PipedProcess::Start({"sleep", "30"});
        ASSERT_TRUE(sleeper.Started());
        pid = sleeper.Pid();
        // The 20 ms limit runs out while sleep is still running, so no status comes back.
        EXPECT_FALSE(sleeper.WaitFor(std::chrono::milliseconds(20)).has_value());
        // After the move, only the new object owns the child. The moved-from one reports that it
        // was not started.
        ts::PipedProcess moved = std::move(sleeper);
        EXPECT_FALSE(sleeper.Started());
        EXPECT_EQ(moved.Pid(), pid);
    }
    // Killed and reaped: the pid is no child of ours any more.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);

    // Writing to a child that ended fails instead of raising SIGPIPE.
    auto done = ts::PipedProcess::Start({"true"});
    ASSERT_TRUE(done.Started());
    done.Wait();
    EXPECT_FALSE(done.Send(std::string(1 << 16, 'x')));
}

TEST(FreePort, PortsCanBeBound) {
    const uint16_t tcp = ts::FreeTcpPort();
    const uint16_t udp = ts::FreeUdpPort();
    const uint16_t even = ts::FreeEvenUdpPort();
    EXPECT_NE(tcp, 0);
    EXPECT_NE(udp, 0);
    ASSERT_NE(even, 0);
    // even + 1 is checked below as well, so both ports of the pair must lie below the ephemeral
    // range.
    EXPECT_EQ(even % 2, 0);
    // A service's set: distinct, each for TCP and UDP, none where the kernel hands out
    // ports of its own.
    const auto set = ts::FreeServicePorts(5);
    ASSERT_EQ(set.size(), 5u);
    EXPECT_EQ(std::set<uint16_t>(set.begin(), set.end()).size(), 5u);
    int ephemeralLow = 32768;
    // If the file cannot be read, ephemeralLow keeps its default of 32768.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    for (uint16_t p : {tcp, udp, even, uint16_t(even + 1), set[0], set[4]})
        EXPECT_LT(p, ephemeralLow);
}

// A wait whose condition takes what it finds must take each line once.
// What a peer process prints comes back as it was sent, whatever the bytes.
TEST(HexLine, BytesAndTextsRoundTripAndBadDigitsStopTheDecoding) {
    const uint8_t bytes[] = {0x00, 0x7f, 0x80, 0xff, 0x20};
    // Each byte becomes two lowercase digits.
    EXPECT_EQ(ts::Hex(bytes, sizeof bytes), "007f80ff20");
    EXPECT_EQ(ts::Unhex("007f80ff20"), std::vector<uint8_t>(bytes, bytes + sizeof bytes));
    // Empty input encodes as "-", and "-" decodes back to nothing.
    EXPECT_EQ(ts::Hex(nullptr, 0), "-");
    EXPECT_TRUE(ts::Unhex("-").empty());
    // Decoding stops at the first bad pair and keeps the bytes before it. A lone trailing digit is
    // dropped as well.
    EXPECT_EQ(ts::Unhex("0aZZ0b"), std::vector<uint8_t>{0x0a});
    EXPECT_EQ(ts::Unhex("0a0"), std::vector<uint8_t>{0x0a});
    const std::u16string text = u"Grüße \u4f60\u597d";
    // Each UTF-16 unit is written low byte first: 'A' (0x0041) becomes "4100" and é (0x00e9)
    // becomes "e900".
    EXPECT_EQ(ts::Hex16(u"A\u00e9"), "4100e900");
    EXPECT_EQ(ts::Unhex16(ts::Hex16(text)), text);
    EXPECT_TRUE(ts::Unhex16(ts::Hex16(u"")).empty());
    EXPECT_EQ(ts::Words("E 12 -"), (std::vector<std::string>{"E", "12", "-"}));
    EXPECT_TRUE(ts::Words("").empty());
}

TEST(Loopback, UdpAndTcpCarryBytesAndADeadPortRefuses) {
    ts::UdpSocket a, b;
    ASSERT_TRUE(a.Ok() && b.Ok());
    const std::vector<uint8_t> bytes{1, 2, 3};
    ASSERT_TRUE(a.SendTo("127.0.0.1", b.Port(), bytes));
    ts::UdpSocket::Datagram d;
    // The datagram also records the sender, so its host and port must match a.
    ASSERT_TRUE(b.Receive(d, 10000));
    EXPECT_EQ(d.data, bytes);
    EXPECT_EQ(d.host, "127.0.0.1");
    EXPECT_EQ(d.port, a.Port());
    // No second datagram was sent, so this receive gives up once its 20 limit runs out.
    EXPECT_FALSE(b.Receive(d, 20));
    // An address that cannot be parsed fails before anything is sent.
    EXPECT_FALSE(a.SendTo("not an address", b.Port(), bytes));

    ts::TcpListener l;
    ASSERT_TRUE(l.Ok());
    // connectTo returns -1 when the connection is refused, and closes the socket first.
    auto connectTo = [](uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    const int client = connectTo(l.port);
    ASSERT_GE(client, 0);
    const int server = l.Accept();
    ASSERT_GE(server, 0);
    ASSERT_TRUE(ts::SendAll(client, "hello"));
    EXPECT_EQ(ts::RecvN(server, 5), "hello");
    ::close(client);
    EXPECT_EQ(ts::RecvN(server, 1), "");  // the end, not a wait for the limit
    ::close(server);
    // With no client connecting, Accept gives -1 once its limit passes.
    EXPECT_EQ(l.Accept(20), -1);
    EXPECT_EQ(connectTo(ts::DeadTcpPort()), -1);

    // Private loopback addresses can be bound.
    ts::UdpSocket mine(ts::PrivateLoopback(9));
    EXPECT_TRUE(mine.Ok()) << mine.Address();
    EXPECT_EQ(mine.Address().rfind("127.", 0), 0u);
}

TEST(LinePeer, WaitsTakeEachLineOnceAndFindNumberedLines) {
    ts::LinePeer cat({"cat"});
    // cat echoes each line, so the peer's output is the same three lines.
    for (const char* l : {"a 1", "b 2", "a 3"}) ASSERT_TRUE(cat.Send(l));
    ASSERT_TRUE(cat.WaitUntil([](const auto& lines) { return lines.size() == 3; },
                              std::chrono::seconds(30)));
    std::vector<bool> taken;
    // WaitUntil may call its condition many times. taken survives across those calls and across
    // each takeNext, so every line is handed out once, in order.
    auto takeNext = [&] {
        std::string got;
        cat.WaitUntil(
            [&](const ts::LinePeer::Lines& lines) {
                taken.resize(lines.size());
                for (size_t i = 0; i < lines.size(); ++i) {
                    if (!taken[i]) {
                        taken[i] = true;
                        got = lines[i];
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(30));
        return got;
    };
    EXPECT_EQ(takeNext(), "a 1");
    EXPECT_EQ(takeNext(), "b 2");
    EXPECT_EQ(takeNext(), "a 3");
    // Of the lines matching "a ", index 1, counted from 0, is "a 3". Count returns both of them.
    EXPECT_EQ(cat.WaitLine("a ", 1, std::chrono::seconds(30)), "a 3");
    EXPECT_EQ(cat.Count("a "), 2u);
    EXPECT_EQ(cat.Printed().size(), 3u);
}

TEST(LinePeer, AWaitEndsWithThePeersOutput) {
    ts::LinePeer done({"/bin/sh", "-c", "echo only"});
    // sh exits after one line. The wait for "never" then ends as false once the output ends, well
    // before its 30 s bound.
    EXPECT_EQ(done.WaitLine("only", 0, std::chrono::seconds(30)), "only");
    EXPECT_FALSE(done.WaitLine("never", 0, std::chrono::seconds(30)).has_value());
    // A peer that cannot be started throws from its constructor.
    EXPECT_THROW(ts::LinePeer({"/nonexistent/program"}), std::runtime_error);
}

namespace ombrix::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(WaitFor, SeesAConditionMadeTrueElsewhereAndGivesUpAtTheBound) {
    std::atomic<bool> flag{false};
    // The setter may run before or after the wait begins, and the wait must hold in both cases.
    std::thread setter([&] { flag = true; });
    EXPECT_TRUE(WaitFor([&] { return flag.load(); }));
    setter.join();
    EXPECT_FALSE(WaitFor([] { return false; }, 20ms));

    std::mutex mu;
    std::condition_variable cv;
    int value = 0;
    std::thread writer([&] {
        std::lock_guard lock(mu);
        value = 3;
        cv.notify_all();
    });
    {
        std::unique_lock lock(mu);
        // The writer needs mu. This wait can only succeed if WaitFor releases the lock through cv
        // while it waits.
        EXPECT_TRUE(WaitFor(lock, cv, [&] { return value == 3; }));
        // value never becomes 4, so the wait ends false after 20 ms with the lock held again.
        EXPECT_FALSE(WaitFor(
            lock, cv, [&] { return value == 4; }, 20ms));
    }
    writer.join();
}

// Work posted to the waiting thread's own queue happens only while it pumps.
TEST(WaitFor, PumpingRunsTheWaitersQueueUntilTheEffectShows) {
    std::mutex mu;
    std::vector<std::function<void()>> queue;
    // The queue is swapped out under the lock and run outside it. A task that posts more work
    // therefore never blocks on mu.
    const auto pump = [&] {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard lock(mu);
            now.swap(queue);
        }
        for (auto& f : now) f();
    };
    // done changes only when pump runs a task on this thread, so no lock is needed.
    bool done = false;  // touched on this thread only
    std::thread poster([&] {
        std::lock_guard lock(mu);
        queue.emplace_back([&] { done = true; });
    });
    EXPECT_TRUE(WaitPumping(pump, [&] { return done; }));
    poster.join();
    int pumps = 0;
    EXPECT_FALSE(WaitPumping([&] { ++pumps; }, [] { return false; }, 20ms));
    // Two or more pumps in 20 ms show that WaitPumping keeps pumping while the condition stays
    // false.
    EXPECT_GE(pumps, 2);
}

// A thread waiting for work without a timer counts (almost) no wake-ups; one
// that polls counts one a period. The helper finds new and named threads.
TEST(WakeUps, TellAWaiterFromAPoller) {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    // This snapshot is taken before the thread starts, so NewThread can tell the waiter apart from
    // the threads that already ran.
    const auto before = ThreadIds();
    std::thread waiter([&] {
        // The name lets ThreadNamed find this thread by its comm entry.
        pthread_setname_np(pthread_self(), "tswaiter");
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop; });
    });
    const std::string tid = NewThread(before);
    ASSERT_FALSE(tid.empty());
    ASSERT_TRUE(WaitFor([&] { return ThreadNamed("tswaiter") == tid; }));
    // A thread blocked on a condition variable with no timeout should wake at most once in 300 ms.
    EXPECT_LE(WakeUps(tid, 300ms), 1);

    std::atomic<bool> polling{true};
    const auto before2 = ThreadIds();
    std::thread poller([&] {
        while (polling) std::this_thread::sleep_for(10ms);
    });
    const std::string ptid = NewThread(before2);
    ASSERT_FALSE(ptid.empty());
    // A 10 ms sleep gives about 15 wake-ups in each 150 ms half. Doubling the quieter half gives
    // about 30, well above 5.
    EXPECT_GE(WakeUps(ptid, 300ms), 5);
    polling = false;
    poller.join();
    {
        std::lock_guard lock(mu);
        stop = true;
    }
    cv.notify_all();
    waiter.join();
    // Once joined, the thread is gone and is never seen asleep, so WakeUps returns -1.
    EXPECT_EQ(WakeUps(tid, 1ms), -1);  // gone
}

TEST(Settled, HoldsOnceNewThreadsWaitOrEndAndNotWhileOneRuns) {
    const auto before = ThreadIds();
    std::atomic<bool> spin{true};
    std::thread spinner([&] {
        while (spin) {
        }
    });
    // The spinner always runs and never sleeps, so this wait gives up after 200 ms.
    EXPECT_FALSE(Settled(before, 200ms));
    spin = false;
    spinner.join();
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread waiter([&] {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop; });
    });
    // The spinner has been joined, so the waiter is the only new thread. Blocked in cv.wait, it
    // counts as settled.
    EXPECT_TRUE(Settled(before));
    {
        std::lock_guard lock(mu);
        stop = true;
    }
    cv.notify_all();
    waiter.join();
}

}  // namespace
}  // namespace ombrix::testsupport
