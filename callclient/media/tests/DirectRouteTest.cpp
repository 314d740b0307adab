// The direct route on its own, over loopback sockets: the relay sockets send straight to the
// peer, and an engine handed the RTP socket sends from the advertised port itself.
#include <gtest/gtest.h>

#include <cstdlib>

#include "FakeEngine.h"
#include "RouteTestSupport.h"
#include "media/DirectRoute.h"
#include "media/LineEngine.h"

namespace morvandel::test {
namespace {

using ombrix::testsupport::WaitFor;

class DirectRouteTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::setenv("OMBRIX_SOUND", "null", 1); }
    void SetUp() override { ResetFake(); }

    LogSink log;
};

TEST_F(DirectRouteTest, SendsStraightToThePeerAndTakesItsMediaAsItComes) {
    RelaySockets line(Lb(80));
    PeerPair peer(Lb(81));
    ASSERT_TRUE(peer.rtcp);
    TLineEngine engine(log.Method(), log.Method(), FakeApi());
    TDirectRoute route(engine.Engine(), line.rtp, line.rtcp);
    const RouteReads reads(line, route);
    TCallRecord record;
    record.RemoteMediaAddress = peer.Address();
    const TMediaEndpoint dest = route.Open(record);
    EXPECT_EQ(dest, peer.Endpoint());
    EXPECT_TRUE(dest.numeric);

    UdpPeer::Datagram d;
    route.ToPeer(msRtp, Bytes("voice").data(), 5, dest);
    ASSERT_TRUE(peer.rtp->Receive(d, 10000));
    EXPECT_EQ(d.data, Bytes("voice"));
    EXPECT_EQ(d.port, line.rtp.LocalPort());
    route.ToPeer(msRtcp, Bytes("report").data(), 6, dest);
    ASSERT_TRUE(peer.rtcp->Receive(d, 10000));
    EXPECT_EQ(d.data, Bytes("report"));
    EXPECT_EQ(d.port, line.rtcp.LocalPort());

    // The peer's datagrams carry no framing: the line takes them whole.
    std::vector<uint8_t> got;
    peer.rtp->SendTo(Lb(80), line.rtp.LocalPort(), Bytes("hi"));
    ASSERT_TRUE(line.WaitNext(msRtp, got));
    EXPECT_EQ(got, Bytes("hi"));
    peer.rtcp->SendTo(Lb(80), line.rtcp.LocalPort(), Bytes("back"));
    ASSERT_TRUE(line.WaitNext(msRtcp, got));
    EXPECT_EQ(got, Bytes("back"));

    // RTCP is the peer's from its RTP port + 1 only.
    struct Case {
        std::string host;
        uint16_t port;
        bool peers;
    };
    const uint16_t p = peer.rtp->Port();
    for (const Case& c : {Case{Lb(81), uint16_t(p + 1), true}, Case{Lb(81), p, false},
                          Case{Lb(82), uint16_t(p + 1), false}})
        EXPECT_EQ(route.FromPeerRtcp(c.host, c.port, dest), c.peers) << c.host << ":" << c.port;

    // An engine without the in-process path is never handed the socket.
    route.RouteEngine(true, dest);
    EXPECT_FALSE(route.EngineDirect());
    EXPECT_FALSE(route.EngineSent());
    route.Close();
}

// At the answer the old coder's unmarked packets are held until a marked one, or an engine
// that never marks has sent a few; anything but RTP ends the hold too.
TEST_F(DirectRouteTest, TheAnswersHoldBackEndsAtTheFreshCodersFirstPacket) {
    RelaySockets line(Lb(83));
    TLineEngine engine(log.Method(), log.Method(), FakeApi());
    TDirectRoute route(engine.Engine(), line.rtp, line.rtcp);
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> packets;
        std::vector<bool> held;
    };
    std::vector<std::vector<uint8_t>> unmarked;
    for (uint16_t seq = 0; seq < 10; ++seq) unmarked.push_back(RtpPacket(false, seq));
    const Case cases[] = {
        {"marked",
         {RtpPacket(false, 1), RtpPacket(true, 2), RtpPacket(false, 3)},
         {true, false, false}},
        {"never marked", unmarked, {true, true, true, true, true, true, true, true, false, false}},
        {"not RTP",
         {RtpPacket(false, 1), Bytes("short"), RtpPacket(false, 2)},
         {true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        route.HoldOldCoder(true);
        for (size_t i = 0; i < c.packets.size(); ++i)
            EXPECT_EQ(route.HoldsOldCoder(c.packets[i].data(), int(c.packets[i].size())), c.held[i])
                << i;
    }
    route.HoldOldCoder(false);
    const auto p = RtpPacket(false, 1);
    EXPECT_FALSE(route.HoldsOldCoder(p.data(), int(p.size())));
}

TEST_F(DirectRouteTest, TheEngineHandedTheSocketSendsFromTheAdvertisedPortUntilTakenBack) {
    const std::string ip = Lb(84);
    RelaySockets line(ip);
    PeerPair peer(ip);
    ASSERT_TRUE(peer.rtcp);
    TLineEngine engine(log.Method(), log.Method(), EngineFunctions());
    engine.SetEngineSwitch(0, 0);  // silence is sent too
    TDirectRoute route(engine.Engine(), line.rtp, line.rtcp);
    const RouteReads reads(line, route);
    engine.UseCodec({17, 20, 0, 0});
    engine.OpenRx(ombrix::testsupport::FreeEvenUdpPort(ip), ip);
    engine.OpenTx(ip, line.rtp.LocalPort());
    std::vector<uint8_t> got;
    ASSERT_TRUE(line.WaitNext(msRtp, got)) << "the engine sends to the relay socket";
    TCallRecord record;
    record.RemoteMediaAddress = peer.Address();
    const TMediaEndpoint dest = route.Open(record);

    route.RouteEngine(false, dest);
    EXPECT_FALSE(route.EngineDirect()) << "a ringing caller's microphone stays at the relay";
    route.HoldOldCoder(true);
    route.RouteEngine(true, dest);
    EXPECT_TRUE(route.EngineDirect());
    UdpPeer::Datagram d;
    ASSERT_TRUE(peer.rtp->Receive(d, 10000));
    EXPECT_EQ(d.port, line.rtp.LocalPort()) << "the peer sees the advertised port";
    ASSERT_GE(d.data.size(), 12u);
    EXPECT_EQ(d.data[1] & 0x7F, 102);
    EXPECT_TRUE(WaitFor([&] { return route.EngineSent(); }));

    // Taken back, the engine sends to the relay socket again, whose hold has ended: what it
    // sends there now is the current coder's.
    route.RouteThroughRelaySocket();
    EXPECT_FALSE(route.EngineDirect());
    const auto p = RtpPacket(false, 1);
    EXPECT_FALSE(route.HoldsOldCoder(p.data(), int(p.size())));
    while (line.Next(msRtp, got)) {
    }
    ASSERT_TRUE(line.WaitNext(msRtp, got));
    EXPECT_FALSE(route.EngineSent());

    // Closed, the route hands nothing until it opens again.
    route.Close();
    route.RouteEngine(true, dest);
    EXPECT_FALSE(route.EngineDirect());
    engine.Engine().StopSend();
    engine.Engine().StopReceive();
}

}  // namespace
}  // namespace morvandel::test
