#pragma once

#include <algorithm>
#include <numeric>
#include <span>

#include "Codecs.h"

namespace voiceengine {

// The audio thread's period while nothing sends: the usual packet time.
constexpr int kDefaultAudioPeriod = 2 * kAudioFrame;
// The longest period the audio thread's buffers take.
constexpr int kMaxAudioPeriod = 6 * kAudioFrame;

// The audio thread's period in engine samples for the packet times (engine samples) of the
// channels that send, 0 standing for a channel that does not: their greatest common period,
// so that every packet leaves in the wake that captures its last frame. Whole 10 ms frames,
// at most kMaxAudioPeriod.
inline int audioPeriod(std::span<const int> packetTimes) {
    int period = 0;
    for (const int p : packetTimes)
        if (p > 0) period = std::gcd(period, p);
    if (period == 0) return kDefaultAudioPeriod;
    int frames = std::max(1, period / kAudioFrame);
    // The largest whole divisor that fits: packets still end on period boundaries.
    for (int divisor = std::min(frames, kMaxAudioPeriod / kAudioFrame); divisor >= 1; --divisor) {
        if (frames % divisor == 0) {
            frames = divisor;
            break;
        }
    }
    return frames * kAudioFrame;
}

}  // namespace voiceengine
