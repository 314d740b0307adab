/*
 * Tests the probe datagram's byte layout and the TRTPExplorer's search for a media path. Each test
 * arms an explorer on a local relay socket with a call record and candidate addresses. The far end
 * is either a second explorer or a raw UdpPeer that sends and answers probes by hand. Explore
 * blocks until a path is found, its time limit passes or the explorer is disarmed. It then fills
 * the record's path state and its local and remote media addresses, and the log lines the tests
 * check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "FakeEngine.h"
#include "Sockts2.h"
#include "UdpPeer.h"
#include "media/RTPExplorers.h"
#include "testsupport/WaitFor.h"

namespace morvandel::test {
namespace {

using ombrix::testsupport::Asleep;
using ombrix::testsupport::NewThread;
using ombrix::testsupport::ThreadIds;
using ombrix::testsupport::WaitFor;
using ::testing::Contains;
using ::testing::Not;

// Builds a 16-byte session id of consecutive values from seed, so seed 0x10 gives 0x10 through
// 0x1F; the uint8_t cast wraps values past 0xFF.
std::array<uint8_t, 16> Session(uint8_t seed) {
    std::array<uint8_t, 16> s{};
    for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(seed + i);
    return s;
}

// Builds a media address from dotted text and a port; the tests compare the results with
// EXPECT_EQ, so they rely on the address type's equality.
TMediaAddress Addr(const std::string& ip, uint16_t port) {
    TMediaAddress a;
    a.SetIpText(ip);
    a.Port = port;
    return a;
}

// The asserts fix the 25-byte layout: byte 0 is the kind, bytes 1 to 16 the session id, bytes 17
// to 20 the address, bytes 21 and 22 the port, and bytes 23 and 24 zero.
TEST(ProbeDatagram, LayoutHasReversedAddressAndBigEndianPort) {
    TProbe p;
    p.Kind = PROBE_KIND_ANSWER;
    p.SessionId = Session(0x10);
    p.Address = Addr("192.168.1.20", 0x1389);
    auto bytes = EncodeProbe(p);
    ASSERT_EQ(bytes.size(), 25u);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 0x10);
    // The last session byte is 0x10 + 15 = 0x1F.
    EXPECT_EQ(bytes[16], 0x1F);
    EXPECT_EQ(bytes[17], 20);
    EXPECT_EQ(bytes[18], 1);
    EXPECT_EQ(bytes[19], 168);
    EXPECT_EQ(bytes[20], 192);
    // Port 0x1389 is written high byte first: 0x13, then 0x89.
    EXPECT_EQ(bytes[21], 0x13);
    EXPECT_EQ(bytes[22], 0x89);
    EXPECT_EQ(bytes[23], 0);
    EXPECT_EQ(bytes[24], 0);

    TProbe back;
    ASSERT_TRUE(DecodeProbe(bytes.data(), 25, back));
    EXPECT_EQ(back.Kind, 1);
    EXPECT_EQ(back.SessionId, p.SessionId);
    EXPECT_EQ(back.Address, p.Address);
    // The short form without the trailing zeros is taken too; other sizes are not.
    ASSERT_TRUE(DecodeProbe(bytes.data(), 23, back));
    EXPECT_EQ(back.Address, p.Address);
    // Only 23 and 25 bytes decode; an empty buffer and lengths one off either form are refused.
    for (size_t len : {0u, 22u, 24u, 26u}) EXPECT_FALSE(DecodeProbe(bytes.data(), len, back));
}

// One side of a call: a relay socket and an explorer on it.
struct Side {
    // Port 0 lets the system choose the port; self reads it back after Open, so it is only
    // meaningful when ok is true. Every Side uses Session(1), so two sides accept each other's
    // probes.
    explicit Side(const std::string& ip) : socket(), explorer(log.Method()) {
        socket.SetBindLocal(true);
        socket.SetLocalAddress(ip);
        socket.SetLocalPort(0);
        ok = socket.Open();
        self = Addr(ip, socket.LocalPort());
        record.SessionId = Session(1);
        record.LocalCandidates.Count = 1;
        record.LocalCandidates.Items[0] = self;
        record.LocalCandidates.External = self;
    }
    // The tests fill in the peer candidates and probe interval before arming.
    void Arm() { explorer.Arm(record, &socket); }
    LogSink log;
    TUDP2 socket;
    TRTPExplorer explorer;
    TCallRecord record;
    TMediaAddress self;
    bool ok = false;
};

// Side a probes actively while b waits passively. Each must end up with its own socket as the
// local media address and the other's as the remote one.
TEST(RTPExplorer, ActiveAndPassiveSidesFindTheDirectPath) {
    Side a(Lb(21)), b(Lb(22));
    ASSERT_TRUE(a.ok && b.ok);
    a.record.PeerCandidates = b.record.LocalCandidates;
    b.record.PeerCandidates = a.record.LocalCandidates;
    a.Arm();
    b.Arm();

    bool bFound = false;
    // Explore blocks, so the passive side runs on its own thread while the active side runs on the
    // test thread.
    std::thread passive([&] { bFound = b.explorer.Explore(b.record, false, 20000); });
    EXPECT_TRUE(a.explorer.Explore(a.record, true, 20000));
    passive.join();
    EXPECT_TRUE(bFound);

    EXPECT_EQ(a.record.RTPpathState, RTP_PATH_DIRECT);
    EXPECT_EQ(a.record.LocalMediaAddress, a.self);  // where b saw a
    EXPECT_EQ(a.record.RemoteMediaAddress, b.self);
    EXPECT_EQ(b.record.RTPpathState, RTP_PATH_DIRECT);
    EXPECT_EQ(b.record.LocalMediaAddress, b.self);  // where a sent its probe
    EXPECT_EQ(b.record.RemoteMediaAddress, a.self);
    EXPECT_TRUE(a.log.Has("3|Explor Address Succ, Local " + a.self.ToString() + ", Remote " +
                          b.self.ToString()));
    a.explorer.Disarm();
    b.explorer.Disarm();
}

// The probe reaches b before Explore is called. The answer must still go out at once and carry the
// address b saw it from, and Explore must then report that result.
TEST(RTPExplorer, ProbeBeforeExploreIsAnsweredAndReportedWithoutWaiting) {
    Side b(Lb(23));
    ASSERT_TRUE(b.ok);
    UdpPeer peer(Lb(24));
    b.record.PeerCandidates.External = Addr(Lb(24), peer.Port());
    b.Arm();

    TProbe probe;
    probe.SessionId = b.record.SessionId;
    probe.Address = b.self;
    auto bytes = EncodeProbe(probe);
    peer.SendTo(Lb(23), b.self.Port, {bytes.begin(), bytes.end()});
    UdpPeer::Datagram answer;
    ASSERT_TRUE(peer.Receive(answer, 10000));
    TProbe decoded;
    ASSERT_TRUE(DecodeProbe(answer.data.data(), answer.data.size(), decoded));
    EXPECT_EQ(decoded.Kind, PROBE_KIND_ANSWER);
    // The answer's address is the peer's socket, as b received it, not the address written in the
    // probe.
    EXPECT_EQ(decoded.Address, Addr(Lb(24), peer.Port()));
    EXPECT_EQ(answer.data.size(), 25u);

    // A wait far beyond the test's time limit: only an immediate report passes.
    EXPECT_TRUE(b.explorer.Explore(b.record, false, 600000));
    EXPECT_EQ(b.record.RemoteMediaAddress, Addr(Lb(24), peer.Port()));
    EXPECT_EQ(b.record.LocalMediaAddress, b.self);

    // Further probes are still answered.
    peer.SendTo(Lb(23), b.self.Port, {bytes.begin(), bytes.end()});
    ASSERT_TRUE(peer.Receive(answer, 10000));
    b.explorer.Disarm();
}

// With a 2000 interval, the first target gets two probes before the responder answers the second.
// After the answer, no third probe goes out and the external target is never tried.
TEST(RTPExplorer, ProberStopsAtTheFirstTargetThatAnswers) {
    Side a(Lb(25));
    ASSERT_TRUE(a.ok);
    UdpPeer first(Lb(26)), second(Lb(27));
    a.record.PeerCandidates.Count = 1;
    a.record.PeerCandidates.Items[0] = Addr(Lb(26), first.Port());
    a.record.PeerCandidates.External = Addr(Lb(27), second.Port());
    a.explorer.SetProbeInterval(2000);
    a.Arm();

    std::thread responder([&] {
        UdpPeer::Datagram d;
        // Ignores the first probe, answers the second.
        if (!first.Receive(d, 20000) || !first.Receive(d, 20000)) return;
        TProbe p;
        DecodeProbe(d.data.data(), d.data.size(), p);
        p.Kind = PROBE_KIND_ANSWER;
        p.Address = Addr("10.9.8.7", 4321);  // where "the peer" saw the prober
        auto bytes = EncodeProbe(p);
        first.SendTo(d.host, d.port, {bytes.begin(), bytes.end()});
    });
    EXPECT_TRUE(a.explorer.Explore(a.record, true, 20000));
    responder.join();
    // The local media address comes from the address inside the answer, and the remote one from
    // where the answer was sent.
    EXPECT_EQ(a.record.LocalMediaAddress, Addr("10.9.8.7", 4321));
    EXPECT_EQ(a.record.RemoteMediaAddress, Addr(Lb(26), first.Port()));
    UdpPeer::Datagram extra;
    EXPECT_FALSE(first.Receive(extra, 200)) << "no third probe";
    EXPECT_FALSE(second.Receive(extra, 200)) << "the next target is never probed";
    a.explorer.Disarm();
}

// The first peer candidate equals a's own socket and the peer's external equals a's own external,
// so neither is probed. With a probe interval of 5 and a limit of 50, nothing answers, and the
// record falls back to the external addresses with a relayed path state.
TEST(RTPExplorer, OwnCandidatesAreNeverProbedAndNoAnswerFallsBackToExternals) {
    Side a(Lb(28));
    ASSERT_TRUE(a.ok);
    UdpPeer other(Lb(29));
    a.record.LocalCandidates.External = Addr("198.51.100.1", 7000);
    a.record.PeerCandidates.Count = 2;
    a.record.PeerCandidates.Items[0] = a.self;  // equals an own candidate
    a.record.PeerCandidates.Items[1] = Addr(Lb(29), other.Port());
    a.record.PeerCandidates.External = Addr("198.51.100.1", 7000);  // equals own external
    a.explorer.SetProbeInterval(5);
    a.Arm();

    EXPECT_FALSE(a.explorer.Explore(a.record, true, 50));
    EXPECT_EQ(a.record.RTPpathState, RTP_PATH_RELAYED);
    EXPECT_EQ(a.record.LocalMediaAddress, Addr("198.51.100.1", 7000));
    EXPECT_EQ(a.record.RemoteMediaAddress, Addr("198.51.100.1", 7000));
    EXPECT_TRUE(a.log.Has("3|Explor Address Fail."));
    auto lines = a.log.Lines();
    EXPECT_THAT(lines, Not(Contains("4|Send explor data to " + a.self.ToString())));
    EXPECT_THAT(lines, Not(Contains("4|Send explor data to 198.51.100.1:7000")));
    EXPECT_THAT(lines,
                Contains("4|Send explor data to " + Lb(29) + ":" + std::to_string(other.Port())));
    // Our own relay socket never saw a probe from itself.
    EXPECT_THAT(lines, Not(Contains(::testing::StartsWith("4|Receive explor data From"))));
    a.explorer.Disarm();
}

// A probe with session id Session(99) does not match b's Session(1). It is logged as a session
// error, gets no answer and does not end the wait.
TEST(RTPExplorer, ProbeOfAnotherCallIsLoggedAndIgnored) {
    Side b(Lb(30));
    ASSERT_TRUE(b.ok);
    UdpPeer peer(Lb(31));
    b.record.PeerCandidates.External = Addr(Lb(31), peer.Port());
    b.Arm();

    std::thread sender([&] {
        TProbe probe;
        probe.SessionId = Session(99);
        probe.Address = b.self;
        auto bytes = EncodeProbe(probe);
        peer.SendTo(Lb(30), b.self.Port, {bytes.begin(), bytes.end()});
    });
    sender.join();
    // The explorer keeps waiting after the foreign probe and reports no path.
    EXPECT_FALSE(b.explorer.Explore(b.record, false, 300));
    EXPECT_TRUE(b.log.Has("3|Receive explor data, SessionId Error"));
    UdpPeer::Datagram d;
    EXPECT_FALSE(peer.Receive(d, 100)) << "a foreign probe is not answered";
    b.explorer.Disarm();
}

// ThreadIds is taken before the thread starts, so NewThread can single out the explore thread.
// Disarm is called only once that thread sleeps, so it interrupts a wait that is really under way.
TEST(RTPExplorer, DisarmEndsAWaitingExplore) {
    Side b(Lb(32));
    ASSERT_TRUE(b.ok);
    b.Arm();
    const auto before = ThreadIds();
    bool found = true;
    std::thread explore([&] { found = b.explorer.Explore(b.record, false, 600000); });
    // Disarmed once the explore waits.
    const std::string tid = NewThread(before);
    EXPECT_FALSE(tid.empty());
    EXPECT_TRUE(WaitFor([&] { return Asleep(tid); }));
    b.explorer.Disarm();
    explore.join();
    EXPECT_FALSE(found);
    // After Disarm the explorer is back in its idle state.
    EXPECT_EQ(b.explorer.State(), TRTPExplorer::STATE_IDLE);
}

}  // namespace
}  // namespace morvandel::test
