#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "localservice_media/ExternalAddressResponder.h"

namespace localservice {
namespace {

struct Client {
    explicit Client(const char* ip) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Client() { ::close(fd); }
    void Send(const std::vector<std::uint8_t>& data, std::uint16_t to) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    std::vector<std::uint8_t> Receive(int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return {};
        std::uint8_t buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::vector<std::uint8_t>(buf, buf + n) : std::vector<std::uint8_t>{};
    }
    int fd;
    std::uint16_t port = 0;
};

TEST(ExternalAddressAnswer, ReversedOctetsAndBigEndianPort) {
    std::uint8_t out[8];
    ASSERT_TRUE(BuildExternalAddressAnswer(7, 1, "192.168.10.20", 0x1389, out));
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 8),
              (std::vector<std::uint8_t>{7, 1, 20, 10, 168, 192, 0x13, 0x89}));
    EXPECT_FALSE(BuildExternalAddressAnswer(7, 1, "not an address", 1, out));
}

TEST(ExternalAddressResponder, AnswersEachQueryWithTheSeenAddress) {
    LocalService svc(ServiceConfig{});
    auto responder = std::make_unique<ExternalAddressResponder>(0);
    ExternalAddressResponder* r = responder.get();
    r->SetDirectAddresses({"127.0.0.70"});
    svc.AddComponent(std::move(responder));
    svc.Start("127.0.0.1");
    ASSERT_NE(r->Port(), 0);

    Client direct("127.0.0.70"), probing("127.0.0.71");
    direct.Send({42}, r->Port());
    std::uint8_t expected[8];
    BuildExternalAddressAnswer(42, 0, "127.0.0.70", direct.port, expected);
    EXPECT_EQ(direct.Receive(10000), std::vector<std::uint8_t>(expected, expected + 8));

    probing.Send({255}, r->Port());
    BuildExternalAddressAnswer(255, 1, "127.0.0.71", probing.port, expected);
    EXPECT_EQ(probing.Receive(10000), std::vector<std::uint8_t>(expected, expected + 8));

    // Anything but a one-byte query goes unanswered.
    direct.Send({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, r->Port());
    direct.Send({}, r->Port());
    EXPECT_TRUE(direct.Receive(200).empty());
    svc.Stop();
}

}  // namespace
}  // namespace localservice
