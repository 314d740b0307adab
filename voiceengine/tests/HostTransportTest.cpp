// A channel whose host owns the network side: RTP leaves on the host's socket, received
// datagrams are handed in without a second hop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ChannelTestSupport.h"
#include "testsupport/FreePort.h"
#include "testsupport/Loopback.h"

namespace voiceengine {
namespace {

// A bound loopback UDP socket.
struct Sock : ombrix::testsupport::UdpSocket {
    // Ports of the senders of what waits, in order.
    std::vector<int> senders(int waitMs = 200) {
        std::vector<int> ports;
        Datagram d;
        while (Receive(d, waitMs)) {
            ports.push_back(d.port);
            waitMs = 50;
        }
        return ports;
    }
    const int fd = Fd();
    const int port = Port();
};

// RTP takes the port, RTCP the next one: both must be free.
int freePort() {
    return ombrix::testsupport::FreeEvenUdpPort();
}

using test::pcmuPacket;

// Captures `ms` of a steady tone.
void capture(Channel& ch, int ms) {
    std::vector<int16_t> frame(kAudioFrame, 1000);
    for (int i = 0; i < ms / 10; ++i) ch.onCaptured(frame, true);
}

TEST(HostTransport, RtpLeavesOnTheHostsSocketUntilTakenBackOrTheSendStops) {
    Sock relay, peer;
    auto host = std::make_unique<Sock>();
    const int hostPort = host->port;
    Channel ch(0);
    const int ownPort = freePort();
    ASSERT_EQ(ch.setRecPort(ownPort, 0, "127.0.0.1"), 0);
    ASSERT_EQ(ch.setSendPort(relay.port, 0), 0);
    ASSERT_EQ(ch.setSendIp("127.0.0.1"), 0);
    ASSERT_EQ(ch.startSend(), 0);

    ASSERT_EQ(ch.setSendSocket(host->fd, "127.0.0.1", peer.port), 0);
    capture(ch, 100);
    // The peer sees the host's port; nothing goes the old way.
    EXPECT_EQ(peer.senders(), std::vector<int>(5, hostPort));
    EXPECT_TRUE(relay.senders(50).empty());
    EXPECT_EQ(ch.sentPackets(), 5u);

    // The host closing its own descriptor does not take the channel's away.
    host.reset();
    capture(ch, 40);
    EXPECT_EQ(peer.senders(), std::vector<int>(2, hostPort));

    ASSERT_EQ(ch.setSendSocket(-1, nullptr, 0), 0);
    capture(ch, 40);
    EXPECT_EQ(relay.senders(), std::vector<int>(2, ownPort));
    EXPECT_TRUE(peer.senders(50).empty());
    EXPECT_EQ(ch.sentPackets(), 9u);

    // Handed again, then the send stops: the duplicate goes, so the host's port is free again.
    auto again = std::make_unique<Sock>();
    const int againPort = again->port;
    ASSERT_EQ(ch.setSendSocket(again->fd, "127.0.0.1", peer.port), 0);
    again.reset();
    ASSERT_EQ(ch.stopSend(), 0);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(againPort));
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << "port still held";
    close(s);
    // A new send goes the old way until a socket is handed again.
    ASSERT_EQ(ch.startSend(), 0);
    capture(ch, 40);
    EXPECT_EQ(relay.senders(), std::vector<int>(2, ownPort));
}

TEST(HostTransport, OnceTheListeningStopsNothingLeavesFromAnyOtherSocket) {
    // A hang-up stops the listening before the send: what the coder still makes in between
    // has no port of its own to leave from and must not go out from a new socket bound to
    // every address.
    Sock relay;
    Channel ch(0);
    const int ownPort = freePort();
    ASSERT_EQ(ch.setRecPort(ownPort, 0, "127.0.0.1"), 0);
    ASSERT_EQ(ch.setSendPort(relay.port, 0), 0);
    ASSERT_EQ(ch.setSendIp("127.0.0.1"), 0);
    ASSERT_EQ(ch.startListen(), 0);
    ASSERT_EQ(ch.startSend(), 0);
    capture(ch, 40);
    EXPECT_EQ(relay.senders(), std::vector<int>(2, ownPort));

    ASSERT_EQ(ch.stopListen(), 0);
    capture(ch, 200);
    EXPECT_TRUE(relay.senders(100).empty());
    ASSERT_EQ(ch.stopSend(), 0);

    // The next call binds the port again and sends from it.
    ASSERT_EQ(ch.setRecPort(ownPort, 0, "127.0.0.1"), 0);
    ASSERT_EQ(ch.startListen(), 0);
    ASSERT_EQ(ch.startSend(), 0);
    capture(ch, 40);
    EXPECT_EQ(relay.senders(), std::vector<int>(2, ownPort));
    ASSERT_EQ(ch.stopListen(), 0);
}

TEST(HostTransport, OnlyAnIpv4DatagramSocketAndAValidDestinationAreTaken) {
    Channel ch(0);
    Sock udp;
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    const int udp6 = socket(AF_INET6, SOCK_DGRAM, 0);
    const int event = eventfd(0, 0);
    EXPECT_EQ(ch.setSendSocket(tcp, "127.0.0.1", 4000), GS_GIPSVE_ERR_SOCKET);
    EXPECT_EQ(ch.setSendSocket(udp6, "127.0.0.1", 4000), GS_GIPSVE_ERR_SOCKET);
    EXPECT_EQ(ch.setSendSocket(event, "127.0.0.1", 4000), GS_GIPSVE_ERR_SOCKET);
    EXPECT_EQ(ch.setSendSocket(udp.fd, "not an address", 4000), GS_GIPSVE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(ch.setSendSocket(udp.fd, "127.0.0.1", 0), GS_GIPSVE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(ch.setSendSocket(udp.fd, "127.0.0.1", 65536), GS_GIPSVE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(ch.setSendSocket(udp.fd, "127.0.0.1", 4000), 0);
    close(tcp);
    close(udp6);
    close(event);
}

TEST(HostTransport, HandedDatagramsAreHeardFromTheFirstSourceOnly) {
    Channel ch(0);
    ASSERT_EQ(ch.setRecPort(freePort(), 0, "127.0.0.1"), 0);
    const auto packet = pcmuPacket(0x1234, 100, 0);
    EXPECT_EQ(ch.receivedRtp(packet, "127.0.0.1", 5002), GS_GIPSVE_ERR_NOT_LISTENING);
    ASSERT_EQ(ch.startListen(), 0);
    ASSERT_EQ(ch.startPlayout(), 0);
    EXPECT_EQ(ch.receivedRtp(packet, "no address", 5002), GS_GIPSVE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(ch.receivedRtp(packet, "127.0.0.1", 0), GS_GIPSVE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(ch.receivedRtp({}, "127.0.0.1", 5002), GS_GIPSVE_ERR_BAD_ARGUMENT);

    // A loud stream from the host's address, a silent one from elsewhere in between.
    for (int n = 0; n < 10; ++n) {
        ASSERT_EQ(ch.receivedRtp(pcmuPacket(0x1234, uint16_t(100 + n), uint32_t(n) * 160),
                                 "127.0.0.1", 5002),
                  0);
        const auto quiet = pcmuPacket(0x9999, uint16_t(7000 + n), uint32_t(n) * 160, 0);
        ASSERT_EQ(ch.receivedRtp(quiet, "127.0.0.1", 5004), 0);
    }
    const auto heard = test::playOut(ch, 18);
    for (size_t i = 64; i < heard.size(); ++i) ASSERT_GT(std::abs(heard[i]), 4000) << i;
    ch.stopListen();
}

TEST(HostTransport, PlayoutWaitsForALatePacketOfAFlowingStreamOnly) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kLong = std::chrono::seconds(10);
    Channel ch(0);
    ASSERT_EQ(ch.setRecPort(freePort(), 0, "127.0.0.1"), 0);
    ASSERT_EQ(ch.startListen(), 0);
    ASSERT_EQ(ch.startPlayout(), 0);
    const auto hand = [&](int n) {
        return ch.receivedRtp(pcmuPacket(0x1234, uint16_t(100 + n), uint32_t(n) * 160), "127.0.0.1",
                              5002);
    };
    const auto loud = [](const std::vector<int16_t>& heard) {
        return std::all_of(heard.begin(), heard.end(),
                           [](int16_t v) { return std::abs(v) > 4000; });
    };
    // Before any stream there is nothing to wait for.
    auto start = Clock::now();
    ch.awaitPlayout(320, start + kLong);
    EXPECT_LT(Clock::now() - start, kLong);

    // A stream that flows: each 20 ms packet comes before its playout.
    for (int n = 0; n < 5; ++n) {
        ASSERT_EQ(hand(n), 0);
        test::playOut(ch, 2);
    }
    // The next one is a little late: the wait ends when it comes, and it is heard.
    start = Clock::now();
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(hand(5), 0);
    });
    ch.awaitPlayout(320, start + kLong);
    EXPECT_LT(Clock::now() - start, kLong);
    late.join();
    EXPECT_TRUE(loud(test::playOut(ch, 2)));

    // The one after never comes: the wait ends at its deadline and the period is concealed.
    start = Clock::now();
    ch.awaitPlayout(320, start + std::chrono::milliseconds(20));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_FALSE(loud(test::playOut(ch, 2)));
    // From then on the stream is silent: no wait.
    start = Clock::now();
    ch.awaitPlayout(320, start + kLong);
    EXPECT_LT(Clock::now() - start, kLong);
    ch.stopListen();
}

TEST(HostTransport, WhileTheHostHandsPacketsWhatComesToThePortIsStillHeard) {
    // The audio thread stops reading the port once the host hands packets over; a peer that
    // sends to the port after all is heard through the receive thread, without a read by the
    // audio thread (none happens in this test).
    Channel ch(0);
    const int port = freePort();
    ASSERT_EQ(ch.setRecPort(port, 0, "127.0.0.1"), 0);
    ASSERT_EQ(ch.startListen(), 0);
    ASSERT_EQ(ch.startPlayout(), 0);
    Sock peer;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Waiting on the port (nothing reads it while the channel plays out), then the host hands
    // the stream's first packet over.
    for (int n = 1; n < 10; ++n) {
        const auto packet = pcmuPacket(0x1234, uint16_t(100 + n), uint32_t(n) * 160);
        ASSERT_EQ(sendto(peer.fd, packet.data(), packet.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
                  ssize_t(packet.size()));
    }
    ASSERT_EQ(ch.receivedRtp(pcmuPacket(0x1234, 100, 0), "127.0.0.1", peer.port), 0);
    usleep(200000);
    auto heard = test::playOut(ch, 18);
    for (size_t i = 64; i < heard.size(); ++i) ASSERT_GT(std::abs(heard[i]), 4000) << i;

    // The peer keeps sending to the port: the audio thread reads it again once a period.
    const auto later = pcmuPacket(0x1234, 110, 10 * 160);
    ASSERT_EQ(sendto(peer.fd, later.data(), later.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof(to)),
              ssize_t(later.size()));
    usleep(50000);
    ch.receivePending();
    heard = test::playOut(ch, 2);
    for (int16_t v : heard) ASSERT_GT(std::abs(v), 4000);
    ch.stopListen();
}

}  // namespace
}  // namespace voiceengine
