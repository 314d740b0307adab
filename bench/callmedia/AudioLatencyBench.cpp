// One-way audio latency, microphone to speaker, through two call-client
// processes talking on loopback with the real engine and 20 ms packets. A's
// microphone starts a tone burst every second at known monotonic-clock times;
// B's speaker notes when each onset would be heard. Both processes read the
// same clock, so the difference is the latency. Median, minimum and maximum
// over the bursts are printed.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../BenchProcess.h"

extern char** environ;

namespace {

constexpr int kBursts = 8;
constexpr int64_t kPeriodMs = 1000;

using Proc = benchutil::Child;

Proc Start(const std::vector<std::string>& args) {
    return benchutil::SpawnPiped(args, {});
}

std::string ReadLine(Proc& p) {
    std::string line;
    char c;
    pollfd f{p.out, POLLIN, 0};
    while (poll(&f, 1, 30000) > 0 && read(p.out, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

std::string Say(Proc& p, const std::string& cmd) {
    const std::string text = cmd + "\n";
    (void)!write(p.in, text.data(), text.size());
    return ReadLine(p);
}

void Finish(Proc& p) {
    if (p.pid > 0) {
        Say(p, "quit");
        int status = 0;
        waitpid(p.pid, &status, 0);
    }
    if (p.in >= 0) close(p.in);
    if (p.out >= 0) close(p.out);
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void BM_OneWayLatency(benchmark::State& state) {
    const std::string codec = std::to_string(state.range(0));
    std::vector<double> latenciesMs;
    for (auto _ : state) {
        Proc a = Start({LATENCY_PEER_EXE, "127.0.0.96", codec});
        Proc b = Start({LATENCY_PEER_EXE, "127.0.0.97", codec});
        const std::string readyA = ReadLine(a), readyB = ReadLine(b);
        if (readyA.size() < 7 || readyB.size() < 7) {
            Finish(a);
            Finish(b);
            state.SkipWithError("peers did not start");
            break;
        }
        Say(a, "peer 127.0.0.97 " + readyB.substr(6));
        Say(b, "peer 127.0.0.96 " + readyA.substr(6));
        Say(b, "talk");
        Say(a, "talk");
        // Let both engines settle before the first burst.
        const int64_t first = NowNs() + 1000000000;
        Say(a, "bursts " + std::to_string(first) + " " + std::to_string(kPeriodMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 + kBursts * kPeriodMs + 500));
        std::istringstream onsets(Say(b, "report"));
        Say(a, "stop");
        Say(b, "stop");
        Finish(a);
        Finish(b);

        std::string word;
        onsets >> word;
        int64_t t = 0;
        while (onsets >> t) {
            if (t < first) continue;
            const int64_t burst = (t - first) / (kPeriodMs * 1000000);
            const int64_t into = (t - first) % (kPeriodMs * 1000000);
            // Bursts last 200 ms: an onset late in a period is noise, not a burst.
            if (burst < kBursts && into < kPeriodMs * 800000)
                latenciesMs.push_back(double(into) / 1e6);
        }
    }
    if (latenciesMs.empty()) {
        state.SkipWithError("no burst was heard");
        return;
    }
    std::sort(latenciesMs.begin(), latenciesMs.end());
    state.counters["median_ms"] = latenciesMs[latenciesMs.size() / 2];
    state.counters["min_ms"] = latenciesMs.front();
    state.counters["max_ms"] = latenciesMs.back();
    state.counters["bursts_heard"] = double(latenciesMs.size());
}
// Codec styles: 17 Opus 8 kHz, 16 Opus 16 kHz, 3 G.729; goal: median at most 60 ms.
BENCHMARK(BM_OneWayLatency)
    ->Arg(17)
    ->Arg(16)
    ->Arg(3)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
