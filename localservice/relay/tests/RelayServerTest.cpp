/*
 * Tests a relay server end to end over loopback sockets. It covers a TCP path where a TURN client
 * handshake is followed by raw bytes piped to a peer, and a UDP media path that carries
 * ChannelData. It also covers even/odd port reservations with a timeout and a limit, and a relay
 * bound to every address that answers from the one each client used. The client library is driven
 * through registered callbacks: its outgoing bytes go to a socket via OnSend or OnMediaSend, its
 * open result arrives via OnEvent or OnMediaEvent, and every received chunk is handed back through
 * CheckTurnMessage. Each fixture test starts a fresh server and initializes the library in SetUp,
 * then stops both in TearDown.
 */
#include "relay/RelayServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "relay_media_client.h"
#include "testsupport/Loopback.h"
#include "turnclient/StunMessage.h"
#include "turnclient/TurnClient.h"

namespace {

using namespace relaytest;

// Callers treat a negative descriptor as a failed connection.
int Connect(uint16_t port) {
    return ombrix::testsupport::ConnectTcp("127.0.0.1", port);
}

// A peer that echoes every byte back, for one connection.
class EchoPeer {
public:
    // The listener picks the port, so it can be read right away. The thread then serves exactly
    // one connection, echoing until recv reports close or error.
    EchoPeer() {
        port = listener_.port;
        thread_ = std::thread([this] {
            // If no connection arrives before the timeout, the thread ends without echoing, and
            // later connections are never served.
            const int c = listener_.Accept(20000);
            if (c < 0) return;
            char b[512];
            ssize_t n;
            while ((n = ::recv(c, b, sizeof b, 0)) > 0) ::send(c, b, size_t(n), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    // The listening socket is shut down before the echo thread is joined.
    ~EchoPeer() {
        ::shutdown(listener_.fd, SHUT_RDWR);
        thread_.join();
    }

    uint16_t port = 0;

private:
    ombrix::testsupport::TcpListener listener_;
    std::thread thread_;
};

// openResult stays -1 until the library reports the open result, and Handshake loops while it is
// negative. It is atomic because the event callback writes it and the handshake loop reads it.
struct ClientSide {
    int fd = -1;
    std::atomic<int> openResult{-1};
};

// Every byte the library wants to send goes straight onto the TCP socket. MSG_NOSIGNAL turns a
// closed connection into a send error instead of SIGPIPE.
void OnSend(void* ctx, int32_t, const uint8_t* data, int32_t count, uint32_t) {
    ::send(static_cast<ClientSide*>(ctx)->fd, data, size_t(count), MSG_NOSIGNAL);
}
// Only the open-result event is recorded; every other event code is ignored.
void OnEvent(void* ctx, int32_t code, const uint8_t*, int32_t value, uint32_t) {
    if (code == turn::kEventOpenResult) static_cast<ClientSide*>(ctx)->openResult = value;
}

// Runs the client handshake over a real connection; returns the open result
// and leaves in `rest` whatever followed the relay framing.
int Handshake(ClientSide& c, const char* user, const char* pw, uint16_t peerPort,
              std::string& rest) {
    // Both callbacks receive &c as context, so the library's output and events reach this
    // connection.
    turn::UpdateEventProc(turn::kProcSendSignal, OnSend, &c);
    turn::UpdateEventProc(turn::kProcChannelEvent, OnEvent, &c);
    turn::Credentials cr;
    turn::GetOneTimeCredentials("127.0.0.1", 0, user, pw, cr, 1);
    uint32_t h = 0;
    turn::CreateChannel(h, turn::kStreamChannel);
    turn::OpenChannel(h, "127.0.0.1", peerPort, cr);
    uint8_t buf[4096];
    int fill = 0;
    // Bytes accumulate in buf until CheckTurnMessage accepts a complete message and reports in off
    // how much it consumed. Whatever follows is moved to the front, so with fill 120 and off 100,
    // 20 bytes remain and fill becomes 20. A non-OK result means more bytes are needed, so reading
    // continues and appends after the existing fill.
    while (c.openResult < 0) {
        pollfd p{c.fd, POLLIN, 0};
        // -2 (poll timeout or error) and -3 (closed or failed recv) cannot be confused with the
        // relay's codes 0, 401 or 403.
        if (::poll(&p, 1, 20000) != 1) return -2;
        ssize_t n = ::recv(c.fd, buf + fill, sizeof buf - size_t(fill), 0);
        if (n <= 0) return -3;
        fill += int(n);
        int off = 0;
        if (turn::CheckTurnMessage(h, buf, fill, off) != turn::kOk) continue;
        std::memmove(buf, buf + off, size_t(fill - off));
        fill -= off;
    }
    // Anything left after the open result is what the server sent past the relay framing.
    rest.assign(reinterpret_cast<char*>(buf), size_t(fill));
    return c.openResult;
}

class RelayServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, and Port() then reports the real one. A failed
    // ASSERT here aborts the test before its body runs.
    void SetUp() override {
        turn::InitDLL();
        ASSERT_TRUE(server.Start("127.0.0.1", 0, {{"relayuser", "relaypw"}}));
        ASSERT_NE(server.Port(), 0);
    }
    void TearDown() override {
        server.Stop();
        turn::UnInitDLL();
    }
    relay::RelayServer server;
};

// After a successful handshake the connection carries plain bytes, so the message sent without
// framing must return unchanged from the echo peer.
TEST_F(RelayServerTest, BoundChannelPipesBytesBothWays) {
    EchoPeer peer;
    ClientSide c;
    c.fd = Connect(server.Port());
    ASSERT_GE(c.fd, 0);
    std::string rest;
    ASSERT_EQ(Handshake(c, "relayuser", "relaypw", peer.port, rest), 0);
    EXPECT_TRUE(rest.empty());
    const std::string msg = "hello through the relay";
    ASSERT_EQ(::send(c.fd, msg.data(), msg.size(), 0), ssize_t(msg.size()));
    std::string got;
    char b[256];
    // TCP may split the echo, so reads continue until the whole message length has arrived.
    while (got.size() < msg.size()) {
        pollfd p{c.fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1);
        ssize_t n = ::recv(c.fd, b, sizeof b, 0);
        ASSERT_GT(n, 0);
        got.append(b, size_t(n));
    }
    EXPECT_EQ(got, msg);
    EXPECT_EQ(server.PipedSessions(), 1);
    ::close(c.fd);
}

// A wrong password and an unknown user both give 401. A peer with nothing listening gives 403 even
// with good credentials.
TEST_F(RelayServerTest, RefusesWrongPasswordAndUnreachablePeer) {
    struct Case {
        const char* user;
        const char* pw;
        bool peerUp;
        int expected;
    } cases[] = {
        {"relayuser", "wrong", true, 401},
        {"nobody", "relaypw", true, 401},
        {"relayuser", "relaypw", false, 403},
    };
    for (const auto& cs : cases) {
        uint16_t port = 0;
        std::unique_ptr<EchoPeer> peer;
        if (cs.peerUp) {
            peer = std::make_unique<EchoPeer>();
            port = peer->port;
        } else {
            // A port that was just free: nothing listens there.
            port = ombrix::testsupport::DeadTcpPort();
        }
        ClientSide c;
        c.fd = Connect(server.Port());
        ASSERT_GE(c.fd, 0);
        std::string rest;
        EXPECT_EQ(Handshake(c, cs.user, cs.pw, port, rest), cs.expected) << cs.user << cs.pw;
        ::close(c.fd);
        // After a refused handshake, the relay never connected to the echo peer. Connecting and
        // closing here lets its thread accept, see end of stream and exit, so the destructor's
        // join returns.
        if (peer) {
            // Let the echo peer's accept wait end.
            int k = Connect(port);
            if (k >= 0) ::close(k);
        }
    }
    // None of the refused attempts may count as a piped session.
    EXPECT_EQ(server.PipedSessions(), 0);
}

struct MediaSide {
    Udp* sock;
    uint16_t relayPort;
    std::atomic<int> openResult{-1};
};

// Each datagram the library produces goes from the client socket to the relay's media port.
void OnMediaSend(void* ctx, int32_t, const uint8_t* data, int32_t count, uint32_t) {
    auto* m = static_cast<MediaSide*>(ctx);
    m->sock->SendTo(m->relayPort, data, size_t(count));
}
void OnMediaEvent(void* ctx, int32_t code, const uint8_t*, int32_t value, uint32_t) {
    if (code == turn::kEventOpenResult) static_cast<MediaSide*>(ctx)->openResult = value;
}

TEST_F(RelayServerTest, MediaChannelRelaysDatagramsBothWays) {
    Udp client, peer;
    MediaSide side{&client, server.MediaPort(), {-1}};
    turn::UpdateEventProc(turn::kProcSendMedia, OnMediaSend, &side);
    turn::UpdateEventProc(turn::kProcMediaChannelEvent, OnMediaEvent, &side);
    turn::Credentials cr;
    // Unlike the TCP handshake, which passes port 0, this passes the media port.
    turn::GetOneTimeCredentials("127.0.0.1", server.MediaPort(), "relayuser", "relaypw", cr, 2);
    uint32_t h = 0;
    ASSERT_EQ(turn::CreateChannel(h, turn::kDatagramChannel), turn::kOk);
    ASSERT_EQ(turn::OpenChannel(h, "127.0.0.1", peer.port, cr), turn::kOk);
    // Each answer of the relay goes back through the client.
    while (side.openResult < 0) {
        // Each relay answer may make the library send another request through OnMediaSend, so
        // answers keep being fed back until the open event arrives. The check result is ignored
        // here, and an empty receive fails the test.
        uint16_t from = 0;
        auto d = client.Recv(from);
        ASSERT_FALSE(d.empty());
        int off = 0;
        turn::CheckTurnMessage(h, d.data(), int(d.size()), off);
    }
    ASSERT_EQ(side.openResult, 0);

    const uint8_t rtp[6] = {0x80, 0, 0, 1, 2, 3};
    // The peer must receive exactly these 6 bytes, with the ChannelData framing removed by the
    // relay.
    ASSERT_EQ(turn::SendChannelData(h, rtp, 6), turn::kOk);
    uint16_t relayedPort = 0;
    auto atPeer = peer.Recv(relayedPort);
    EXPECT_EQ(atPeer, std::vector<uint8_t>(rtp, rtp + 6));
    EXPECT_NE(relayedPort, server.MediaPort());  // sent from the relayed address

    const uint8_t back[3] = {9, 8, 7};
    // The reply goes to the relayed port, so the relay must wrap it in ChannelData for the client.
    peer.SendTo(relayedPort, back, 3);
    uint16_t from = 0;
    auto d = client.Recv(from);
    ASSERT_FALSE(d.empty());
    int off = 0;
    ASSERT_EQ(turn::CheckTurnMessage(h, d.data(), int(d.size()), off), turn::kOk);
    ASSERT_EQ(off, 4);  // ChannelData header, then the peer's datagram
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + off, d.end()), std::vector<uint8_t>(back, back + 3));
}

// Stop is called while a session is piping, and the client must then see end of stream or an error
// on its connection.
TEST_F(RelayServerTest, StopEndsOpenSessions) {
    EchoPeer peer;
    ClientSide c;
    c.fd = Connect(server.Port());
    std::string rest;
    ASSERT_EQ(Handshake(c, "relayuser", "relaypw", peer.port, rest), 0);
    server.Stop();  // joins the session thread while the pipe is open
    char b[8];
    EXPECT_LE(::recv(c.fd, b, sizeof b, 0), 0);
    ::close(c.fd);
}

// With port 0, the media UDP port has the same number as the TCP port. Restarting on the taken TCP
// port also shows that Stop released it.
TEST_F(RelayServerTest, MediaPortIsTheTcpPortUnlessGiven) {
    EXPECT_EQ(server.MediaPort(), server.Port()) << "port 0: one number for both";
    // An explicit TCP port: its UDP twin is the media port.
    const uint16_t taken = server.Port();
    server.Stop();
    relay::RelayServer again;
    ASSERT_TRUE(again.Start("127.0.0.1", taken, {{"relayuser", "relaypw"}}));
    EXPECT_EQ(again.Port(), taken);
    EXPECT_EQ(again.MediaPort(), taken);
    // An explicit media port stays what was asked, and a busy one fails the start.
    auto busy = std::make_unique<Udp>();
    const uint16_t busyPort = busy->port;
    relay::RelayServer other;
    EXPECT_FALSE(other.Start("127.0.0.1", 0, {{"relayuser", "relaypw"}}, busyPort));
    busy.reset();
    ASSERT_TRUE(other.Start("127.0.0.1", 0, {{"relayuser", "relaypw"}}, busyPort));
    EXPECT_EQ(other.MediaPort(), busyPort);
    EXPECT_NE(other.Port(), busyPort);
}

// ReservePair returns two addresses with even ports. Each one also holds port+1 for RTCP, which
// makes 4 reserved sockets. Each client binds to the other side's address, and each bind takes up
// one reserved socket, so the count falls to 0. Then all four legs must carry datagrams both ways.
TEST_F(RelayServerTest, ReservedPairCarriesRtpAndRtcpBetweenTwoRelayedClients) {
    const auto pair = server.ReservePair();
    ASSERT_TRUE(pair);
    const auto [X, Y] = *pair;
    EXPECT_EQ(X.ip, kLoopback);
    EXPECT_EQ(X.port % 2, 0);
    EXPECT_EQ(Y.port % 2, 0);
    EXPECT_NE(X.port, Y.port);
    EXPECT_EQ(server.ReservedSockets(), 4u);

    // The caller was told "remote = Y", the callee "remote = X".
    TurnUdp aRtp(server.MediaPort()), aRtcp(server.MediaPort());
    TurnUdp bRtp(server.MediaPort()), bRtcp(server.MediaPort());
    for (TurnUdp* c : {&aRtp, &aRtcp, &bRtp, &bRtcp}) ASSERT_EQ(c->Allocate(), 0);
    ASSERT_EQ(aRtp.Bind(Y), 0);
    ASSERT_EQ(aRtcp.Bind({Y.ip, uint16_t(Y.port + 1)}), 0);
    ASSERT_EQ(bRtp.Bind(X), 0);
    ASSERT_EQ(bRtcp.Bind({X.ip, uint16_t(X.port + 1)}), 0);
    EXPECT_EQ(server.ReservedSockets(), 0u) << "each reserved socket is taken once";

    aRtp.Send("rtp a->b");
    EXPECT_EQ(bRtp.Receive(), "rtp a->b");
    bRtp.Send("rtp b->a");
    EXPECT_EQ(aRtp.Receive(), "rtp b->a");
    aRtcp.Send("rtcp a->b");
    EXPECT_EQ(bRtcp.Receive(), "rtcp a->b");
    bRtcp.Send("rtcp b->a");
    EXPECT_EQ(aRtcp.Receive(), "rtcp b->a");
}

TEST_F(RelayServerTest, ReservationForADirectPartyCarriesMediaBothWays) {
    DirectParty direct;
    ASSERT_TRUE(direct.rtcp);
    // The reservation is made for the direct party's RTP address and returns an even relay port R.
    // The relayed client binds toward the direct party, and R and R+1 must become the source the
    // direct party sees.
    const auto R = server.ReserveFor(direct.Rtp());
    ASSERT_TRUE(R);
    EXPECT_EQ(R->port % 2, 0);

    // The relayed party was told "remote = E", the direct one "remote = R".
    TurnUdp rtp(server.MediaPort()), rtcp(server.MediaPort());
    ASSERT_EQ(rtp.Allocate(), 0);
    ASSERT_EQ(rtcp.Allocate(), 0);
    ASSERT_EQ(rtp.Bind(direct.Rtp()), 0);
    ASSERT_EQ(rtcp.Bind({kLoopback, direct.rtcp->port}), 0);

    struct Leg {
        TurnUdp& relayed;
        Udp& plain;
        uint16_t reserved;
    };
    // Two legs are checked the same way: RTP with reserved port R, and RTCP with R+1. Each leg
    // needs a send to the plain socket, a check of its source port, and a reply to that port.
    for (Leg leg :
         {Leg{rtp, *direct.rtp, R->port}, Leg{rtcp, *direct.rtcp, uint16_t(R->port + 1)}}) {
        SCOPED_TRACE(leg.reserved);
        leg.relayed.Send("to the direct party");
        uint16_t from = 0;
        auto got = leg.plain.Recv(from);
        EXPECT_EQ(std::string(got.begin(), got.end()), "to the direct party");
        EXPECT_EQ(from, leg.reserved) << "sent from the address the direct party was told";
        const uint8_t back[] = {'b', 'a', 'c', 'k'};
        leg.plain.SendTo(leg.reserved, back, sizeof back);
        EXPECT_EQ(leg.relayed.Receive(), "back");
    }
}

TEST_F(RelayServerTest, UnclaimedReservationsAreClosedAfterTheTimeout) {
    // A 100 ms timeout lets the unclaimed pair expire quickly. WaitFor polls until the count
    // reaches 0, and then all four ports must be free again.
    server.SetReservationTimeout(std::chrono::milliseconds(100));
    const auto pair = server.ReservePair();
    ASSERT_TRUE(pair);
    ASSERT_TRUE(ombrix::testsupport::WaitFor([&] { return server.ReservedSockets() == 0; }));
    for (uint16_t port : {pair->first.port, uint16_t(pair->first.port + 1), pair->second.port,
                          uint16_t(pair->second.port + 1)})
        EXPECT_TRUE(UdpPortFree(port)) << port;

    // A late bind to an expired reservation keeps the allocation's own socket.
    TurnUdp late(server.MediaPort());
    ASSERT_EQ(late.Allocate(), 0);
    // The bind still succeeds after expiry, and the first address's port stays free, so the bind
    // did not reopen it.
    ASSERT_EQ(late.Bind(pair->second), 0);
    EXPECT_TRUE(UdpPortFree(pair->first.port));
}

TEST_F(RelayServerTest, ReservationsAreRefusedForBadPeersAndBeyondTheLimit) {
    // Ports 0 and 65535 are refused. The existing note puts this down to room for RTCP, and 65535
    // has no port+1.
    for (uint16_t port : {uint16_t(0), uint16_t(65535)})
        EXPECT_FALSE(server.ReserveFor({kLoopback, port})) << port;  // no room for RTCP

    size_t pairs = 0;
    while (server.ReservePair()) ASSERT_LT(++pairs, 1000u);
    EXPECT_EQ(server.ReservedSockets(), relay::RelayServer::kMaxReservedSockets);
    EXPECT_FALSE(server.ReserveFor({kLoopback, 5000}));
    // Once the waiting ones are closed, reservations work again.
    server.SetReservationTimeout(std::chrono::milliseconds(1));
    ASSERT_TRUE(ombrix::testsupport::WaitFor([&] { return server.ReservedSockets() == 0; }));
    server.SetReservationTimeout(std::chrono::seconds(60));
    EXPECT_TRUE(server.ReservePair());

    // A server that was never started refuses both kinds of reservation.
    relay::RelayServer stopped;
    EXPECT_FALSE(stopped.ReservePair()) << "not started";
    EXPECT_FALSE(stopped.ReserveFor({kLoopback, 5000}));
}

// An allocation that has adopted a reserved socket is ended in two ways. One is a Refresh with
// lifetime 0, after which binding fails with 437. The other is a second Allocate from the same
// client address. Either way the reserved port must become free, checked with WaitFor because the
// release is not immediate.
TEST_F(RelayServerTest, EndingAnAllocationFreesItsAdoptedSocket) {
    struct Case {
        const char* name;
        bool reallocate;  // else Refresh with lifetime 0
    };
    for (const Case& c : {Case{"refresh 0", false}, Case{"allocate again", true}}) {
        SCOPED_TRACE(c.name);
        DirectParty direct;
        const auto R = server.ReserveFor(direct.Rtp());
        ASSERT_TRUE(R);
        TurnUdp client(server.MediaPort());
        ASSERT_EQ(client.Allocate(), 0);
        ASSERT_EQ(client.Bind(direct.Rtp()), 0);
        // While the binding stands, port R is held by the allocation.
        EXPECT_FALSE(UdpPortFree(R->port)) << "taken by the allocation";
        if (c.reallocate) {
            // A client that died without releasing comes back on the same address.
            ASSERT_EQ(client.Allocate(), 0);
        } else {
            ASSERT_EQ(client.Refresh(0), 0);
            EXPECT_EQ(client.Bind(direct.Rtp()), 437) << "the allocation is gone";
        }
        EXPECT_TRUE(ombrix::testsupport::WaitFor([&] { return UdpPortFree(R->port); }));
        // Only the reallocated client still has an allocation, so only it binds again. Its data
        // must reach the direct party.
        if (c.reallocate) {
            // The new allocation works on its own.
            ASSERT_EQ(client.Bind(direct.Rtp()), 0);
            client.Send("again");
            uint16_t from = 0;
            auto got = direct.rtp->Recv(from);
            EXPECT_EQ(std::string(got.begin(), got.end()), "again");
        }
    }
}

}  // namespace

namespace relayaddresses {

// The result of inet_pton is ignored, so an unparsable string yields 0 from the zero-initialized
// address.
uint32_t HostOrder(const std::string& dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    return ntohl(a.s_addr);
}

// One authenticated request to relay:port from socket; the answer and where it came from.
std::optional<std::pair<turn::Message, std::string>> Ask(ombrix::testsupport::UdpSocket& socket,
                                                         const std::string& relay, uint16_t port,
                                                         turn::Message req) {
    // The class is forced to Request, a fresh transaction id is set, and the username is added
    // before encoding with the password.
    req.cls = turn::MsgClass::Request;
    req.txid = turn::NewTransactionId();
    req.AddString(turn::kAttrUsername, "relayuser");
    const auto bytes = turn::Encode(req, "relaypw");
    socket.SendTo(relay, port, bytes);
    // At most 10 datagrams are read. Those that fail to decode or carry another transaction id are
    // skipped, and a receive timeout ends the wait at once. The answer is returned with its source
    // host, so the test can check which address replied.
    for (int i = 0; i < 10; ++i) {
        auto d = socket.Receive(20000);
        if (!d) return std::nullopt;
        turn::Message m;
        if (turn::Decode(d->data.data(), d->data.size(), m) && m.txid == req.txid)
            return std::make_pair(m, d->host);
    }
    return std::nullopt;
}

}  // namespace relayaddresses

// A relay on every address of a machine answers each client, and relays its media, from
// the address that client sent to: a client drops what comes from another.
TEST(RelayMedia, AnswersFromTheAddressTheMediaCameTo) {
    using namespace relayaddresses;
    relay::RelayServer server;
    ASSERT_TRUE(server.Start("0.0.0.0", 0, {{"relayuser", "relaypw"}}));
    ombrix::testsupport::UdpSocket peer(ombrix::testsupport::PrivateLoopback(3));
    ASSERT_TRUE(peer.Ok());
    // Clients on the machine's default address send to two other addresses of the relay.
    for (int last : {2, 4}) {
        const std::string relayAddress = ombrix::testsupport::PrivateLoopback(last);
        SCOPED_TRACE(relayAddress);
        ombrix::testsupport::UdpSocket client("127.0.0.1");
        turn::Message alloc;
        alloc.method = turn::kAllocate;
        // The requested-transport value is 4 bytes: the protocol first, then three zero bytes.
        const uint8_t udp[4] = {turn::kTransportUdp, 0, 0, 0};
        alloc.AddBytes(turn::kAttrRequestedTransport, udp, 4);
        auto allocated = Ask(client, relayAddress, server.MediaPort(), alloc);
        ASSERT_TRUE(allocated);
        EXPECT_EQ(allocated->second, relayAddress);
        ASSERT_EQ(allocated->first.cls, turn::MsgClass::Success);
        auto relayed = allocated->first.GetXorAddress(turn::kAttrXorRelayedAddress);
        ASSERT_TRUE(relayed);
        // The relayed address must be the address the client sent to, converted to host order for
        // comparison.
        EXPECT_EQ(relayed->ip, HostOrder(relayAddress));

        turn::Message bind;
        bind.method = turn::kChannelBind;
        // The channel number occupies the upper 16 bits of the 32-bit value: 0x4000 << 16 gives
        // 0x40000000, with the lower half zero.
        bind.AddU32(turn::kAttrChannelNumber, uint32_t(0x4000) << 16);
        bind.AddXorAddress(turn::kAttrXorPeerAddress, {HostOrder(peer.Address()), peer.Port()});
        auto bound = Ask(client, relayAddress, server.MediaPort(), bind);
        ASSERT_TRUE(bound);
        EXPECT_EQ(bound->second, relayAddress);
        EXPECT_EQ(bound->first.cls, turn::MsgClass::Success);

        // Client to peer: the peer hears it from the relayed address.
        const std::string out = "to the peer";
        auto frame = turn::EncodeChannelData(0x4000, reinterpret_cast<const uint8_t*>(out.data()),
                                             out.size(), false);
        client.SendTo(relayAddress, server.MediaPort(), frame);
        auto atPeer = peer.Receive(20000);
        ASSERT_TRUE(atPeer);
        EXPECT_EQ(std::string(atPeer->data.begin(), atPeer->data.end()), out);
        // The peer must hear the data from the address the client used and from the relayed port.
        EXPECT_EQ(atPeer->host, relayAddress);
        EXPECT_EQ(atPeer->port, relayed->port);

        // Peer to client: the client hears it from the address it sent to.
        const std::string back = "to the client";
        peer.SendTo(atPeer->host, atPeer->port,
                    {reinterpret_cast<const uint8_t*>(back.data()), back.size()});
        auto atClient = client.Receive(20000);
        ASSERT_TRUE(atClient);
        EXPECT_EQ(atClient->host, relayAddress);
        // The first 4 bytes are the ChannelData header; only what follows is the peer's text.
        ASSERT_GE(atClient->data.size(), 4u);
        EXPECT_EQ(std::string(atClient->data.begin() + 4, atClient->data.end()), back);
    }
    server.Stop();
}
