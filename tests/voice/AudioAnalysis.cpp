#include "AudioAnalysis.h"

#include <cmath>

#include "platform/sound/WavFile.h"

namespace voicetest {
namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kLoudRms = 300;
}  // namespace

bool WriteTone(const std::string& path, double hz, double seconds, int amplitude) {
    platform::sound::WavData wav;
    wav.sampleRate = 8000;
    wav.channels = 1;
    const size_t n = size_t(seconds * wav.sampleRate);
    wav.samples.resize(n);
    for (size_t i = 0; i < n; ++i)
        wav.samples[i] =
            int16_t(std::lround(amplitude * std::sin(2 * kPi * hz * double(i) / 8000)));
    return platform::sound::writeWavFile(path, wav);
}

bool AnalyseTone(const std::string& path, double hz, ToneReport& report) {
    auto result = platform::sound::readWavFile(path);
    if (!result.ok) return false;
    const auto& wav = result.wav;
    const int rate = wav.sampleRate;
    const int channels = wav.channels;
    const size_t frame = size_t(rate / 50);
    const size_t frames = wav.frames();
    report = {};
    report.totalSeconds = double(frames) / rate;
    const double coeff = 2 * std::cos(2 * kPi * hz / rate);
    for (size_t start = 0; start + frame <= frames; start += frame) {
        double s1 = 0, s2 = 0, energy = 0;
        for (size_t i = 0; i < frame; ++i) {
            const double x = wav.samples[(start + i) * size_t(channels)];
            energy += x * x;
            const double s0 = x + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double rms = std::sqrt(energy / double(frame));
        if (rms < kLoudRms) continue;
        report.loudSeconds += 0.02;
        const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
        const double amplitude = 2 * std::sqrt(std::max(power, 0.0)) / double(frame);
        // A pure tone gives amplitude = rms * sqrt(2).
        if (amplitude > 0.6 * rms * std::sqrt(2.0)) {
            if (report.firstToneAt < 0) report.firstToneAt = double(start) / rate;
            report.toneSeconds += 0.02;
        }
    }
    return true;
}

}  // namespace voicetest
