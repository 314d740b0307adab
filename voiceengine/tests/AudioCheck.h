#pragma once
// Helpers for tests that judge audio: tone files and Goertzel tone detection.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace voicetest {

// A mono signal at `rate`: silence, then a tone from `start` for `length` seconds, then silence.
inline std::vector<int16_t> toneSignal(int rate, double total, double freq, double start,
                                       double length, double amplitude = 12000) {
    std::vector<int16_t> s(size_t(total * rate));
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = double(i) / rate;
        if (t >= start && t < start + length)
            s[i] = int16_t(amplitude * std::sin(2 * M_PI * freq * t));
    }
    return s;
}

// Power of one frequency in a block (Goertzel), normalised by the block's length.
inline double goertzel(std::span<const int16_t> block, int rate, double freq) {
    const double w = 2 * M_PI * freq / rate;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (int16_t x : block) {
        const double s0 = x + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return power / (double(block.size()) * double(block.size()));
}

inline double energy(std::span<const int16_t> block) {
    double e = 0;
    for (int16_t x : block) e += double(x) * x;
    return e / double(block.size());
}

// Seconds of 20 ms blocks in which `freq` carries most of the block's energy.
inline double toneSeconds(std::span<const int16_t> signal, int rate, double freq) {
    const size_t block = size_t(rate / 50);
    int count = 0;
    for (size_t at = 0; at + block <= signal.size(); at += block) {
        auto b = signal.subspan(at, block);
        const double e = energy(b);
        if (e < 1e4) continue;  // below about -35 dBFS: nothing heard
        // A pure tone of amplitude A has Goertzel power A^2/4 and energy A^2/2.
        if (goertzel(b, rate, freq) * 2 > 0.5 * e) ++count;
    }
    return count * 0.02;
}

inline int16_t peak(std::span<const int16_t> signal) {
    int p = 0;
    for (int16_t x : signal) p = std::max(p, std::abs(int(x)));
    return int16_t(std::min(p, 32767));
}

}  // namespace voicetest
