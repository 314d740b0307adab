// The media control on a line whose signalling runs through the TURN relay: the local
// service's relay carries the call when no direct path exists.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "RTPCtrlFixture.h"
#include "RouteTestSupport.h"
#include "relay/RelayServer.h"
#include "turnclient/TurnClient.h"

namespace morvandel::test {
namespace {

// Media through our relay server when no direct path exists: the line takes
// the relay's address for the call, opens an RTP and an RTCP channel to the
// peer and carries the engine's media wrapped both ways.
TEST_F(RTPCtrlTest, WithoutADirectPathMediaGoesThroughTheRelay) {
    ASSERT_EQ(turn::InitDLL(), turn::kOk);
    relay::RelayServer server;
    ASSERT_TRUE(server.Start(Lb(63), 0, {{"ruser", "rpass"}}));
    const uint16_t relayPort = server.MediaPort();

    auto ctrl = Make(Lb(64), Relayed(Lb(63), relayPort, "ruser"));

    // The far party: its RTP and RTCP sockets on a port pair.
    std::unique_ptr<UdpPeer> peer, peerRtcp;
    for (uint16_t p = 33000; p < 34000 && !peerRtcp; p += 2) {
        peer = std::make_unique<UdpPeer>(Lb(65), p);
        auto rtcp = std::make_unique<UdpPeer>(Lb(65), uint16_t(p + 1));
        if (peer->Ok() && rtcp->Ok()) peerRtcp = std::move(rtcp);
    }
    ASSERT_TRUE(peerRtcp);

    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        Prepare(*ctrl, *peer);
        record.RTPpathState = RTP_PATH_NONE;
        // Neither side asked for probing: no direct path, so the relay is taken.
        ctrl->ExplorePath(record, 50);
        EXPECT_TRUE(log.Has("3|GetOneTimeCredentials SUCC"));
        EXPECT_EQ(record.RTPpathState, RTP_PATH_RELAYED);
        EXPECT_EQ(record.LocalMediaAddress, Addr(Lb(63), relayPort));
        EXPECT_EQ(record.RemoteMediaAddress, Addr(Lb(63), relayPort));
        ASSERT_TRUE(ctrl->RelayInUse());

        // The Setup2 answer names the peer's address; the channels are bound to it.
        record.RemoteMediaAddress = Addr(peer->Address(), peer->Port());
        UdpPeer engine(Lb(64), ctrl->EnginePort()),
            engineRtcp(Lb(64), uint16_t(ctrl->EnginePort() + 1));
        ASSERT_TRUE(engine.Ok() && engineRtcp.Ok());
        const uint16_t local = ctrl->RelayPort();
        ctrl->StartReceive(record);
        EXPECT_TRUE(log.Has("3|Open RTP Channel " + Lb(65) + ":" + std::to_string(peer->Port())));
        EXPECT_TRUE(
            log.Has("3|Open RTCP Channel " + Lb(65) + ":" + std::to_string(peer->Port() + 1)));
        // StartReceive waits for the first channel only; media can go once both are bound.
        ASSERT_TRUE(ombrix::testsupport::WaitFor(
            [&] { return log.Count("3|Turn Channel opened.") == 2 * (call + 1); }));
        EXPECT_EQ(ctrl->DestinationText(), Lb(63) + ":" + std::to_string(relayPort));
        ctrl->StartTalk(record);

        UdpPeer::Datagram d;
        engine.SendTo(ip_, local, Bytes("hello"));
        ASSERT_TRUE(peer->Receive(d, 10000));
        EXPECT_EQ(d.data, Bytes("hello"));
        EXPECT_EQ(d.host, Lb(63)) << "sent on from the relay's address";
        const uint16_t relayed = d.port;
        peer->SendTo(Lb(63), relayed, Bytes("hi"));
        ASSERT_TRUE(engine.Receive(d, 10000));
        EXPECT_EQ(d.data, Bytes("hi")) << "unwrapped for the engine";

        engineRtcp.SendTo(ip_, uint16_t(local + 1), Bytes("report"));
        ASSERT_TRUE(peerRtcp->Receive(d, 10000));
        EXPECT_EQ(d.data, Bytes("report"));
        peerRtcp->SendTo(Lb(63), d.port, Bytes("back"));
        ASSERT_TRUE(engineRtcp.Receive(d, 10000));
        EXPECT_EQ(d.data, Bytes("back"));

        // The allocations are given back, so the next call from the same ports allocates anew.
        ctrl->StopMedia();
        EXPECT_TRUE(log.Has("3|Close RTP Channel."));
        EXPECT_TRUE(log.Has("3|Close RTCP Channel."));
        EXPECT_FALSE(ctrl->RelayInUse());
    }
    ctrl.reset();
    server.Stop();
    turn::UnInitDLL();
}

TEST_F(RTPCtrlTest, RelayRefusingTheLineLeavesTheDirectFallback) {
    // Without a relay user the relay library refuses; a direct call model falls back.
    ASSERT_EQ(turn::InitDLL(), turn::kOk);
    auto ctrl = Make(Lb(66), Relayed(Lb(66), 9, ""));
    UdpPeer peer(Lb(67));
    Prepare(*ctrl, peer);
    record.CallModel = 3;
    record.PeerCandidates.External = Addr(Lb(67), peer.Port());
    ctrl->ExplorePath(record, 50);
    EXPECT_TRUE(log.Has("1|GetOneTimeCredentials FAIL, ERROR ID 2"));
    EXPECT_FALSE(ctrl->RelayInUse());
    EXPECT_EQ(record.RTPpathState, RTP_PATH_DIRECT);
    EXPECT_EQ(record.RemoteMediaAddress, Addr(Lb(67), peer.Port()));
    turn::UnInitDLL();
}

}  // namespace
}  // namespace morvandel::test
