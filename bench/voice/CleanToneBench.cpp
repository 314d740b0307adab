// A 1 kHz tone at half of full scale through a real-time call on a loaded two-core machine:
// two processes, each one line's media control with the real engine and WAV-file devices,
// share two cores with two busy threads. What arrives beside the tone is printed per codec
// beside its goal. A single concealed period or a cut of a few milliseconds leaves -20 to
// -30 dB: a packet relayed late, the speaker's write moved ahead of its packet, a trim of
// the speaker's reserve in the held tone. A machine this busy still stalls a thread now and
// then for longer than the call's few milliseconds of slack, which costs a period: the worst
// 100 ms are left out of the call's figure. The first half second is measured whole: there
// a decoder that joined the caller's coder in mid-stream (it ran while the callee rang)
// smeared the wideband tone (-22 to -24 dB, peaks 0.57-0.63).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "ToneCall.h"
#include "testsupport/TempDir.h"

namespace {

using namespace voicetest;
using namespace std::chrono_literals;

constexpr double kPeakGoal = kHeldToneAmplitude / 32768.0 * 1.08;
constexpr double kFirstHalfSecondGoalDb = -30;

// What each coder alone leaves beside a held tone, with a margin: the narrowband coder about
// -37 dB (its first half second a little more), the wideband one about -38.5 dB. A lossy
// coder overshoots a sine a little (narrowband 4 %, in its first half second, wideband 2 %).
struct Codec {
    const char* name;
    int codec;
    int srtp;
    int ipA;
    int ipB;
    double goalDb;
};
constexpr Codec kCodecs[] = {{"OpusNarrow", 17, 1, 16, 17, -35.5},
                             {"OpusWide", 16, 0, 18, 19, -37}};

void BM_CleanTone(benchmark::State& state) {
    const Codec& c = kCodecs[state.range(0)];
    state.SetLabel(c.name);
    for (auto _ : state) {
        const std::filesystem::path dir = ombrix::testsupport::MakeTempFolder("clean-tone");
        const auto s = HeldToneCall(dir, c.codec, c.srtp, c.ipA, c.ipB, 6s);
        CallResult r;
        std::string error = "the tones cannot be written";
        if (s) {
            ToneCall call(dir);
            CpuLoad load;
            error = call.Run(*s, r);
        }
        ToneResidual left;
        if (error.empty() && r.bHearsA.firstToneAt < 0) error = "B never heard A";
        if (error.empty()) {
            // The whole call but for the tone's first 20 ms frame (the onset is found on
            // those) and the moments around the hang-up.
            const double from = r.bHearsA.firstToneAt + 0.05;
            const double to = std::min(r.bHearsA.totalSeconds, r.bHearsA.firstToneAt + 5.5);
            if (!AnalyseToneResidual((dir / "spkB.wav").string(), kToneA, from, to, left))
                error = "B's recording cannot be read";
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.counters["tone_hz"] = left.hz;
        state.counters["left_over_dB"] = left.residualDb;
        state.counters["without_worst_100ms_dB"] = left.withoutWorstMomentDb;
        state.counters["first_half_second_dB"] = left.firstHalfSecondDb;
        state.counters["peak"] = left.peak;
        std::printf(
            "%s: tone at %.1f Hz; left over %.1f dB over the call (worst 50 ms at %.2f s), "
            "%.1f dB without the worst 100 ms (goal <= %.1f dB), %.1f dB over the first half "
            "second (goal <= %.0f dB); peak %.3f (goal <= %.3f)\n",
            c.name, left.hz, left.residualDb, left.worstBlockAt, left.withoutWorstMomentDb,
            c.goalDb, left.firstHalfSecondDb, kFirstHalfSecondGoalDb, left.peak, kPeakGoal);
    }
}
BENCHMARK(BM_CleanTone)->DenseRange(0, 1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
