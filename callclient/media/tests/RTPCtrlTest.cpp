#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RTPCtrlFixture.h"
#include "media/RTPCtrls.h"
#include "media/StrangerTally.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

namespace morvandel::test {
namespace {

using ombrix::testsupport::WaitFor;

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The log's lines about the stranger at source ("ip:port"): all of them, and the summaries.
size_t StrangerLines(LogSink& log, const std::string& source) {
    std::lock_guard lock(log.mutex);
    return size_t(std::count_if(log.lines.begin(), log.lines.end(), [&](const std::string& l) {
        return l.find(" invalid address " + source + " ") != std::string::npos ||
               l.find(" invalid address " + source + ".") != std::string::npos;
    }));
}
size_t SummaryLines(LogSink& log, const std::string& source) {
    std::lock_guard lock(log.mutex);
    return size_t(std::count_if(log.lines.begin(), log.lines.end(), [&](const std::string& l) {
        return l.find(" more rtp data from invalid address " + source + " in ") !=
               std::string::npos;
    }));
}
// The stranger's datagrams that the log accounts for: one for each first line, and what each
// summary counts.
uint64_t StrangerCount(LogSink& log, const std::string& source) {
    std::lock_guard lock(log.mutex);
    uint64_t n = 0;
    for (const std::string& l : log.lines) {
        unsigned long long more = 0;
        char from[64] = {};
        if (l == "3|received rtp data from invalid address " + source + ".")
            ++n;
        else if (std::sscanf(l.c_str(), "3|received %llu more rtp data from invalid address %63s",
                             &more, from) == 2 &&
                 from == source)
            n += more;
    }
    return n;
}

TEST(StrangerTally, AFirstDatagramIsLoggedAtOnceTheRestOnceAnInterval) {
    using Clock = TStrangerTally::Clock;
    const Clock::time_point t0{};
    const auto at = [&](double s) {
        return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    const uint32_t a = 0x7F000005, b = 0x7F000006;
    TStrangerTally tally;
    EXPECT_THAT(tally.Count(a, 1000, at(0)),
                ElementsAre("received rtp data from invalid address 127.0.0.5:1000."));
    for (int i = 0; i < 9; ++i) EXPECT_THAT(tally.Count(a, 1000, at(1 + i * 0.1)), IsEmpty());
    EXPECT_THAT(tally.Count(b, 2000, at(2)),
                ElementsAre("received rtp data from invalid address 127.0.0.6:2000."));
    EXPECT_THAT(tally.Count(a, 1001, at(2.5)),
                ElementsAre("received rtp data from invalid address 127.0.0.5:1001."));
    // The interval is over: its summary (of the sources heard more than once), then the new
    // interval's first line.
    EXPECT_THAT(tally.Count(a, 1000, at(6)),
                ElementsAre("received 9 more rtp data from invalid address 127.0.0.5:1000 in 6 s.",
                            "received rtp data from invalid address 127.0.0.5:1000."));
    EXPECT_THAT(tally.Flush(at(7)), IsEmpty());
    EXPECT_THAT(tally.Flush(at(8)), IsEmpty());

    // Many sources: a few by name, the rest together.
    std::vector<std::string> lines;
    for (uint16_t port = 1; port <= 40; ++port)
        for (int k = 0; k < 3; ++k)
            for (auto& l : tally.Count(b, port, at(10))) lines.push_back(l);
    EXPECT_EQ(lines.size(), TStrangerTally::kMaxSources);
    lines = tally.Flush(at(12));
    ASSERT_EQ(lines.size(), TStrangerTally::kMaxSources + 1);
    EXPECT_EQ(lines[0], "received 2 more rtp data from invalid address 127.0.0.6:1 in 2 s.");
    EXPECT_EQ(lines.back(), "received " + std::to_string((40 - TStrangerTally::kMaxSources) * 3) +
                                " rtp data from other invalid addresses in 2 s.");
}

TEST_F(RTPCtrlTest, EngineTakesTheFirstFreePairAndTheRelayTheNextFreeOne) {
    struct Case {
        std::string ip;
        std::vector<uint16_t> taken;  // ports held by others on that address
        uint16_t engine, relay;
    };
    const Case cases[] = {
        {Lb(41), {}, kFirstPort, uint16_t(kFirstPort + 2)},
        {Lb(42), {uint16_t(kFirstPort + 1)}, uint16_t(kFirstPort + 2), uint16_t(kFirstPort + 4)},
        {Lb(43), {uint16_t(kFirstPort + 2)}, kFirstPort, uint16_t(kFirstPort + 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        std::vector<std::unique_ptr<UdpPeer>> holders;
        for (uint16_t p : c.taken) holders.push_back(std::make_unique<UdpPeer>(c.ip, p));
        UdpPeer peer(c.ip);
        auto ctrl = Make(c.ip);
        Prepare(*ctrl, peer);
        EXPECT_EQ(ctrl->EnginePort(), c.engine);
        EXPECT_EQ(ctrl->RelayPort(), c.relay);
        EXPECT_EQ(record.LocalCandidates.Count, 1);
        EXPECT_EQ(record.LocalCandidates.Items[0], Addr(c.ip, c.relay));
        // No answer to the query: the first local address stays the external one.
        EXPECT_EQ(record.LocalCandidates.External, Addr(c.ip, c.relay));
        EXPECT_EQ(record.SelfTunnel, 0);
        EXPECT_TRUE(log.HasRaw("3|Debug\tTRTPCtrl, Line 000, External RTP " + c.ip + ":" +
                               std::to_string(c.relay) + ", RTP Tunneling: 0"));
        EXPECT_TRUE(log.Has("3|External RTP " + std::string(c.ip) + ":" + std::to_string(c.relay) +
                            ", RTP Tunneling: 0"));
        // A later preparation keeps the engine's pair and rebinds above it (a port
        // just closed may still be held for a moment, so not necessarily the same one).
        ctrl->StopMedia();
        Prepare(*ctrl, peer);
        EXPECT_EQ(ctrl->EnginePort(), c.engine);
        EXPECT_GE(ctrl->RelayPort(), c.engine + 2);
        EXPECT_EQ(ctrl->RelayPort() % 2, c.engine % 2);
    }
}

// The signalling server's responder, played by the test.
struct QueryServer {
    explicit QueryServer(const std::string& ip) : socket(ip) {}
    // Answers each query with flag; returns the number of queries seen.
    int Serve(uint8_t flag, int counterDelta = 0) {
        int seen = 0;
        UdpPeer::Datagram d;
        while (socket.Receive(d, 1500)) {
            ++seen;
            if (d.data.size() != 1) continue;
            std::vector<uint8_t> answer = {
                uint8_t(d.data[0] + counterDelta), flag, 9, 113, 0, 203, 0x1F, 0x40};
            socket.SendTo(d.host, d.port, answer);
            if (flag == 1) break;
        }
        return seen;
    }
    UdpPeer socket;
};

TEST_F(RTPCtrlTest, QueryAnswersGiveTheExternalAddressAndTheTunnelFlag) {
    struct Case {
        const char* what;
        uint8_t flag;
        int counterDelta;
        int queriesSeen;
        bool taken;  // the answer's address became the external candidate
        uint8_t tunnel;
        int host;  // the line binds on loopback host, the server on host + 1 ...
        const char* serverIp = nullptr;    // ... unless given here
        const char* serverName = nullptr;  // the name the line is given for it
    };
    const Case cases[] = {
        {"no tunnel flag: all five tries", 0, 0, 5, true, 0, 44},
        {"tunnel flag ends the query", 1, 0, 1, true, 1, 46},
        {"answer for another counter", 1, 7, 1, false, 0, 48},
        {"server named by host name", 1, 0, 1, true, 1, 50, "127.0.0.1", "localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        record = {};
        {
            std::lock_guard lock(log.mutex);
            log.lines.clear();
        }
        auto ctrl = Make(Lb(c.host));
        const std::string serverIp = c.serverIp ? c.serverIp : Lb(c.host + 1);
        QueryServer server(serverIp);
        int seen = 0;
        std::thread t([&] { seen = server.Serve(c.flag, c.counterDelta); });
        ctrl->PrepareAddresses(record, c.serverName ? c.serverName : serverIp,
                               server.socket.Port());
        t.join();
        EXPECT_EQ(seen, c.queriesSeen);
        EXPECT_EQ(record.LocalCandidates.External,
                  c.taken ? Addr("203.0.113.9", 8000) : Addr(Lb(c.host), ctrl->RelayPort()));
        EXPECT_EQ(record.SelfTunnel, c.tunnel);
        EXPECT_EQ(ctrl->Mode(), mmIdle);
        const auto ignored = Contains(StartsWith("3|received Tunnel explor data, but index "));
        if (c.taken)
            EXPECT_THAT(log.Lines(), Not(ignored));
        else
            EXPECT_THAT(log.Lines(), ignored);
    }
}

TEST_F(RTPCtrlTest, CallerRingingLetsOnlyThePeerInThenTalkingOpensBothWays) {
    auto ctrl = Make(Lb(50));
    UdpPeer peer(Lb(50)), stranger(Lb(51));
    Prepare(*ctrl, peer);
    UdpPeer engine(Lb(50), ctrl->EnginePort());
    ASSERT_TRUE(engine.Ok());
    const uint16_t relay = ctrl->RelayPort();

    ctrl->StartReceive(record);
    EXPECT_EQ(ctrl->Mode(), mmCallerRinging);
    UdpPeer::Datagram d;
    peer.SendTo(ip_, relay, Bytes("ring"));
    ASSERT_TRUE(engine.Receive(d, 10000));
    EXPECT_EQ(d.data, Bytes("ring"));
    EXPECT_EQ(d.port, relay);
    EXPECT_TRUE(WaitFor([&] {
        return log.Has("2|received ringback data from " + Lb(50) + ":" +
                       std::to_string(peer.Port()) + ", frame ASize: 4");
    }));
    engine.SendTo(ip_, relay, Bytes("early voice"));
    stranger.SendTo(ip_, relay, Bytes("noise"));
    EXPECT_FALSE(peer.Receive(d, 200)) << "nothing reaches the callee before the answer";
    EXPECT_FALSE(engine.Receive(d, 100)) << "a stranger never reaches the engine";

    ctrl->StartTalk(record);
    EXPECT_EQ(ctrl->Mode(), mmTalking);
    engine.SendTo(ip_, relay, Bytes("hello"));
    ASSERT_TRUE(peer.Receive(d, 10000));
    EXPECT_EQ(d.data, Bytes("hello"));
    EXPECT_EQ(d.port, relay);
    peer.SendTo(ip_, relay, Bytes("hi"));
    ASSERT_TRUE(engine.Receive(d, 10000));
    EXPECT_EQ(d.data, Bytes("hi"));
    stranger.SendTo(ip_, relay, Bytes("inject"));
    EXPECT_TRUE(WaitFor([&] {
        return log.Has("3|received rtp data from invalid address " + Lb(51) + ":" +
                       std::to_string(stranger.Port()) + ".");
    }));
    EXPECT_FALSE(engine.Receive(d, 100));
    EXPECT_FALSE(peer.Receive(d, 100));

    ctrl->StopMedia();
    EXPECT_EQ(ctrl->Mode(), mmIdle);
    EXPECT_TRUE(HasCall("StopListen(3)"));
    EXPECT_TRUE(HasCall("StopSend(3)"));
}

// The ringing caller's coder runs on a microphone that nobody hears yet. When the callee answers
// it starts afresh with the codec it rang with, so that the callee's decoder starts where the
// coder does; the callee's own coder has been heard all along and goes on.
TEST_F(RTPCtrlTest, TheAnsweredCallerRestartsItsCoderTheCalleeKeepsItsOwn) {
    auto ctrl = Make(Lb(45));
    UdpPeer peer(Lb(45));
    Prepare(*ctrl, peer);
    ctrl->StartReceive(record);
    ResetFake();
    // The answer names another codec: changing it is another matter (a mode change).
    record.Codec = {3, 20, 0, 0};
    ctrl->StartTalk(record);
    EXPECT_EQ(ctrl->Mode(), mmTalking);
    EXPECT_THAT(FakeCallsOf("SetSendCodec"),
                ElementsAre("SetSendCodec(3,\"102/OPUS-NB/8000/240/1/0\")"));
    EXPECT_THAT(FakeCallsOf("StartSend"), IsEmpty()) << "the send goes on";
    ResetFake();
    ctrl->StartTalk(record);
    EXPECT_THAT(FakeCallsOf("SetSendCodec"), IsEmpty()) << "already talking";
    ctrl->StopMedia();

    auto callee = Make(Lb(46));
    UdpPeer caller(Lb(46));
    Prepare(*callee, caller);
    callee->StartSend(record);
    ResetFake();
    callee->StartTalk(record);
    EXPECT_EQ(callee->Mode(), mmTalking);
    EXPECT_THAT(FakeCallsOf("SetSendCodec"), IsEmpty()) << "the callee's coder was heard";
    callee->StopMedia();
}

// While the answer restarts the caller's coder, the engine's audio thread may still send a packet
// of the old one, and the fresh coder's first (marked) packet may follow before the answer has
// returned. The callee gets the fresh coder's packets from its first on, and none of the old.
TEST_F(RTPCtrlTest, AtTheAnswerTheCalleeHearsTheFreshCoderFromItsFirstPacket) {
    auto ctrl = Make(Lb(47));
    UdpPeer peer(Lb(47));
    Prepare(*ctrl, peer);
    UdpPeer engine(Lb(47), ctrl->EnginePort());
    ASSERT_TRUE(engine.Ok());
    const uint16_t relay = ctrl->RelayPort();
    ctrl->StartReceive(record);
    {
        std::lock_guard lock(Fake().mutex);
        Fake().duringSetSendCodec = [&] {
            engine.SendTo(ip_, relay, Rtp(false, 7));
            engine.SendTo(ip_, relay, Rtp(true, 8));
        };
    }
    ctrl->StartTalk(record);
    engine.SendTo(ip_, relay, Rtp(false, 9));
    UdpPeer::Datagram d;
    for (uint16_t seq : {8, 9}) {
        ASSERT_TRUE(peer.Receive(d, 10000)) << seq;
        EXPECT_EQ(d.data, Rtp(seq == 8, seq));
    }
    EXPECT_FALSE(peer.Receive(d, 100));
    ctrl->StopMedia();

    // An engine that never marks its packets is still heard, after a few.
    auto unmarked = Make(Lb(48));
    UdpPeer callee(Lb(48));
    Prepare(*unmarked, callee);
    UdpPeer engine2(Lb(48), unmarked->EnginePort());
    ASSERT_TRUE(engine2.Ok());
    unmarked->StartReceive(record);
    unmarked->StartTalk(record);
    for (uint16_t seq = 20; seq < 40; ++seq)
        engine2.SendTo(ip_, unmarked->RelayPort(), Rtp(false, seq));
    uint16_t last = 0;
    while (callee.Receive(d, last ? 200 : 10000)) last = uint16_t(d.data[2] << 8 | d.data[3]);
    EXPECT_EQ(last, 39);
    unmarked->StopMedia();
}

TEST_F(RTPCtrlTest, TalkingForwardsBurstsWholeAndInOrderAndDropsStrangersBetweenThem) {
    auto ctrl = Make(Lb(68));
    UdpPeer peer(Lb(68)), stranger(Lb(69));
    Prepare(*ctrl, peer);
    UdpPeer engine(Lb(68), ctrl->EnginePort());
    ASSERT_TRUE(engine.Ok());
    const uint16_t relay = ctrl->RelayPort();
    ctrl->StartReceive(record);
    ctrl->StartTalk(record);

    // More datagrams than one read takes, of every size up to and past the relay's
    // buffer (1025 bytes: longer ones arrive cut), with a stranger's between them. An
    // empty one counts as the first but is not forwarded.
    const std::vector<size_t> sizes = {0, 1, 12, 160, 1024, 1025, 1400, 7,  33, 500,
                                       2, 3, 4,  5,   6,    8,    9,    10, 11, 13};
    std::vector<std::vector<uint8_t>> forwarded;
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::vector<uint8_t> data(sizes[i]);
        for (size_t k = 0; k < data.size(); ++k) data[k] = uint8_t(i * 31 + k);
        peer.SendTo(ip_, relay, data);
        if (i % 5 == 2) stranger.SendTo(ip_, relay, Bytes("inject"));
        data.resize(std::min<size_t>(data.size(), 1025));
        if (!data.empty()) forwarded.push_back(data);
    }
    UdpPeer::Datagram d;
    for (size_t i = 0; i < forwarded.size(); ++i) {
        ASSERT_TRUE(engine.Receive(d, 10000)) << i;
        EXPECT_EQ(d.data, forwarded[i]) << i;
        EXPECT_EQ(d.port, relay);
    }
    EXPECT_FALSE(engine.Receive(d, 100)) << "the stranger's datagrams never reach the engine";
    const std::string strangerText = Lb(69) + ":" + std::to_string(stranger.Port());
    EXPECT_EQ(log.Count("3|received rtp data from invalid address " + strangerText + "."), 1)
        << "the first of them at once; the others are counted";
    EXPECT_EQ(log.Count("2|received first remote RTP data from " + Lb(68) + ":" +
                        std::to_string(peer.Port()) + ", frame ASize: 0"),
              1);

    // The engine's burst reaches the peer the same way.
    for (const auto& data : forwarded) engine.SendTo(ip_, relay, data);
    for (size_t i = 0; i < forwarded.size(); ++i) {
        ASSERT_TRUE(peer.Receive(d, 10000)) << i;
        EXPECT_EQ(d.data, forwarded[i]) << i;
        EXPECT_EQ(d.port, relay);
    }
    ctrl->StopMedia();
    EXPECT_EQ(StrangerCount(log, strangerText), 4u);
}

// A stranger floods the line's media port while the call talks: the peer is still heard, and
// the log has a line for the stranger's first datagram and one a few seconds, never one a
// datagram (a flood of those pushed the user's older logs out and cost the voice).
TEST_F(RTPCtrlTest, AStrangersFloodIsCountedWithALineAnIntervalAndThePeerGetsThrough) {
    auto ctrl = Make(Lb(71));
    UdpPeer peer(Lb(71)), stranger(Lb(72));
    Prepare(*ctrl, peer);
    UdpPeer engine(Lb(71), ctrl->EnginePort());
    ASSERT_TRUE(engine.Ok());
    const uint16_t relay = ctrl->RelayPort();
    ctrl->StartReceive(record);
    ctrl->StartTalk(record);
    const auto began = std::chrono::steady_clock::now();
    const std::string strangerText = Lb(72) + ":" + std::to_string(stranger.Port());

    constexpr int kFlood = 20000;
    for (int i = 0; i < kFlood; ++i) stranger.SendTo(ip_, relay, Rtp(false, uint16_t(i)));
    UdpPeer::Datagram d;
    // The peer keeps sending, as a caller's voice does: while the flood still fills the
    // socket's buffer, the kernel drops what else comes, the peer's datagram too.
    ASSERT_TRUE(WaitFor([&] {
        peer.SendTo(ip_, relay, Bytes("still here"));
        return engine.Receive(d, 100) && d.data == Bytes("still here");
    })) << "the peer gets through after the flood";
    ctrl->StopMedia();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    // Each line about the stranger counts what the socket took of the flood (some of it may
    // not have fitted in its buffer); one at the first datagram, one an interval after it.
    const uint64_t counted = StrangerCount(log, strangerText);
    EXPECT_GT(counted, 100u);
    EXPECT_LE(counted, uint64_t(kFlood));
    EXPECT_EQ(log.Count("3|received rtp data from invalid address " + strangerText + "."),
              int(StrangerLines(log, strangerText)) - int(SummaryLines(log, strangerText)));
    EXPECT_LE(StrangerLines(log, strangerText), 2 * (2 + size_t(seconds / 5)));
}

TEST_F(RTPCtrlTest, CalleeRingingSendsTheRingbackFileButHearsNothing) {
    auto ctrl = Make(Lb(52));
    UdpPeer peer(Lb(52));
    Prepare(*ctrl, peer);
    UdpPeer engine(Lb(52), ctrl->EnginePort());
    const uint16_t relay = ctrl->RelayPort();
    const std::string ringback = ctrl->BuiltinRingbackFile();
    ASSERT_FALSE(ringback.empty());
    ResetFake();

    ctrl->StartSend(record);
    EXPECT_EQ(ctrl->Mode(), mmCalleeRinging);
    EXPECT_TRUE(HasCall("MuteMic(3,1)"));
    EXPECT_TRUE(HasCall("PlayPCMAsMicrophone(3,\"" + ringback + "\",1,0,1,1.0)"));
    UdpPeer::Datagram d;
    engine.SendTo(ip_, relay, Bytes("tone"));
    ASSERT_TRUE(peer.Receive(d, 10000));
    EXPECT_EQ(d.data, Bytes("tone"));
    peer.SendTo(ip_, relay, Bytes("caller speaks"));
    EXPECT_FALSE(engine.Receive(d, 200));

    ResetFake();
    ctrl->StartTalk(record);
    EXPECT_TRUE(HasCall("MuteMic(3,0)"));
    EXPECT_TRUE(HasCall("StopPlayingFileAsMicrophone(3)"));
    EXPECT_TRUE(log.Has("2|Start RX Succ."));
    peer.SendTo(ip_, relay, Bytes("now heard"));
    ASSERT_TRUE(engine.Receive(d, 10000));
    EXPECT_EQ(d.data, Bytes("now heard"));
    EXPECT_TRUE(WaitFor([&] { return log.Has("2|Local RTP Tx succ."); }));
}

// The engine's pair was let go after the search: when another socket took it in the
// meantime, the engine moves on to the next pair it can bind and the relay follows it.
TEST_F(RTPCtrlTest, EnginePortTakenMeanwhileMovesTheEngineAndTheRelayFollows) {
    auto ctrl = Make(Lb(44));
    UdpPeer peer(Lb(44));
    Prepare(*ctrl, peer);
    const uint16_t base = ctrl->EnginePort(), relay = ctrl->RelayPort();
    const uint16_t moved = uint16_t(base + 4);  // past the relay's own pair
    {
        std::lock_guard lock(Fake().mutex);
        Fake().boundElsewhere = {base, relay};
    }
    UdpPeer engine(Lb(44), moved);
    ASSERT_TRUE(engine.Ok());
    ctrl->StartReceive(record);
    EXPECT_THAT(
        FakeCallsOf("SetRecPort"),
        ElementsAre("SetRecPort(3," + std::to_string(base) + ",0,\"" + Lb(44) + "\",null)",
                    "SetRecPort(3," + std::to_string(relay) + ",0,\"" + Lb(44) + "\",null)",
                    "SetRecPort(3," + std::to_string(moved) + ",0,\"" + Lb(44) + "\",null)"));
    EXPECT_EQ(ctrl->EnginePort(), moved);
    // One warning for the move; the taken ports the engine tried are no errors.
    EXPECT_TRUE(log.Has("1|Engine port " + std::to_string(base) + " taken, using " +
                        std::to_string(moved)));
    {
        std::lock_guard lock(log.mutex);
        for (const std::string& l : log.lines) EXPECT_NE(l.rfind("0|", 0), 0u) << l;
    }
    UdpPeer::Datagram d;
    peer.SendTo(ip_, relay, Bytes("ring"));
    ASSERT_TRUE(engine.Receive(d, 10000));
    EXPECT_EQ(d.data, Bytes("ring"));
    ctrl->StopMedia();
}

TEST_F(RTPCtrlTest, StartDrivesTheEngineInOrderWithTheCallsSrtpKey) {
    auto ctrl = Make(Lb(53));
    UdpPeer peer(Lb(53));
    Prepare(*ctrl, peer, 1);
    const std::string b = std::to_string(ctrl->EnginePort());
    const std::string p = std::to_string(ctrl->RelayPort());
    ResetFake();
    ctrl->StartReceive(record);
    EXPECT_THAT(
        FakeCalls(),
        ElementsAre("SetSoundDevices(-1,-1,0,0)", "SetSpeakerVolume(127)", "GetMicVolume()",
                    "GetSpeakerVolume()", "SetRecPort(3," + b + ",0,\"" + Lb(53) + "\",null)",
                    "EnableSRTPReceive(3,1,30,0,0,0,1)", "StartListen(3)", "StartPlayout(3)",
                    "SetSoundDevices(-1,-1,0,0)", "MuteMic(3,0)", "SetMicVolume(51)",
                    "GetMicVolume()", "GetSpeakerVolume()",
                    "SetSendCodec(3,\"102/OPUS-NB/8000/240/1/0\")", "SetSendPort(3," + p + ",0)",
                    "SetSendIP(3,\"" + Lb(53) + "\")", "EnableSRTPSend(3,1,30,0,0,0,1)",
                    "StartSend(3)", "GetECStatus()", "GetAGCStatus()", "GetNRStatus()",
                    "GetVADStatus(3)"));
    TSrtpKey expected{};
    for (int i = 0; i < 16; ++i) expected[size_t(i)] = uint8_t(i + 1);
    for (int i = 0; i < 14; ++i) expected[size_t(16 + i)] = uint8_t(i + 1);
    EXPECT_EQ(Fake().lastKey, expected);
    EXPECT_TRUE(log.Has("2|Start RX Succ."));

    ResetFake();
    ctrl->StopMedia();
    EXPECT_THAT(FakeCalls(), ElementsAre("StopListen(3)", "DisableSRTPReceive(3)", "StopPlayout(3)",
                                         "MuteMic(3,0)", "StopSend(3)", "DisableSRTPSend(3)"));
    EXPECT_TRUE(log.Has("3|GIPS Stoped"));
}

TEST_F(RTPCtrlTest, CallerHearsTheBuiltinRingbackUntilThePeerSendsItsOwn) {
    auto ctrl = Make(Lb(54));
    UdpPeer peer(Lb(54));
    Prepare(*ctrl, peer);
    UdpPeer engine(Lb(54), ctrl->EnginePort());
    const std::string file = ctrl->BuiltinRingbackFile();
    ctrl->StartReceive(record);
    ASSERT_TRUE(WaitFor([&] { return HasCall("PlayPCM(3,\"" + file + "\",1,1,1.0,0,0)"); }));
    // Logged by the watchdog after it starts the file: wait for the line too.
    EXPECT_TRUE(WaitFor([&] { return log.Has("2|No ringback data, Play local ringback file"); }));

    peer.SendTo(ip_, ctrl->RelayPort(), Bytes("ringback frame"));
    ASSERT_TRUE(WaitFor([&] { return HasCall("StopPlayingFile(3)"); }));
    EXPECT_TRUE(WaitFor([&] {
        return log.Has("2|received ringback data from " + Lb(54) + ":" +
                       std::to_string(peer.Port()) +
                       ", frame ASize: 14, stop play local ringback file");
    }));
    UdpPeer::Datagram d;
    ASSERT_TRUE(engine.Receive(d, 10000));
    ctrl->StopMedia();
}

TEST_F(RTPCtrlTest, TalkingFollowsTheSourceSeenFromThePeer) {
    auto ctrl = Make(Lb(55));
    UdpPeer peer(Lb(55)), moved(Lb(56));
    Prepare(*ctrl, peer);
    UdpPeer engine(Lb(55), ctrl->EnginePort());
    ctrl->StartReceive(record);
    peer.SendTo(ip_, ctrl->RelayPort(), Bytes("ring"));
    UdpPeer::Datagram d;
    ASSERT_TRUE(engine.Receive(d, 10000));

    // The answer names another address than the one the peer's media came from.
    record.RemoteMediaAddress = Addr(Lb(56), moved.Port());
    ctrl->StartTalk(record);
    const std::string from = Lb(56) + ":" + std::to_string(moved.Port());
    const std::string to = Lb(55) + ":" + std::to_string(peer.Port());
    ASSERT_TRUE(
        WaitFor([&] { return log.Has("3|RTP Destination Changed: " + from + " -> " + to); }));
    EXPECT_EQ(ctrl->DestinationText(), to);
    engine.SendTo(ip_, ctrl->RelayPort(), Bytes("voice"));
    ASSERT_TRUE(peer.Receive(d, 10000));
    ctrl->StopMedia();
}

TEST_F(RTPCtrlTest, CodecStylesMapToEngineCodecs) {
    auto ctrl = Make(Lb(57));
    struct Case {
        uint8_t style;
        int payloadType, packetSize;
    };
    for (Case c : {Case{1, 102, 240}, Case{2, 102, 240}, Case{17, 102, 240}, Case{3, 18, 400},
                   Case{4, 18, 400}, Case{5, 18, 400}, Case{6, 18, 400}, Case{16, 103, 480},
                   Case{9, 103, 480}}) {
        TGIPSCodec codec;
        EXPECT_TRUE(ctrl->ConvertToGIPSCodec({c.style, 20, 0, 0}, codec));
        EXPECT_EQ(codec.PayloadType, c.payloadType) << int(c.style);
        EXPECT_EQ(codec.PacketSize, c.packetSize) << int(c.style);
    }
    EXPECT_TRUE(log.Has("3|ConvertToGIPSCodec, Unknown CodecStyle 9, Use ISAC Codec"));
    EXPECT_FALSE(log.Has("3|ConvertToGIPSCodec, Unknown CodecStyle 16, Use ISAC Codec"));
}

TEST_F(RTPCtrlTest, ModeChangeRestartsTheEngineOnlyForAnotherCodecWhileTalking) {
    auto ctrl = Make(Lb(58));
    UdpPeer peer(Lb(58));
    Prepare(*ctrl, peer);
    ctrl->ChangeMode({3, 20, 0, 0});
    EXPECT_THAT(FakeCallsOf("SetSendCodec"), IsEmpty()) << "not talking";

    ctrl->StartTalk(record);
    ResetFake();
    ctrl->ChangeMode({17, 20, 0, 0});
    EXPECT_THAT(FakeCalls(), IsEmpty()) << "same codec";

    ctrl->ChangeMode({3, 20, 0, 0});
    auto calls = FakeCalls();
    auto at = [&](const std::string& prefix) {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].rfind(prefix, 0) == 0) return int(i);
        return -1;
    };
    ASSERT_GE(at("StopListen"), 0);
    EXPECT_LT(at("StopListen"), at("StopSend"));
    EXPECT_LT(at("StopSend"), at("SetSendCodec(3,\"18/G729/8000/400"));
    EXPECT_LT(at("SetSendCodec"), at("StartSend"));
    EXPECT_LT(at("StartSend"), at("SetRecPort"));
    ctrl->StopMedia();
}

TEST_F(RTPCtrlTest, RingbackFileFallsBackToTheBuiltinRecording) {
    auto ctrl = Make(Lb(59));
    // Building a line writes no recording: that waits for the first call that plays it.
    struct stat st {};
    ASSERT_EQ(::stat(ctrl->RingbackFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    const std::string builtin = ctrl->BuiltinRingbackFile();
    ASSERT_FALSE(builtin.empty());
    FILE* f = std::fopen(builtin.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char head[12] = {};
    EXPECT_EQ(std::fread(head, 1, sizeof head, f), sizeof head);
    std::fclose(f);
    EXPECT_EQ(std::string(head, 4), "RIFF");
    EXPECT_EQ(std::string(head + 8, 4), "WAVE");
    // 1 s of 450 Hz at 8 kHz, then 4 s of silence.
    const auto tone = platform::sound::readWavFile(builtin);
    ASSERT_TRUE(tone.ok) << tone.error;
    EXPECT_FALSE(tone.truncated);
    EXPECT_EQ(tone.wav.sampleRate, 8000);
    EXPECT_EQ(tone.wav.channels, 1);
    ASSERT_EQ(tone.wav.samples.size(), 40000u);
    int crossings = 0, peak = 0;
    for (size_t i = 1; i < 8000; ++i) {
        crossings += (tone.wav.samples[i - 1] < 0) != (tone.wav.samples[i] < 0);
        peak = std::max(peak, int(tone.wav.samples[i]));
    }
    EXPECT_NEAR(crossings, 900, 4);
    EXPECT_NEAR(peak, 8000, 50);
    EXPECT_TRUE(std::all_of(tone.wav.samples.begin() + 8000, tone.wav.samples.end(),
                            [](int16_t s) { return s == 0; }));

    ctrl->SetRingbackFile("/nonexistent/Ringback.dat");
    EXPECT_EQ(ctrl->RingbackFile(), builtin);
    ctrl->SetRingbackFile("");
    EXPECT_EQ(ctrl->RingbackFile(), builtin);
    ctrl->SetRingbackFile(builtin + ".missing");
    EXPECT_EQ(ctrl->RingbackFile(), builtin);
    ctrl->SetRingbackFile(builtin);
    EXPECT_EQ(ctrl->RingbackFile(), builtin);

    ctrl.reset();
    EXPECT_NE(::access(builtin.c_str(), F_OK), 0) << "temporary file removed";
}

// A program killed while logged in, or during a call, has no chance to clean up:
// the recording must not be a file in the temporary folder at any time.
TEST_F(RTPCtrlTest, TheBuiltinRingbackLeavesNothingInTheTemporaryFolder) {
    ombrix::testsupport::TempDir tmp("ringback-tmp");
    const char* before = std::getenv("TMPDIR");
    const std::string saved = before ? before : "";
    ::setenv("TMPDIR", tmp.str().c_str(), 1);
    auto empty = [&] { return std::filesystem::is_empty(tmp.path()); };
    {
        auto ctrl = Make(Lb(70));
        EXPECT_TRUE(empty()) << "a line was built";
        const auto tone = platform::sound::readWavFile(ctrl->BuiltinRingbackFile());
        EXPECT_TRUE(tone.ok) << tone.error;
        EXPECT_TRUE(empty()) << "the ring-back was played";
    }
    if (before)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

TEST_F(RTPCtrlTest, SettersReachTheEngine) {
    auto ctrl = Make(Lb(60));
    ResetFake();
    ctrl->SetMicVolume(20);  // unchanged: nothing
    ctrl->SetMicVolume(40);
    ctrl->SetSpeakerVolume(100);
    ctrl->SetEngineSwitch(0, 0);
    ctrl->SetEngineSwitch(1, 1);
    ctrl->SetEngineSwitch(2, 1);
    ctrl->SetEngineSwitch(3, 0);
    ctrl->SetEngineSwitch(4, 1);
    ctrl->SetCName("10001@ombrix");
    EXPECT_THAT(FakeCalls(),
                ElementsAre("SetMicVolume(102)", "SetSpeakerVolume(255)", "SetVADStatus(3,0,0,0)",
                            "SetECStatus(2)", "SetAGCStatus(1)", "SetNRStatus(0)",
                            "SetRTCPCNAME(3,\"10001@ombrix\")"));
}

TEST_F(RTPCtrlTest, StopMediaEndsAWaitingPreparation) {
    auto ctrl = Make(Lb(61));
    UdpPeer silent(Lb(62));
    RTPCtrlParams params;
    TRTPCtrlOptions options;
    options.Api = &FakeApi();
    options.FirstPort = kFirstPort;
    options.BindAddress = Lb(61);
    options.QueryWaitMs = 600000;
    TRTPCtrl slow(params, options);
    std::thread stopper([&] {
        // Once the query went out, the preparation waits for its answer.
        UdpPeer::Datagram d;
        WaitFor([&] { return silent.Receive(d, 10); });
        slow.StopMedia();
    });
    slow.PrepareAddresses(record, Lb(62), silent.Port());
    stopper.join();
    EXPECT_EQ(slow.Mode(), mmIdle);
}

}  // namespace
}  // namespace morvandel::test
