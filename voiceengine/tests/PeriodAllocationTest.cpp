// A call's periods allocate nothing once it runs: one channel sends its captured audio to a
// loopback socket, whose datagrams come back as the channel's received stream, and plays out.
// Allocations of this thread are counted through a replaced operator new.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "Channel.h"
#include "testsupport/Loopback.h"

namespace {

thread_local bool tlsCounting = false;
thread_local size_t tlsAllocations = 0;

void* allocate(std::size_t size) {
    if (tlsCounting) ++tlsAllocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace voiceengine {
namespace {

struct Case {
    int payloadType;
    bool srtp;
};

// Without this the listed test name shows the case's padding bytes, which differ per build.
void PrintTo(const Case& c, std::ostream* os) {
    *os << "pt " << c.payloadType << (c.srtp ? " srtp" : "");
}

class PeriodAllocation : public ::testing::TestWithParam<Case> {};

TEST_P(PeriodAllocation, SteadyCallPeriodsAllocateNothing) {
    ASSERT_TRUE(SrtpSession::initLibrary());
    const Case c = GetParam();
    const CodecSpec* spec = findCodec(c.payloadType);
    ASSERT_NE(spec, nullptr);
    ombrix::testsupport::UdpSocket peer;
    ASSERT_TRUE(peer.Ok());
    const int port = ombrix::testsupport::UdpSocket().Port();  // free again once it closes
    Channel ch(0);
    ASSERT_EQ(ch.setRecPort(port, 0, "127.0.0.1"), 0);
    ASSERT_EQ(ch.startListen(), 0);
    ASSERT_EQ(ch.startPlayout(), 0);
    ASSERT_EQ(ch.setSendIp("127.0.0.1"), 0);
    ASSERT_EQ(ch.setSendPort(peer.Port(), 0), 0);
    ASSERT_EQ(ch.setSendCodec(spec->inst), 0);
    if (c.srtp) {
        std::array<uint8_t, kSrtpKeyLength> key{};
        for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7 + 1);
        ASSERT_EQ(ch.enableSrtp(true, key), 0);
        ASSERT_EQ(ch.enableSrtp(false, key), 0);
    }
    ASSERT_EQ(ch.startSend(), 0);

    std::vector<int16_t> mic(kAudioFrame), out(kAudioFrame);
    std::vector<uint8_t> datagram;
    datagram.reserve(2048);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(peer.Port());
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    double phase = 0;
    // One 20 ms period: two frames captured and sent, what came back taken, two frames played.
    const auto period = [&] {
        for (int frame = 0; frame < 2; ++frame) {
            for (auto& s : mic) {
                phase += 2 * M_PI * 440 / kEngineRate;
                s = int16_t(8000 * std::sin(phase));
            }
            ch.onCaptured(mic, true);
        }
        for (;;) {
            datagram.resize(2048);
            const ssize_t n = recv(peer.Fd(), datagram.data(), datagram.size(), MSG_DONTWAIT);
            if (n <= 0) break;
            datagram.resize(size_t(n));
            ch.handleDatagram(datagram, from, false);
        }
        for (int frame = 0; frame < 2; ++frame) {
            std::fill(out.begin(), out.end(), 0);
            ch.mixPlayout(out);
        }
    };
    for (int i = 0; i < 200; ++i) period();  // the buffers reach their size
    tlsAllocations = 0;
    tlsCounting = true;
    for (int i = 0; i < 500; ++i) period();
    tlsCounting = false;
    EXPECT_EQ(tlsAllocations, 0u) << spec->inst.plname << (c.srtp ? " with SRTP" : "");
    // And the call was heard: the tone came back through the codec.
    double energy = 0;
    for (int16_t s : out) energy += double(s) * s;
    EXPECT_GT(energy / double(out.size()), 1e5) << spec->inst.plname;
    ch.stopSend();
    ch.stopListen();
}

INSTANTIATE_TEST_SUITE_P(EveryCodec, PeriodAllocation,
                         ::testing::Values(Case{0, false}, Case{8, false}, Case{18, false},
                                           Case{102, false}, Case{103, false}, Case{0, true}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return "pt" + std::to_string(param.param.payloadType) +
                                    (param.param.srtp ? "_srtp" : "");
                         });

}  // namespace
}  // namespace voiceengine
