#include <gtest/gtest.h>

#include <vector>

#include "localservice_media/ExternalAddressResponder.h"
#include "testsupport/Loopback.h"

namespace localservice {
namespace {

using ombrix::testsupport::UdpSocket;

void Send(UdpSocket& from, const std::vector<std::uint8_t>& data, std::uint16_t to) {
    from.SendTo("127.0.0.1", to, data);
}

// The datagram that comes within the time; empty when none does.
std::vector<std::uint8_t> Answer(UdpSocket& s, int timeoutMs) {
    auto d = s.Receive(timeoutMs);
    return d ? d->data : std::vector<std::uint8_t>{};
}

TEST(ExternalAddressAnswer, ReversedOctetsAndBigEndianPort) {
    std::uint8_t out[8];
    ASSERT_TRUE(BuildExternalAddressAnswer(7, 1, "192.168.10.20", 0x1389, out));
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 8),
              (std::vector<std::uint8_t>{7, 1, 20, 10, 168, 192, 0x13, 0x89}));
    EXPECT_FALSE(BuildExternalAddressAnswer(7, 1, "not an address", 1, out));
}

TEST(ExternalAddressResponder, AnswersEachQueryWithTheSeenAddress) {
    LocalService svc(ServiceConfig{});
    // Port 0 lets the kernel choose; Port() reads the choice back after Start.
    auto responder = std::make_unique<ExternalAddressResponder>(0);
    ExternalAddressResponder* r = responder.get();
    // Set before Start, so the first query already sees the direct set.
    r->SetDirectAddresses({"127.0.0.70"});
    svc.AddComponent(std::move(responder));
    svc.Start("127.0.0.1");
    ASSERT_NE(r->Port(), 0);

    UdpSocket direct("127.0.0.70"), probing("127.0.0.71");
    Send(direct, {42}, r->Port());
    std::uint8_t expected[8];
    BuildExternalAddressAnswer(42, 0, "127.0.0.70", direct.Port(), expected);
    EXPECT_EQ(Answer(direct, 10000), std::vector<std::uint8_t>(expected, expected + 8));

    Send(probing, {255}, r->Port());
    BuildExternalAddressAnswer(255, 1, "127.0.0.71", probing.Port(), expected);
    EXPECT_EQ(Answer(probing, 10000), std::vector<std::uint8_t>(expected, expected + 8));

    // Anything but a one-byte query goes unanswered.
    Send(direct, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, r->Port());
    Send(direct, {}, r->Port());
    // Both ignored datagrams are covered by one short 200 ms wait; an answer to either would make
    // the result non-empty.
    EXPECT_TRUE(Answer(direct, 200).empty());
    svc.Stop();
}

}  // namespace
}  // namespace localservice
