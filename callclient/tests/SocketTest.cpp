#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Sockts2.h"
#include "TestNet.h"
#include "platform/voice_thread.h"

namespace morvandel {
namespace {

using testing::WaitFor;

struct Events {
    std::mutex mu;
    std::vector<std::string> seen;
    std::string data;
    void Add(std::string s) {
        std::lock_guard lk(mu);
        seen.push_back(std::move(s));
    }
    std::vector<std::string> Seen() {
        std::lock_guard lk(mu);
        return seen;
    }
};

// Opens the client to the listener and waits for the link: the peer's descriptor, or -1.
int ConnectTo(TTCPClient& c, testing::Listener& l) {
    c.SetHost("127.0.0.1");
    c.SetPort(l.port);
    if (!c.Open()) return -1;
    const int peer = l.Accept();
    if (peer < 0) return -1;
    if (!WaitFor([&] { return c.Connected(); })) {
        ::close(peer);
        return -1;
    }
    return peer;
}

void Wire(TTCPClient& c, Events& ev) {
    c.SetOnConnect([&](TCoustmSockt2&) { ev.Add("connect"); });
    c.SetOnDisconnect([&](TCoustmSockt2&) { ev.Add("disconnect"); });
    c.SetOnError([&](TCoustmSockt2&, int kind, const std::string& text, int code) {
        ev.Add("error " + std::to_string(kind) + " " + std::to_string(code) + " " + text);
    });
    c.SetOnRead([&](TCoustmSockt2& s) {
        char b[256];
        int n;
        while ((n = s.Receive(b, sizeof b)) > 0) {
            std::lock_guard lk(ev.mu);
            ev.data.append(b, size_t(n));
        }
    });
}

TEST(Socket, RefusedConnectReportsKind3Then10061ThenDisconnect) {
    Events ev;
    TTCPClient c;
    Wire(c, ev);
    c.SetHost("127.0.0.1");
    c.SetPort(testing::DeadPort());
    ASSERT_TRUE(c.Open());
    ASSERT_TRUE(WaitFor([&] { return ev.Seen().size() >= 2; }));
    auto seen = ev.Seen();
    EXPECT_EQ(seen[0], "error 3 10061 Connection refused");
    EXPECT_EQ(seen[1], "disconnect");
    EXPECT_FALSE(c.Active());
}

TEST(Socket, StateHasChangedWhenTheDisconnectEventFires) {
    // A handler (or a test thread that saw the event) may look at the socket at
    // once, and a handler that opens again must keep the new connection.
    testing::Listener l;
    TTCPClient c;
    std::atomic<int> activeInEvent{-1};
    std::atomic<int> connectedInEvent{-1};
    std::atomic<bool> reopen{false};
    c.SetOnDisconnect([&](TCoustmSockt2&) {
        activeInEvent = c.Active();
        connectedInEvent = c.Connected();
        if (reopen.exchange(false)) c.Open();
    });
    const int peer = ConnectTo(c, l);
    ASSERT_GE(peer, 0);
    c.Close();
    EXPECT_EQ(activeInEvent.load(), 0);
    EXPECT_EQ(connectedInEvent.load(), 0);
    ::close(peer);

    const int again = ConnectTo(c, l);
    ASSERT_GE(again, 0);
    reopen = true;
    c.Close();
    const int third = l.Accept();
    ASSERT_GE(third, 0);
    EXPECT_TRUE(c.Active());
    EXPECT_TRUE(WaitFor([&] { return c.Connected(); }));
    ::close(again);
    ::close(third);
}

TEST(Socket, ConnectSendReceiveAndPeerCloseDisconnectsOnce) {
    testing::Listener l;
    Events ev;
    TTCPClient c;
    Wire(c, ev);
    c.SetHost("127.0.0.1");
    c.SetPort(l.port);
    ASSERT_TRUE(c.Open());
    EXPECT_FALSE(c.Open());  // already connecting or connected
    int peer = l.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(WaitFor([&] { return c.Connected(); }));
    EXPECT_EQ(c.Send("ping", 4), 4);
    EXPECT_EQ(testing::RecvN(peer, 4), "ping");
    ASSERT_TRUE(testing::SendAll(peer, "pong"));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lk(ev.mu);
        return ev.data == "pong";
    }));
    ::close(peer);
    ASSERT_TRUE(WaitFor([&] { return ev.Seen().size() >= 2; }));
    c.Close();  // already closed: nothing more
    ASSERT_TRUE(ombrix::testsupport::Settled({std::to_string(gettid())}));  // the workers wait
    auto seen = ev.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "connect");
    EXPECT_EQ(seen[1], "disconnect");
    EXPECT_EQ(c.Send("x", 1), 0);
}

TEST(Socket, OwnerCloseWhileConnectedFiresDisconnectAndAllowsReopen) {
    testing::Listener l;
    Events ev;
    TTCPClient c;
    Wire(c, ev);
    c.SetHost("127.0.0.1");
    c.SetPort(l.port);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(c.Open());
        int peer = l.Accept();
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(WaitFor([&] { return c.Connected(); }));
        c.Close();
        EXPECT_EQ(testing::RecvN(peer, 1, 2000), "");  // the peer sees the end
        ::close(peer);
    }
    auto seen = ev.Seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "disconnect"), 3);
}

TEST(Socket, ReopeningFromTheErrorEventKeepsTheNewConnection) {
    // The locator moves to the next server from inside the error event of the
    // last one; the old connection's clean-up must leave the new one alone.
    testing::Listener l;
    Events ev;
    TTCPClient c;
    Wire(c, ev);
    std::atomic<bool> reopened{false};
    c.SetOnError([&](TCoustmSockt2&, int kind, const std::string&, int) {
        ev.Add("error " + std::to_string(kind));
        if (reopened.exchange(true)) return;
        c.Close();
        c.SetPort(l.port);
        c.Open();
    });
    c.SetHost("127.0.0.1");
    c.SetPort(testing::DeadPort());
    ASSERT_TRUE(c.Open());
    int peer = l.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(WaitFor([&] { return c.Connected(); }));
    // The old connection's clean-up, if it were to close the new one, has run once the
    // workers wait.
    ASSERT_TRUE(ombrix::testsupport::Settled({std::to_string(gettid())}));
    EXPECT_TRUE(c.Connected());
    auto seen = ev.Seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "connect"), 1);
    ::close(peer);
}

TEST(Socket, AFailedSendIsReportedOnceAndEndsTheLink) {
    // The endpoint closes the link from the error event: a send that fails must report
    // with the socket released, or the close waits for itself. Whether the handler
    // closes or not, the worker must not fail on the same bytes and report the error
    // again; the link ends either way.
    for (bool handlerCloses : {true, false}) {
        SCOPED_TRACE(handlerCloses ? "the handler closes" : "the handler only looks");
        testing::Listener l;
        Events ev;
        TTCPClient c;
        Wire(c, ev);
        c.SetOnError([&](TCoustmSockt2&, int kind, const std::string&, int) {
            ev.Add("error " + std::to_string(kind));
            if (handlerCloses) c.Close();
        });
        const int peer = ConnectTo(c, l);
        ASSERT_GE(peer, 0);
        // The state turns before the connect event runs: wait for the event too.
        ASSERT_TRUE(WaitFor([&] { return !ev.Seen().empty(); }));
        // Our own side can no longer send, while the peer stays: only the send sees it.
        ASSERT_EQ(::shutdown(c.Handle(), SHUT_WR), 0);
        EXPECT_EQ(c.Send("x", 1), 0);
        EXPECT_FALSE(c.Connected());
        // A second report would come from the worker: let it run dry first.
        ASSERT_TRUE(ombrix::testsupport::Settled({std::to_string(gettid())}));
        EXPECT_EQ(ev.Seen(), (std::vector<std::string>{"connect", "error 1", "disconnect"}));
        ::close(peer);
    }
}

TEST(Socket, SendsNeverWaitForAPeerThatDoesNotRead) {
    testing::Listener l;
    const int small = 4096;  // the peer's window fills soon
    ASSERT_EQ(setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    Events ev;
    std::mutex logMu;
    std::vector<std::string> logs;
    TTCPClient c([&](uint8_t, const std::string& t) {
        std::lock_guard lk(logMu);
        logs.push_back(t);
    });
    Wire(c, ev);
    const int peer = ConnectTo(c, l);
    ASSERT_GE(peer, 0);

    // Whole packets, each numbered, while the peer reads nothing: every send is
    // taken at once, the socket's buffers fill and the rest waits in order,
    // until the waiting bytes reach the limit and a send fails with a log line.
    std::string sent;
    std::string packet(4096, '\0');
    for (int i = 0; i < 2 * int(TTCPClient::kMaxQueued / packet.size()) + 4096; ++i) {
        for (size_t k = 0; k < packet.size(); ++k) packet[k] = char((i * 7 + int(k)) & 0xFF);
        const int n = c.Send(packet.data(), int(packet.size()));
        if (n == 0) break;
        ASSERT_EQ(n, int(packet.size()));
        sent += packet;
    }
    EXPECT_GT(c.Queued(), TTCPClient::kMaxQueued - packet.size());
    EXPECT_LE(c.Queued(), TTCPClient::kMaxQueued);
    {
        std::lock_guard lk(logMu);
        ASSERT_FALSE(logs.empty());
        EXPECT_NE(logs.back().find("Send fail: "), std::string::npos) << logs.back();
    }
    EXPECT_TRUE(c.Connected());

    // The peer reads: everything taken arrives, whole and in order.
    EXPECT_TRUE(testing::RecvN(peer, sent.size()) == sent);
    EXPECT_TRUE(WaitFor([&] { return c.Queued() == 0; }));
    EXPECT_EQ(c.Send("tail", 4), 4);
    EXPECT_EQ(testing::RecvN(peer, 4), "tail");
    c.Close();
    ::close(peer);
}

TEST(Socket, UdpPortZeroReportsChosenPortAndExchangesDatagrams) {
    TUDP2 a, b;
    ASSERT_TRUE(a.Open());
    ASSERT_TRUE(b.Open());
    EXPECT_NE(a.LocalPort(), 0);
    std::atomic<int> got{0};
    std::string from;
    b.SetOnRead([&](TCoustmSockt2&) {
        char buf[64];
        uint16_t port = 0;
        std::string addr;
        int n = b.ReceiveFrom(buf, sizeof buf, port, addr);
        if (n > 0 && port == a.LocalPort()) {
            from = addr;
            got = n;
        }
    });
    EXPECT_EQ(a.SendTo("hello", 5, b.LocalPort(), "127.0.0.1"), 5);
    ASSERT_TRUE(WaitFor([&] { return got.load() == 5; }));
    EXPECT_EQ(from, "127.0.0.1");
}

// The calling thread's nice value and time slice (0 where the kernel tells none).
std::pair<int, uint64_t> ThreadPriority() {
    const pid_t tid = pid_t(::syscall(SYS_gettid));
    platform::detail::SchedAttr attr{};
    const bool slice = ::syscall(SYS_sched_getattr, tid, &attr, sizeof attr, 0u) == 0;
    return {::getpriority(PRIO_PROCESS, id_t(tid)), slice ? attr.runtime : 0};
}

TEST(Socket, TheThreadThatCarriesVoicePacketsRunsAheadOfOrdinaryWork) {
    // A relayed call's packets pass the socket thread both ways: on a busy machine it must not
    // wait in the run queue behind ordinary work. What this process may ask for, a thread of
    // its own shows.
    std::pair<int, uint64_t> allowed, served{0, 0};
    std::thread([&] {
        platform::raiseVoiceThread();
        allowed = ThreadPriority();
    }).join();
    TUDP2 a, b;
    ASSERT_TRUE(a.Open());
    ASSERT_TRUE(b.Open());
    std::atomic<bool> got{false};
    b.SetOnRead([&](TCoustmSockt2&) {
        char buf[64];
        uint16_t port = 0;
        std::string addr;
        while (b.ReceiveFrom(buf, sizeof buf, port, addr) > 0) {
        }
        served = ThreadPriority();
        got = true;
    });
    EXPECT_EQ(a.SendTo("voice", 5, b.LocalPort(), "127.0.0.1"), 5);
    ASSERT_TRUE(WaitFor([&] { return got.load(); }));
    if (allowed.first >= ::getpriority(PRIO_PROCESS, 0))
        GTEST_SKIP() << "this process may not raise a thread";
    EXPECT_EQ(served.first, platform::kVoiceNice);
    if (allowed.second == platform::kVoiceSliceNs) {
        EXPECT_EQ(served.second, platform::kVoiceSliceNs);
    }
}

TEST(Socket, FreeingASocketFromAnotherSocketsEventDoesNotHang) {
    // All sockets share one worker: the freed socket must not wait for the
    // event that frees it.
    TUDP2 a, sender;
    auto victim = std::make_unique<TUDP2>();
    ASSERT_TRUE(a.Open());
    ASSERT_TRUE(sender.Open());
    ASSERT_TRUE(victim->Open());
    std::atomic<int> reads{0};
    a.SetOnRead([&](TCoustmSockt2& s) {
        char buf[16];
        uint16_t port = 0;
        std::string addr;
        while (static_cast<TUDP2&>(s).ReceiveFrom(buf, sizeof buf, port, addr) > 0) {
        }
        victim.reset();
        ++reads;
    });
    EXPECT_EQ(sender.SendTo("1", 1, a.LocalPort(), "127.0.0.1"), 1);
    ASSERT_TRUE(WaitFor([&] { return reads.load() >= 1; }));
    EXPECT_EQ(sender.SendTo("2", 1, a.LocalPort(), "127.0.0.1"), 1);
    ASSERT_TRUE(WaitFor([&] { return reads.load() >= 2; }));
}

TEST(Socket, FreeingASocketWaitsForItsRunningEvent) {
    TUDP2 sender;
    auto sock = std::make_unique<TUDP2>();
    ASSERT_TRUE(sender.Open());
    ASSERT_TRUE(sock->Open());
    std::atomic<bool> entered{false}, release{false}, left{false}, freed{false};
    sock->SetOnRead([&](TCoustmSockt2& s) {
        char buf[16];
        while (s.Receive(buf, sizeof buf) > 0) {
        }
        entered = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        left = true;
    });
    EXPECT_EQ(sender.SendTo("x", 1, sock->LocalPort(), "127.0.0.1"), 1);
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    const auto before = ombrix::testsupport::ThreadIds();
    std::thread owner([&] {
        sock.reset();
        freed = true;
    });
    // The owner waits in the reset, or has gone past it.
    EXPECT_TRUE(ombrix::testsupport::Settled(before));
    EXPECT_FALSE(freed.load());
    release = true;
    owner.join();
    EXPECT_TRUE(left.load());
}

TEST(Socket, UdpBatchReadsWhatWaitsInFullBatchesThenStopsAtTheShortOne) {
    TUDP2 sock, a, b;
    ASSERT_TRUE(sock.Open());
    ASSERT_TRUE(a.Open());
    ASSERT_TRUE(b.Open());
    TUdpBatch batch(4, 8);
    std::atomic<bool> queued{false};
    std::mutex mu;
    std::vector<int> counts;  // per read
    std::vector<std::string> got;
    sock.SetOnRead([&](TCoustmSockt2&) {
        // The first event waits until everything is queued, so that it all waits at once.
        while (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (;;) {
            const int n = sock.ReceiveBatch(batch);
            std::lock_guard lk(mu);
            counts.push_back(n);
            for (int i = 0; i < n; ++i) {
                const TIPv4Endpoint from = batch.Source(size_t(i));
                char text[16];
                got.push_back(std::string(IPv4Text(from.Ip, text)) + ":" +
                              std::to_string(from.Port) + " " +
                              std::string(reinterpret_cast<const char*>(batch.Data(size_t(i))),
                                          size_t(batch.Length(size_t(i)))));
            }
            if (n < int(batch.Slots())) return;
        }
    });
    std::vector<std::string> want;
    for (int i = 0; i < 10; ++i) {
        TUDP2& from = i % 3 ? a : b;
        // Nine bytes and more are cut to the slot's eight.
        const std::string text = std::string(size_t(i), char('a' + i)) + "!";
        ASSERT_EQ(from.SendTo(text.data(), int(text.size()), sock.LocalPort(), "127.0.0.1"),
                  int(text.size()));
        want.push_back("127.0.0.1:" + std::to_string(from.LocalPort()) + " " + text.substr(0, 8));
    }
    queued = true;
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lk(mu);
        return got.size() == want.size();
    }));
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(got, want);
        EXPECT_EQ(counts, (std::vector<int>{4, 4, 2}));
    }

    // Stopping at a short read loses nothing: the next datagram raises a new event.
    EXPECT_EQ(a.SendTo("late", 4, TIPv4Endpoint{0x7F000001, sock.LocalPort()}), 4);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lk(mu);
        return got.size() == want.size() + 1;
    }));
    std::lock_guard lk(mu);
    EXPECT_EQ(got.back(), "127.0.0.1:" + std::to_string(a.LocalPort()) + " late");
    EXPECT_EQ(counts.back(), 1);
}

TEST(Socket, UdpBatchOnAClosedSocketIsEmpty) {
    TUDP2 sock;
    TUdpBatch batch(2, 16);
    EXPECT_EQ(sock.ReceiveBatch(batch), -1);
    ASSERT_TRUE(sock.Open());
    sock.Close();
    EXPECT_EQ(sock.ReceiveBatch(batch), -1);
    EXPECT_EQ(batch.Count(), 0u);
    EXPECT_EQ(sock.SendTo("x", 1, TIPv4Endpoint{0x7F000001, 9}), 0);
}

TEST(Socket, AddressTextsMatchTheSystemsAndOnlyItsOwnFormParses) {
    for (uint32_t ip : {0u, 1u, 0x7F000001u, 0x0A00000Au, 0xC0A80164u, 0x09630A01u, 0xFFFFFFFFu,
                        0x64006300u, 0x0B16212Cu}) {
        in_addr a{htonl(ip)};
        char want[INET_ADDRSTRLEN], got[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, want, sizeof want);
        EXPECT_STREQ(IPv4Text(ip, got), want);
        uint32_t back = ~ip;
        EXPECT_TRUE(ParseIPv4Text(want, back)) << want;
        EXPECT_EQ(back, ip);
    }
    for (const char* text : {"", "localhost", "010.0.0.1", "1.2.3", "1.2.3.4 ", " 1.2.3.4",
                             "256.1.1.1", "1.2.3.4.5", "0x7f.0.0.1", "1.2.3.00"}) {
        uint32_t ip = 0;
        EXPECT_FALSE(ParseIPv4Text(text, ip)) << text;
    }
}

// Process CPU seconds while the test waits ms: a worker that keeps waking shows here.
double CpuWhileIdle(int ms) {
    auto cpu = [] {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    };
    const double before = cpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return cpu() - before;
}

TEST(Socket, TheWorkerRestsOnceAConnectOrAQueuedSendIsDone) {
    // Both end on the worker without a wake from elsewhere: it must stop waiting to write.
    testing::Listener l;
    Events ev;
    TTCPClient c;
    Wire(c, ev);
    const int peer = ConnectTo(c, l);
    ASSERT_GE(peer, 0);
    EXPECT_LT(CpuWhileIdle(400), 0.2);

    // More than the socket takes at once: the rest goes out from the worker as the peer reads.
    const std::string big(4 << 20, 'q');
    size_t taken = 0;
    while (taken < big.size()) {
        const int n =
            c.Send(big.data() + taken, int(std::min<size_t>(64 << 10, big.size() - taken)));
        if (n == 0) break;
        taken += size_t(n);
    }
    ASSERT_GT(c.Queued(), 0u);
    EXPECT_EQ(testing::RecvN(peer, taken).size(), taken);
    ASSERT_TRUE(WaitFor([&] { return c.Queued() == 0; }));
    EXPECT_LT(CpuWhileIdle(400), 0.2);
    c.Close();
    ::close(peer);
}

TEST(Socket, ErrorTexts) {
    EXPECT_EQ(SocketErrorText(10061), "Connection refused");
    EXPECT_EQ(SocketErrorText(11004), "Valid name, no data record of requested type");
    EXPECT_EQ(SocketErrorText(12345), "No define ErrorCode");
    EXPECT_EQ(WsaCodeFromErrno(ECONNRESET), 10054);
}

}  // namespace
}  // namespace morvandel
