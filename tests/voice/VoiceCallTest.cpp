// Calls between two client processes through libmorvandel and the local service: each codec,
// with and without SRTP, direct and through the relay.
#include "VoiceCallFixture.h"

namespace voicetest {
namespace {

class VoiceCallTest : public VoiceCallFixture, public ::testing::WithParamInterface<CallCase> {
protected:
    void SetUp() override { StartService(GetParam()); }
};

TEST_P(VoiceCallTest, CallerHearsRingbackThenBothHearEachOther) {
    CallReports r;
    ASSERT_NO_FATAL_FAILURE(RunCall(r));
    ExpectBothHeardEachOther(r);
}

// Both clients reach the service only through the relay, and the router hands
// each of them addresses that cannot be reached for the other's candidates, so
// probing finds no direct path: the media must go through the relay.
class RelayedVoiceCallTest : public VoiceCallFixture {
protected:
    void SetUp() override {
        const CallCase c{"Relayed", 17, 1, 48, 49, 50};
        ASSERT_NO_FATAL_FAILURE(StartService(c, false));
        const std::string ip = Loopback(c.service);
        // Port 1: nothing listens, so the direct route fails and the relay is taken.
        relay_.MapPeer(ip, 1, ip, svc_->SignallingPort());
        ASSERT_TRUE(relay_.Start(ip, 0, {{"ruser", "rpass"}}));
        localservice::RouteEntry server;
        server.host = ip;
        server.port = 1;
        const auto relayEntry = localservice::RelayRoute(ip, relay_.Port(), "ruser", "rpass");
        svc_->SetRoutes({server, relayEntry});
        // The router's policies belong to the service's thread.
        bool installed = false;
        svc_->RunOnLoop([&] {
            installed = localservice::InstallRelayedMedia(*router_, relay_, ip);
            router_->SetCandidatePolicy(
                [](std::int32_t, bool, std::vector<localservice::CallRouter::Address>& candidates,
                   localservice::CallRouter::Address& external) {
                    for (auto& a : candidates) a = Unreachable();
                    external = Unreachable();
                });
        });
        ASSERT_TRUE(installed);
    }
    void TearDown() override {
        relay_.Stop();
        VoiceCallFixture::TearDown();
    }
    // 192.0.2.1:9 (a documentation address), as on the wire: octets reversed, port big-endian.
    static localservice::CallRouter::Address Unreachable() {
        localservice::CallRouter::Address a;
        a.wire = {1, 2, 0, 192, 0, 9};
        return a;
    }

    relay::RelayServer relay_;
};

TEST_F(RelayedVoiceCallTest, WithTheDirectPathBlockedBothHearEachOtherThroughTheRelay) {
    CallReports r;
    ASSERT_NO_FATAL_FAILURE(RunCall(r));
    ExpectBothHeardEachOther(r);
    EXPECT_EQ(relay_.PipedSessions(), 2) << "both signalling links went through the relay";
}

void PrintTo(const CallCase& c, std::ostream* os) {
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Codecs, VoiceCallTest,
                         ::testing::Values(CallCase{"OpusNarrow", 17, 0, 30, 31, 32},
                                           CallCase{"OpusNarrowSrtp", 17, 1, 33, 34, 35},
                                           CallCase{"G729", 3, 0, 36, 37, 38},
                                           CallCase{"G729Srtp", 3, 1, 39, 40, 41},
                                           CallCase{"OpusWide", 16, 0, 42, 43, 44},
                                           CallCase{"OpusWideSrtp", 16, 1, 45, 46, 47}),
                         [](const ::testing::TestParamInfo<CallCase>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
}  // namespace voicetest
