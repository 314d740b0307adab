// Encode plus decode of one 20 ms frame, for every codec slot.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "Codecs.h"

namespace {

using namespace voiceengine;

std::vector<int16_t> speechLike(size_t samples) {
    // A few harmonics with a moving pitch and some noise: closer to speech than a tone.
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 500);
    std::vector<int16_t> s(samples);
    double phase = 0;
    for (size_t i = 0; i < samples; ++i) {
        // The pitch f0 swings between 100 and 180 Hz three times a second. For example, at a
        // quarter of the first cycle the sine is 1, so f0 = 180.
        const double f0 = 140 + 40 * std::sin(2 * M_PI * 3 * double(i) / kEngineRate);
        // Phase is accumulated rather than computed as f0·t, so the changing pitch never makes the
        // waveform jump.
        phase += 2 * M_PI * f0 / kEngineRate;
        double v = 0;
        for (int h = 1; h <= 8; ++h) v += 3000.0 / h * std::sin(h * phase);
        // Eight harmonics at 3000/h peak near 8150, and the noise adds to that. The clamp keeps
        // any sample inside the int16 range.
        s[i] = int16_t(std::clamp(v + noise(rng), -32768.0, 32767.0));
    }
    return s;
}

void BM_EncodeDecodeFrame(benchmark::State& state) {
    const CodecSpec& spec = codecTable()[size_t(state.range(0))];
    state.SetLabel(spec.inst.plname);
    auto enc = makeEncoder(spec, spec.inst);
    auto dec = makeDecoder(spec);
    const auto signal = speechLike(size_t(kEngineRate) * 2);
    std::vector<uint8_t> payload;
    std::vector<int16_t> out;
    size_t at = 0;
    for (auto _ : state) {
        // Frames wrap to the start of the two-second signal when the next one would run past its
        // end.
        if (at + kEngineFrame > signal.size()) at = 0;
        enc->push(std::span(signal).subspan(at, kEngineFrame));
        // Every payload the encoder has ready is drained here, whether there are none or several,
        // and each is decoded.
        while (enc->pop(payload)) {
            out.clear();
            dec->decode(payload, out);
            benchmark::DoNotOptimize(out.data());
        }
        at += kEngineFrame;
    }
    state.SetItemsProcessed(state.iterations());  // frames
}

}  // namespace

BENCHMARK(BM_EncodeDecodeFrame)->DenseRange(0, int(voiceengine::codecTable().size()) - 1);
BENCHMARK_MAIN();
