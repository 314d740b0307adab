// Tone detection in recorded speaker files (Goertzel per 20 ms frame).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace voicetest {

struct ToneReport {
    double toneSeconds = 0;   // frames where the tone dominates
    double loudSeconds = 0;   // frames above the loudness floor, whatever they hold
    double totalSeconds = 0;  // length of the file
    double firstToneAt = -1;  // start of the first tone frame, -1: none
};

// What is left of a recorded tone once the tone itself is taken out.
struct ToneResidual {
    double hz = 0;            // the tone's frequency as it arrived
    double residualDb = 0;    // what is left beside the tone, against the whole, in dB
    double peak = 0;          // the loudest sample, full scale 1
    double worstBlockAt = 0;  // start of the 50 ms block with most left over (seconds)
    // The same over the cleanest second of the span: what the call does where no packet came
    // late (a late packet is concealed, and a machine busy enough delays some).
    double cleanestSecondDb = 0;
    double cleanestSecondPeak = 0;
    // The whole span but its worst 100 ms: a single stall of the machine (a period concealed,
    // the speaker padded) left out, and every other moment of the call in.
    double withoutWorstMomentDb = 0;
    // The span's first half second alone: a call's first moments, where a stall is rare.
    double firstHalfSecondDb = 0;
};

// A block beside a tone at exactly hz, its amplitude and phase fitted by least squares: the
// energy left over and the block's whole energy, in the block's own units.
struct ToneFit {
    double left = 0, total = 0;
};

template <typename Sample>
ToneFit FitTone(std::span<const Sample> block, int rate, double hz) {
    const double step = 2 * M_PI * hz / rate;
    double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
    for (size_t i = 0; i < block.size(); ++i) {
        const double c = std::cos(step * double(i)), s = std::sin(step * double(i));
        const double x = double(block[i]);
        cc += c * c, ss += s * s, cs += c * s, xc += x * c, xs += x * s;
    }
    const double det = cc * ss - cs * cs;
    const double a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
    ToneFit fit;
    for (size_t i = 0; i < block.size(); ++i) {
        const double x = double(block[i]);
        const double d = x - a * std::cos(step * double(i)) - b * std::sin(step * double(i));
        fit.left += d * d;
        fit.total += x * x;
    }
    return fit;
}

// What is left of a block beside a tone at exactly hz, against the whole block, in dB.
inline double ToneResidualDb(std::span<const int16_t> block, int rate, double hz) {
    const ToneFit fit = FitTone(block, rate, hz);
    return 10 * std::log10(std::max(fit.left, 1e-9) / std::max(fit.total, 1e-9));
}

// Writes a mono WAV file holding a sine tone for seconds (8 kHz unless told).
bool WriteTone(const std::string& path, double hz, double seconds, int amplitude = 8000,
               int rate = 8000);
// Takes the tone near hz out of the recording between from and to (seconds): its frequency
// is found to 0.1 Hz, then amplitude and phase are fitted per 50 ms block (a slow drift of
// the clocks stays in the tone; a gap, a step or a click does not). False when the file
// cannot be read or is shorter.
bool AnalyseToneResidual(const std::string& path, double hz, double from, double to,
                         ToneResidual& result);
// Analyses a recorded file for the tone at hz. False when the file cannot be read.
bool AnalyseTone(const std::string& path, double hz, ToneReport& report);

}  // namespace voicetest
