/*
 * Measures recorded WAV files against an expected tone frequency, and writes sine test tones. Both
 * analyses use a Goertzel recurrence, which gives the power at one frequency without a full
 * spectrum. AnalyseTone works in 20 ms frames, counting loud frames and frames where the tone
 * dominates. AnalyseToneResidual first finds the exact tone frequency, then rates 50 ms blocks
 * with FitTone and sums their leftovers into whole-span, opening, worst-moment and cleanest-second
 * figures in dB.
 */
#include "AudioAnalysis.h"

#include <algorithm>
#include <cmath>

#include "platform/sound/WavFile.h"

namespace voicetest {
namespace {
constexpr double kPi = 3.14159265358979323846;
// Frames whose RMS is below 300 on the 16-bit scale count as silence.
constexpr double kLoudRms = 300;
}  // namespace

bool WriteTone(const std::string& path, double hz, double seconds, int amplitude, int rate) {
    platform::sound::WavData wav;
    wav.sampleRate = rate;
    wav.channels = 1;
    // The sample count is truncated; for example 0.5 s at 8000 Hz gives 4000 samples.
    const size_t n = size_t(seconds * wav.sampleRate);
    wav.samples.resize(n);
    for (size_t i = 0; i < n; ++i)
        wav.samples[i] =
            int16_t(std::lround(amplitude * std::sin(2 * kPi * hz * double(i) / rate)));
    return platform::sound::writeWavFile(path, wav);
}

bool AnalyseTone(const std::string& path, double hz, ToneReport& report) {
    auto result = platform::sound::readWavFile(path);
    if (!result.ok) return false;
    const auto& wav = result.wav;
    const int rate = wav.sampleRate;
    const int channels = wav.channels;
    // Each frame is 20 ms, for example 160 samples at 8000 Hz; a trailing partial frame is
    // skipped.
    const size_t frame = size_t(rate / 50);
    const size_t frames = wav.frames();
    report = {};
    report.totalSeconds = double(frames) / rate;
    const double coeff = 2 * std::cos(2 * kPi * hz / rate);
    for (size_t start = 0; start + frame <= frames; start += frame) {
        double s1 = 0, s2 = 0, energy = 0;
        for (size_t i = 0; i < frame; ++i) {
            // Only the first channel of each frame is read.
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
        // For a pure tone of amplitude A over N samples, the Goertzel power is about (A*N/2)^2, so
        // this gives back A.
        const double amplitude = 2 * std::sqrt(std::max(power, 0.0)) / double(frame);
        // A pure tone gives amplitude = rms * sqrt(2).
        if (amplitude > 0.6 * rms * std::sqrt(2.0)) {
            if (report.firstToneAt < 0) report.firstToneAt = double(start) / rate;
            report.toneSeconds += 0.02;
        }
    }
    return true;
}

bool AnalyseToneResidual(const std::string& path, double hz, double from, double to,
                         ToneResidual& result) {
    auto read = platform::sound::readWavFile(path);
    if (!read.ok) return false;
    const auto& wav = read.wav;
    const int rate = wav.sampleRate;
    const size_t first = size_t(from * rate), last = size_t(to * rate);
    if (last > wav.frames() || first >= last) return false;
    std::vector<double> x(last - first);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = wav.samples[(first + i) * size_t(wav.channels)] / 32768.0;
    // Power at f over the first n samples: its peak is the tone's frequency. Found roughly
    // on a quarter second, then finely on the whole span, whose peak is narrow.
    auto power = [&](double f, size_t n) {
        const double c = 2 * std::cos(2 * kPi * f / rate);
        double s1 = 0, s2 = 0;
        for (size_t i = 0; i < n; ++i) {
            const double s0 = x[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return s1 * s1 + s2 * s2 - c * s1 * s2;
    };
    double best = hz;
    const size_t quarter = std::min(x.size(), size_t(rate / 4));
    // Rough search in 1 Hz steps within 5 percent; for hz 1000 that tries 950 to 1050, each over
    // at most a quarter second.
    for (double f = 0.95 * hz; f <= 1.05 * hz; f += 1.0)
        if (power(f, quarter) > power(best, quarter)) best = f;
    const double rough = best;
    // Fine search in 0.02 Hz steps within 1.5 Hz of the rough peak, over the whole span; best
    // starts at the rough value, so it only moves if a candidate beats it.
    for (double f = rough - 1.5; f <= rough + 1.5; f += 0.02)
        if (power(f, x.size()) > power(best, x.size())) best = f;
    result = {};
    result.hz = best;
    constexpr size_t kBlocksPerSecond = 20;  // 50 ms blocks
    // At 8000 Hz a block is 400 samples; a trailing partial block is skipped.
    const size_t block = size_t(rate) / kBlocksPerSecond;
    double total = 0, left = 0, worst = -1;
    struct Block {
        double total = 0, left = 0, peak = 0;
    };
    std::vector<Block> blocks;
    for (size_t at = 0; at + block <= x.size(); at += block) {
        const ToneFit fit = FitTone(std::span<const double>(x).subspan(at, block), rate, best);
        Block bl;
        bl.left = fit.left;
        bl.total = fit.total;
        for (size_t i = at; i < at + block; ++i) bl.peak = std::max(bl.peak, std::abs(x[i]));
        const double blockLeft = bl.left;
        blocks.push_back(bl);
        total += bl.total;
        result.peak = std::max(result.peak, bl.peak);
        left += blockLeft;
        if (blockLeft > worst) {
            worst = blockLeft;
            result.worstBlockAt = from + double(at) / rate;
        }
    }
    auto db = [](double l, double t) {
        // Both inputs are floored at 1e-20, so a zero leftover gives a large negative value rather
        // than minus infinity; for example left 0.01 and total 1 give -20 dB.
        return 10 * std::log10(std::max(l, 1e-20) / std::max(t, 1e-20));
    };
    result.residualDb = db(left, total);
    // `count` blocks from `at`, as one.
    auto sumOf = [&](size_t at, size_t count) {
        Block sum;
        // The range is cut at the last block, so a window near the end sums fewer blocks.
        for (size_t k = at; k < std::min(at + count, blocks.size()); ++k) {
            sum.left += blocks[k].left;
            sum.total += blocks[k].total;
            sum.peak = std::max(sum.peak, blocks[k].peak);
        }
        return sum;
    };
    Block worstMoment;
    const size_t moment = kBlocksPerSecond / 10;  // 100 ms
    // Two consecutive blocks form a 100 ms moment; the one with the largest leftover is removed
    // from the totals for withoutWorstMomentDb.
    for (size_t k = 0; k + moment <= blocks.size(); ++k)
        if (const Block b = sumOf(k, moment); b.left > worstMoment.left) worstMoment = b;
    result.withoutWorstMomentDb = db(left - worstMoment.left, total - worstMoment.total);
    // The opening half second is the first 10 blocks, or fewer when the span is shorter.
    const Block opening = sumOf(0, kBlocksPerSecond / 2);
    result.firstHalfSecondDb = db(opening.left, opening.total);
    // These start from the whole-span figures, which stay as they are when the span holds fewer
    // than 20 blocks.
    result.cleanestSecondDb = result.residualDb;
    result.cleanestSecondPeak = result.peak;
    // Each run of 20 consecutive blocks is one second; the lowest ratio and that second's peak are
    // kept.
    for (size_t start = 0; start + kBlocksPerSecond <= blocks.size(); ++start) {
        const Block second = sumOf(start, kBlocksPerSecond);
        if (db(second.left, second.total) < result.cleanestSecondDb) {
            result.cleanestSecondDb = db(second.left, second.total);
            result.cleanestSecondPeak = second.peak;
        }
    }
    return true;
}

}  // namespace voicetest
