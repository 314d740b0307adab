// Prints MD5 throughput of ours beside OpenSSL's, their ratio, and the packet
// round-trip rate. Figures only: nothing here asserts a speed.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "foundation/JxMD5.h"
#include "foundation/PackageCtrls.h"

namespace {

std::vector<uint8_t> Buffer(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 1);
    return b;
}

// Has the same signature as OpensslMd5, so MedianNs can time either one with the same loop.
void OurMd5(const std::vector<uint8_t>& b, uint8_t* d) {
    jx::MD5Digest(d, b.data(), b.size());
}

void OpensslMd5(const std::vector<uint8_t>& b, uint8_t* d) {
    // EVP_Digest stores the digest length in n, and this code never reads it. An MD5 digest is 16
    // bytes, so it fills d exactly.
    unsigned int n = 0;
    EVP_Digest(b.data(), b.size(), d, &n, EVP_md5(), nullptr);
}

void BM_Md5Ours(benchmark::State& state) {
    auto b = Buffer(static_cast<size_t>(state.range(0)));
    uint8_t d[16];
    for (auto _ : state) {
        OurMd5(b, d);
        // Keeps the digest observable, so the optimiser cannot drop the hashing call whose result
        // is otherwise unused.
        benchmark::DoNotOptimize(d);
    }
    // Reporting iterations times buffer size makes the library print throughput in bytes per
    // second beside the time.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Md5OpenSSL(benchmark::State& state) {
    auto b = Buffer(static_cast<size_t>(state.range(0)));
    uint8_t d[16];
    for (auto _ : state) {
        OpensslMd5(b, d);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Md5Ours)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Md5OpenSSL)->Arg(64)->Arg(1024)->Arg(65536);

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A typical call-signalling sized packet: a few integers, an id, a text and a container.
size_t BuildOne(jx::TPackageCtrl& ctrl, uint8_t id) {
    // Only nine bytes are listed. The other seven are zero-initialised, and all 16 go into the
    // packet.
    const uint8_t sessionId[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    auto w = ctrl.Writer();
    w.Begin(31, id)
        .AddInt32(jx::ATTR_ENDPOINT_ID, 123456)
        .AddInt32(jx::ATTR_SERVICE_NUMBER, 88001234)
        .Add(40, sessionId, 16)
        .AddText(jx::ATTR_TEXT, "0123456789")
        .AddInt32(jx::ATTR_TICK, 987654321);
    // The client description is appended after the fixed attributes. Finish returns the packet
    // length that Decode and CheckPacket are given.
    ctrl.AddClientDesc(w);
    return w.Finish();
}

void BM_PacketRoundTrip(benchmark::State& state) {
    jx::TPackageCtrl sender, receiver;
    sender.SetSecret(kKey);
    receiver.SetSecret(kKey);
    // A uint8_t, so after 255 the packet id wraps to 0.
    uint8_t id = 0;
    for (auto _ : state) {
        const size_t n = BuildOne(sender, id++);
        int r = receiver.Decode(sender.GetSendBuffer(), n);
        // The two results are ORed, so r is nonzero if either call returns nonzero. Any nonzero
        // value stops the run with an error.
        r |= receiver.CheckPacket(sender.GetSendBuffer(), n);
        benchmark::DoNotOptimize(r);
        if (r != 0) state.SkipWithError("packet did not verify");
    }
    // Counting one item per iteration reports packets per second, one build, decode and check
    // each.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PacketRoundTrip);

// Median time per call over several rounds, for the printed ratio.
template <typename Fn>
double MedianNs(Fn fn, const std::vector<uint8_t>& b) {
    uint8_t d[16];
    // Each round hashes roughly 4 MB. For example, 64 B gives 31250 reps, 1024 B gives 3676, and
    // 65536 B gives 60. The floor of 50 only applies to larger buffers.
    const int reps = std::max(50, static_cast<int>(4'000'000 / (b.size() + 64)));
    std::vector<double> rounds;
    for (int r = 0; r < 9; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; ++i) {
            fn(b, d);
            benchmark::DoNotOptimize(d);
        }
        auto t1 = std::chrono::steady_clock::now();
        rounds.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / reps);
    }
    std::sort(rounds.begin(), rounds.end());
    // With nine rounds sorted, index 4 is the median. One slow round caused by a context switch
    // does not move it.
    return rounds[rounds.size() / 2];
}

void PrintRatios() {
    std::printf("MD5, ours vs OpenSSL on the same buffers (median of 9 rounds; goal <= 1.30x)\n");
    for (size_t n : {64u, 1024u, 65536u}) {
        auto b = Buffer(n);
        const double ours = MedianNs(OurMd5, b);
        const double ossl = MedianNs(OpensslMd5, b);
        // n * 1e3 / ns is MB/s with MB = 10^6 bytes: 1024 B in 2000 ns gives 512 MB/s. A ratio
        // above 1 means ours is slower.
        std::printf(
            "  %6zu B: ours %10.1f ns (%7.1f MB/s)  openssl %10.1f ns (%7.1f MB/s)  "
            "ratio %.2fx\n",
            n, ours, n * 1e3 / ours, ossl, n * 1e3 / ossl, ours / ossl);
    }
    // Flushing here puts the table on stdout before the benchmark library starts writing its own
    // report.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Runs before the arguments are parsed, so the table is printed whatever benchmark filter is
    // given.
    PrintRatios();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
