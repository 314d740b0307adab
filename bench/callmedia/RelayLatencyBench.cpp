// Time a 20 ms RTP packet takes from one line's engine through its relay socket
// and the peer line's relay socket to the peer's engine, both lines talking on
// loopback. The engines are stand-ins (sockets of the benchmark) so that only
// the media control's own forwarding is measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "FakeEngine.h"
#include "UdpPeer.h"
#include "media/RTPCtrls.h"

using namespace morvandel;
using namespace morvandel::test;

namespace {

std::unique_ptr<TRTPCtrl> MakeLine(const std::string& ip) {
    RTPCtrlParams params;
    TRTPCtrlOptions options;
    options.Api = &FakeApi();
    options.FirstPort = 33000;
    options.BindAddress = ip;
    options.QueryWaitMs = 1;
    options.QueryTries = 1;
    return std::make_unique<TRTPCtrl>(params, options);
}

void BM_RelayOneWay(benchmark::State& state) {
    ResetFake();
    auto a = MakeLine("127.0.0.90");
    auto b = MakeLine("127.0.0.91");
    TCallRecord ra, rb;
    a->PrepareAddresses(ra, "127.0.0.90", 9);
    b->PrepareAddresses(rb, "127.0.0.91", 9);
    ra.RemoteMediaAddress.SetIpText("127.0.0.91");
    ra.RemoteMediaAddress.Port = b->RelayPort();
    rb.RemoteMediaAddress.SetIpText("127.0.0.90");
    rb.RemoteMediaAddress.Port = a->RelayPort();
    UdpPeer engineA("127.0.0.90", a->EnginePort()), engineB("127.0.0.91", b->EnginePort());
    a->StartTalk(ra);
    b->StartTalk(rb);

    const std::vector<uint8_t> packet(12 + 160, 0x55);  // RTP header and 20 ms of G.711
    std::vector<double> ms;
    UdpPeer::Datagram d;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        engineA.SendTo("127.0.0.90", a->RelayPort(), packet);
        if (!engineB.Receive(d, 1000)) {
            state.SkipWithError("packet lost");
            break;
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        state.counters["median_ms"] = ms[ms.size() / 2];
        state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    }
    a->StopMedia();
    b->StopMedia();
}
BENCHMARK(BM_RelayOneWay)->Iterations(2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
