// The relayed route on its own, against the local service's TURN relay over loopback
// sockets: the relay's address for both ends, and the media wrapped both ways.
#include <gtest/gtest.h>

#include "FakeEngine.h"
#include "RouteTestSupport.h"
#include "media/RelayedRoute.h"
#include "relay/RelayServer.h"
#include "turnclient/TurnClient.h"

namespace morvandel::test {
namespace {

class RelayedRouteTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(turn::InitDLL(), turn::kOk); }
    void TearDown() override { turn::UnInitDLL(); }

    LogSink log;
};

TEST_F(RelayedRouteTest, MediaGoesWrappedThroughTheRelayBothWays) {
    relay::RelayServer server;
    ASSERT_TRUE(server.Start(Lb(90), 0, {{"ruser", "rpass"}}));
    const uint16_t relayPort = server.MediaPort();
    RelaySockets line(Lb(91));
    PeerPair peer(Lb(92));
    ASSERT_TRUE(peer.rtcp);
    {
        TRelayedRoute route(Relayed(Lb(90), relayPort, "ruser"), log.Method(), line.rtp, line.rtcp);
        const RouteReads reads(line, route);
        TCallRecord record;
        ASSERT_TRUE(route.Take(record));
        EXPECT_TRUE(log.Has("3|GetOneTimeCredentials SUCC"));
        EXPECT_EQ(record.RTPpathState, RTP_PATH_RELAYED);
        EXPECT_EQ(record.LocalMediaAddress.IpText(), Lb(90));
        EXPECT_EQ(record.RemoteMediaAddress.IpText(), Lb(90));
        EXPECT_EQ(record.RemoteMediaAddress.Port, relayPort);

        // The answer names the peer: the channels are bound to it, the media goes to the relay.
        record.RemoteMediaAddress = peer.Address();
        const TMediaEndpoint dest = route.Open(record);
        EXPECT_EQ(dest, TMediaEndpoint(Lb(90), relayPort));
        EXPECT_TRUE(
            log.Has("3|Open RTP Channel " + Lb(92) + ":" + std::to_string(peer.rtp->Port())));
        EXPECT_TRUE(
            log.Has("3|Open RTCP Channel " + Lb(92) + ":" + std::to_string(peer.rtcp->Port())));
        // Open waits for the first channel only; media can go once both are bound.
        ASSERT_TRUE(
            ombrix::testsupport::WaitFor([&] { return log.Count("3|Turn Channel opened.") == 2; }));

        UdpPeer::Datagram d;
        std::vector<uint8_t> got;
        struct Case {
            TMediaStream stream;
            UdpPeer* far;
        };
        for (const Case& c : {Case{msRtp, peer.rtp.get()}, Case{msRtcp, peer.rtcp.get()}}) {
            SCOPED_TRACE(int(c.stream));
            route.ToPeer(c.stream, Bytes("hello").data(), 5, dest);
            ASSERT_TRUE(c.far->Receive(d, 10000));
            EXPECT_EQ(d.data, Bytes("hello"));
            EXPECT_EQ(d.host, Lb(90)) << "sent on from the relay's address";
            c.far->SendTo(Lb(90), d.port, Bytes("hi"));
            ASSERT_TRUE(line.WaitNext(c.stream, got));
            EXPECT_EQ(got, Bytes("hi")) << "unwrapped for the line";
        }
        EXPECT_TRUE(route.FromPeerRtcp(Lb(90), relayPort, dest));
        EXPECT_FALSE(route.FromPeerRtcp(Lb(92), uint16_t(peer.rtp->Port() + 1), dest));

        // The engine always sends to the relay socket, which holds the old coder back.
        route.RouteEngine(true, dest);
        EXPECT_FALSE(route.EngineSent());
        route.HoldOldCoder(true);
        for (const auto& [packet, held] :
             {std::pair{RtpPacket(false, 1), true}, std::pair{RtpPacket(true, 2), false},
              std::pair{RtpPacket(false, 3), false}})
            EXPECT_EQ(route.HoldsOldCoder(packet.data(), int(packet.size())), held);

        route.Close();
        EXPECT_TRUE(log.Has("3|Close RTP Channel."));
        EXPECT_TRUE(log.Has("3|Close RTCP Channel."));
    }
    server.Stop();
}

TEST_F(RelayedRouteTest, ARelayThatRefusesTheLineIsNotTaken) {
    // Without a relay user the relay library refuses.
    RelaySockets line(Lb(93));
    TRelayedRoute route(Relayed(Lb(93), 9, ""), log.Method(), line.rtp, line.rtcp);
    TCallRecord record;
    record.RTPpathState = RTP_PATH_DIRECT;
    EXPECT_FALSE(route.Take(record));
    EXPECT_TRUE(log.Has("1|GetOneTimeCredentials FAIL, ERROR ID 2"));
    EXPECT_EQ(record.RTPpathState, RTP_PATH_DIRECT);
}

}  // namespace
}  // namespace morvandel::test
