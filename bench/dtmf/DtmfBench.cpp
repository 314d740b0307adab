// Runs the touch-tone detector over ten seconds of key presses and pauses in
// the recorder's 1000-sample buffers and prints how many times faster than
// real time it is ("x_realtime").
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tone_detector.h"

namespace {

// Key k uses row k%4 and column (k/4)%4, so the 16 pairs cycle. For example key 5 gives 770 Hz and
// 1336 Hz. Each key is 800 samples of tone then 800 of silence, so 10 s (80000 samples) holds 50
// presses before the resize trims to exactly seconds×8000.
std::vector<int16_t> KeyPresses(double seconds) {
    const int rows[4] = {697, 770, 852, 941};
    const int columns[4] = {1209, 1336, 1477, 1633};
    std::vector<int16_t> samples;
    const size_t total = static_cast<size_t>(seconds * 8000);
    int key = 0;
    while (samples.size() < total) {
        const int r = rows[key % 4];
        const int c = columns[(key / 4) % 4];
        for (int n = 0; n < 800; ++n) {  // 100 ms tone
            const double t = n / 8000.0;
            // Each sine has amplitude 7000, so the sum stays within ±14000, well inside the int16
            // range.
            samples.push_back(
                static_cast<int16_t>(7000 * (std::sin(2 * std::numbers::pi * r * t) +
                                             std::sin(2 * std::numbers::pi * c * t))));
        }
        samples.insert(samples.end(), 800, 0);  // 100 ms pause
        ++key;
    }
    samples.resize(total);
    return samples;
}

void BM_ToneDetector(benchmark::State& state) {
    const std::vector<int16_t> audio = KeyPresses(10.0);
    // The detector is reset only once, so every pass continues from the state the previous pass
    // left.
    pelkomora::ToneDetectorState detector;
    pelkomora::ResetToneDetector(detector);
    char digits[128];
    size_t found = 0;
    for (auto _ : state) {
        // The last block is shorter if the length is not a multiple of 1000. The 80000 samples
        // here divide evenly into 80 blocks.
        for (size_t at = 0; at < audio.size(); at += 1000) {
            int count = 0;
            pelkomora::DetectTones(detector, audio.data() + at,
                                   std::min<size_t>(1000, audio.size() - at), digits, count,
                                   static_cast<int>(sizeof(digits)));
            found += static_cast<size_t>(count);
        }
    }
    benchmark::DoNotOptimize(found);
    const double audioSeconds = static_cast<double>(audio.size()) / 8000.0;
    // kIsRate divides by elapsed time, giving seconds of audio handled per second, i.e. the
    // multiple of real time.
    state.counters["x_realtime"] = benchmark::Counter(
        audioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // This is the mean number of digits reported per pass over the 50 presses.
    state.counters["keys_per_pass"] =
        static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ToneDetector)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
