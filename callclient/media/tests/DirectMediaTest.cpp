// A line's media control with the real voice engine on a direct call: the engine's
// packets leave from the advertised relay port straight to the peer, the peer's reach the
// engine without a second datagram, and the ring-time hold-back stays as it is.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>

#include "FakeEngine.h"
#include "UdpPeer.h"
#include "media/RTPCtrls.h"
#include "testsupport/FreePort.h"
#include "testsupport/WaitFor.h"
#include "voiceengine/GIPSShell.h"

namespace morvandel::test {
namespace {

using ombrix::testsupport::WaitFor;

const uint16_t kFirstPort = ombrix::testsupport::FreeEvenUdpPort();

// The linked engine, with its in-process media calls counted.
std::atomic<int> g_handed{0};    // send sockets handed over
std::atomic<int> g_taken{0};     // send sockets taken back
std::atomic<int> g_received{0};  // datagrams handed in
// Hand-overs from this one on (counting from 1; 0: none) are refused: the engine gives its
// duplicate back and sends to the relay socket.
std::atomic<int> g_refuseFrom{0};

const TGIPSApi& CountingApi() {
    static const TGIPSApi api = [] {
        TGIPSApi a = EngineFunctions();
        a.SetSendSocket = [](int ch, int fd, const char* ip, int port) {
            const int count = ++(fd >= 0 ? g_handed : g_taken);
            if (fd >= 0 && g_refuseFrom > 0 && count >= g_refuseFrom) {
                EngineFunctions().SetSendSocket(ch, -1, nullptr, 0);
                return -1;
            }
            return EngineFunctions().SetSendSocket(ch, fd, ip, port);
        };
        a.ReceivedRTPPacket = [](int ch, const void* data, int n, const char* ip, int port) {
            // Counted once the engine has it: a test that saw the count may ask the engine.
            const int r = EngineFunctions().ReceivedRTPPacket(ch, data, n, ip, port);
            ++g_received;
            return r;
        };
        return a;
    }();
    return api;
}

// A touch-tone event (RFC 4733) as the peer sends it; each sequence number a new event.
std::vector<uint8_t> ToneEvent(uint8_t event, uint16_t sequence) {
    return {0x80,
            106,
            uint8_t(sequence >> 8),
            uint8_t(sequence),
            0,
            uint8_t(sequence),
            0x10,
            0,
            0x0B,
            0xAD,
            0xF0,
            0x0D,
            event,
            0x8A,
            0x03,
            0x20};
}

struct Received {
    int count = 0;
    std::set<uint16_t> ports;  // where they came from
    std::set<int> payloadTypes;
};

// What reaches the peer within ms.
Received Collect(UdpPeer& peer, int ms) {
    Received r;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    UdpPeer::Datagram d;
    while (std::chrono::steady_clock::now() < end) {
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 end - std::chrono::steady_clock::now())
                                 .count());
        if (!peer.Receive(d, std::max(left, 1))) continue;
        if (d.data.size() < 12) continue;
        ++r.count;
        r.ports.insert(d.port);
        r.payloadTypes.insert(d.data[1] & 0x7F);
    }
    return r;
}

class DirectMediaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::setenv("OMBRIX_SOUND", "null", 1); }

    void SetUp() override {
        g_handed = g_taken = g_received = 0;
        g_refuseFrom = 0;
    }

    std::unique_ptr<TRTPCtrl> Make(const std::string& ip) {
        ip_ = ip;
        RTPCtrlParams params;
        params.Log = log.Method();
        TRTPCtrlOptions options;
        options.Api = &CountingApi();
        options.FirstPort = kFirstPort;
        options.BindAddress = ip;
        options.QueryWaitMs = 20;
        options.QueryTries = 1;
        auto ctrl = std::make_unique<TRTPCtrl>(params, options);
        ctrl->SetEngineSwitch(0, 0);  // silence is sent too
        return ctrl;
    }

    static TMediaAddress AddressOf(const UdpPeer& peer) {
        TMediaAddress a;
        a.SetIpText(peer.Address());
        a.Port = peer.Port();
        return a;
    }

    void Prepare(TRTPCtrl& ctrl, const UdpPeer& peer) {
        record.Codec = {17, 20, 0, 0};
        ctrl.PrepareAddresses(record, ip_, 9);
        record.RemoteMediaAddress = AddressOf(peer);
        record.RTPpathState = RTP_PATH_DIRECT;
    }

    // The caller's line rings, the peer's media comes from `peer`, and the answer names
    // another address, `named`.
    void RingThenAnswerNaming(TRTPCtrl& ctrl, UdpPeer& peer, const UdpPeer& named) {
        Prepare(ctrl, peer);
        ctrl.StartReceive(record);
        peer.SendTo(ip_, ctrl.RelayPort(), ToneEvent(1, 1));
        ASSERT_TRUE(WaitFor([&] { return g_received == 1; }));
        record.RemoteMediaAddress = AddressOf(named);
        ctrl.StartTalk(record);
    }

    // Waits (bounded) for touch tones the engine has taken from the peer.
    static std::vector<int> HeardTones(TRTPCtrl& ctrl) {
        std::vector<int> heard;
        WaitFor([&] {
            for (int t : Tones(ctrl)) heard.push_back(t);
            return !heard.empty();
        });
        return heard;
    }
    // Touch tones the engine has taken from the peer.
    static std::vector<int> Tones(TRTPCtrl& ctrl) {
        std::vector<int> tones;
        for (int e; (e = GS_GIPSVE_GetReceivedDTMF(ctrl.Engine().Channel())) >= 0;)
            tones.push_back(e);
        return tones;
    }

    LogSink log;
    TCallRecord record;
    std::string ip_;
};

TEST_F(DirectMediaTest, CallerSendsNothingWhileTheCalleeRingsThenStraightFromTheRelayPort) {
    auto ctrl = Make(Lb(60));
    UdpPeer peer(Lb(60));
    Prepare(*ctrl, peer);
    const uint16_t relay = ctrl->RelayPort();

    ctrl->StartReceive(record);
    EXPECT_EQ(Collect(peer, 400).count, 0) << "the microphone is held back while the callee rings";
    EXPECT_EQ(g_handed, 0);
    // The callee's ring-back reaches the engine, handed over in the process.
    peer.SendTo(ip_, relay, ToneEvent(5, 1));
    ASSERT_TRUE(WaitFor([&] { return g_received == 1; }));
    EXPECT_EQ(HeardTones(*ctrl), std::vector<int>{5});

    ctrl->StartTalk(record);
    EXPECT_EQ(g_handed, 1);
    const Received r = Collect(peer, 400);
    EXPECT_GE(r.count, 6);
    EXPECT_EQ(r.ports, std::set<uint16_t>{relay}) << "the peer sees the advertised port only";
    EXPECT_EQ(r.payloadTypes, std::set<int>{102});
    EXPECT_TRUE(WaitFor([&] { return log.Has("2|Local RTP Tx succ."); }));
    EXPECT_FALSE(log.Has("1|NO Local RTP Tx data..."));
    peer.SendTo(ip_, relay, ToneEvent(9, 2));
    ASSERT_TRUE(WaitFor([&] { return g_received == 2; }));
    EXPECT_EQ(HeardTones(*ctrl), std::vector<int>{9});

    // Another codec restarts the engine, which gets the socket again.
    TCodecEntry g729 = record.Codec;
    g729.CodecStyle = 3;
    ctrl->ChangeMode(g729);
    EXPECT_EQ(g_handed, 2);
    Collect(peer, 100);  // what was under way
    const Received after = Collect(peer, 400);
    EXPECT_GE(after.count, 3);
    EXPECT_EQ(after.ports, std::set<uint16_t>{relay});
    EXPECT_EQ(after.payloadTypes, std::set<int>{18});

    ctrl->StopMedia();
    EXPECT_EQ(g_taken, 2);
    Collect(peer, 50);
    EXPECT_EQ(Collect(peer, 200).count, 0);
    // The engine let go of its copy: the port is free for the next call.
    UdpPeer again(ip_, relay);
    EXPECT_TRUE(again.Ok());
}

TEST_F(DirectMediaTest, CalleeSendsItsRingbackDirectlyButTakesNothingInUntilItAnswers) {
    auto ctrl = Make(Lb(61));
    UdpPeer peer(Lb(61));
    Prepare(*ctrl, peer);
    const uint16_t relay = ctrl->RelayPort();

    ctrl->StartSend(record);
    EXPECT_EQ(g_handed, 1);
    const Received ring = Collect(peer, 400);
    EXPECT_GE(ring.count, 6);
    EXPECT_EQ(ring.ports, std::set<uint16_t>{relay});
    peer.SendTo(ip_, relay, ToneEvent(3, 1));
    ASSERT_TRUE(WaitFor([&] { return ctrl->InboundHandled() == 1; }));
    EXPECT_EQ(g_received, 0) << "the caller is not heard before the answer";
    EXPECT_TRUE(Tones(*ctrl).empty());

    ctrl->StartTalk(record);
    EXPECT_EQ(g_handed, 1) << "the route stays as it was";
    peer.SendTo(ip_, relay, ToneEvent(4, 2));
    ASSERT_TRUE(WaitFor([&] { return g_received == 1; }));
    EXPECT_EQ(HeardTones(*ctrl), std::vector<int>{4});
    EXPECT_GE(Collect(peer, 300).count, 4);
    EXPECT_TRUE(WaitFor([&] { return log.Has("2|Local RTP Tx succ."); }));
    ctrl->StopMedia();
}

TEST_F(DirectMediaTest, TheEngineFollowsTheSourceSeenFromThePeer) {
    auto ctrl = Make(Lb(62));
    UdpPeer peer(Lb(62)), named(Lb(63));
    RingThenAnswerNaming(*ctrl, peer, named);
    if (HasFatalFailure()) return;
    const std::string to = peer.Address() + ":" + std::to_string(peer.Port());
    ASSERT_TRUE(WaitFor([&] { return ctrl->DestinationText() == to && g_handed == 2; }));
    Collect(peer, 100);
    EXPECT_GE(Collect(peer, 300).count, 4);
    Collect(named, 100);
    EXPECT_EQ(Collect(named, 200).count, 0);
    ctrl->StopMedia();
}

// At the answer the relay holds the caller's old coder back until the fresh coder's first
// packet, which on a direct call goes straight to the peer. When the engine later sends
// through the relay again (a hand-over refused as the destination moves), nothing is held.
TEST_F(DirectMediaTest, AnAnsweredCallersMediaThroughTheRelayAgainIsNotHeldBack) {
    auto ctrl = Make(Lb(66));
    UdpPeer peer(Lb(66)), named(Lb(67));
    g_refuseFrom = 2;  // the answer's hand-over goes through, the move's is refused
    RingThenAnswerNaming(*ctrl, peer, named);
    if (HasFatalFailure()) return;
    ASSERT_GE(g_handed, 1) << "the answer hands the socket over";
    const std::string to = peer.Address() + ":" + std::to_string(peer.Port());
    ASSERT_TRUE(WaitFor([&] { return ctrl->DestinationText() == to && g_handed == 2; }));

    auto sequence = [](const UdpPeer::Datagram& d) { return uint16_t(d.data[2] << 8 | d.data[3]); };
    UdpPeer::Datagram d;
    int last = -1;
    while (named.Receive(d, 100))
        if (d.data.size() >= 12) last = sequence(d);
    ASSERT_GE(last, 0) << "the engine sent to the named address first";
    ASSERT_TRUE(peer.Receive(d, 10000));
    EXPECT_EQ(d.port, ctrl->RelayPort());
    EXPECT_LE(uint16_t(sequence(d) - last), 2) << "the relay held packets back";
    ctrl->StopMedia();
}

}  // namespace
}  // namespace morvandel::test
