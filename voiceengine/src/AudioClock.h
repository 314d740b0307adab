#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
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

// When, within the microphone's period, the speaker's period is written. Packets handed over
// by the host come on the peer's clock, at any point of our period: one that comes just after
// the wake would wait a whole period for the next one. So the speaker's write follows the
// point (circular, in the period) at which the packets of the last second or two stopped
// coming, plus a guard. Right before the microphone's wake it stays with the wake: no second
// wake for little gain. It moves later at once and earlier slowly (see settle).
class PlayoutPhase {
public:
    static constexpr int64_t kGuardNs = 2'000'000;
    static constexpr int64_t kWindowNs = 1'000'000'000;
    static constexpr int64_t kBinNs = 1'000'000;
    // A period this short makes a packet wait little: it keeps one wake.
    static constexpr int64_t kOneWakeNs = 10'000'000;
    static constexpr size_t kBins = 64;

    // A wake of the microphone at `wakeNs` (period `periodNs`); `arrivalsNs` holds, per
    // channel, when its latest packet was handed over (0: none). Returns how long after the
    // wake the speaker's period is written.
    int64_t wake(int64_t wakeNs, int64_t periodNs, std::span<const int64_t> arrivalsNs) {
        const int64_t since = wakeNs - lastWake_;
        if (periodNs != period_ || lastWake_ == 0) {
            period_ = periodNs;
            current_.fill(0);
            previous_.fill(0);
            windowStart_ = wakeNs;
            delay_ = -1;
        } else if (periodNs > kOneWakeNs && size_t(periodNs / kBinNs) <= kBins) {
            for (const int64_t a : arrivalsNs) {
                if (a < lastWake_ || a >= wakeNs) continue;
                const size_t bin = size_t((a - lastWake_) % periodNs / kBinNs);
                ++current_[bin];
            }
        }
        if (wakeNs - windowStart_ >= kWindowNs) {
            previous_ = current_;
            current_.fill(0);
            windowStart_ = wakeNs;
            rolledSinceMove_ = true;
        }
        lastWake_ = wakeNs;
        // A quick wake catches up with the microphone's backlog: nothing waits for it.
        if (since < periodNs / 2 || periodNs <= kOneWakeNs) return 0;
        const int64_t end = clusterEnd(size_t(periodNs / kBinNs));
        if (end < 0) {
            delay_ = -1;
            return 0;
        }
        // Right before the next wake: that wake plays them.
        const bool withWake = end + kGuardNs >= periodNs && end + kGuardNs / 2 <= periodNs;
        return settle(withWake ? 0 : (end + kGuardNs) % periodNs, withWake);
    }

private:
    // A move of the write is heard. Earlier, it takes the period before the packets that come
    // last in it (concealed); across the wake, two writes come a period too close together.
    // So the write follows later arrivals at once within the period, stays at its end when they
    // move to just before the wake, and goes earlier by a bin a window only.
    int64_t settle(int64_t target, bool withWake) {
        const int64_t diff = target - delay_;
        if (delay_ < 0) {
            delay_ = target;
        } else if (withWake && delay_ > period_ / 2) {
            // Later still, past the wake: the write stays at the end of the period.
        } else if (diff > 0 && diff <= period_ / 2) {
            delay_ = target;
        } else if (diff != 0 && rolledSinceMove_) {
            delay_ = diff < 0 ? std::max(target, delay_ - kBinNs)
                              : std::max<int64_t>(0, delay_ - kBinNs);
            rolledSinceMove_ = false;
        }
        return delay_;
    }

    // Where in the period the arrivals end: the end of the longest run of bins without any
    // (a rare stray one does not count once there are enough). -1: none, or no such run.
    int64_t clusterEnd(size_t bins) const {
        if (bins > kBins) return -1;
        std::array<int, kBins> counts{};
        int total = 0;
        for (size_t i = 0; i < bins; ++i) total += counts[i] = current_[i] + previous_[i];
        if (total == 0) return -1;
        const auto taken = [&](size_t i) { return counts[i % bins] * kStrayShare > total; };
        size_t bestStart = 0, bestLength = 0;
        for (size_t i = 0; i < bins; ++i) {
            if (taken(i) || !taken(i + bins - 1)) continue;  // runs start after a taken bin
            size_t length = 0;
            while (length < bins && !taken(i + length)) ++length;
            if (length > bestLength) {
                bestLength = length;
                bestStart = i;
            }
        }
        if (bestLength == 0) return -1;
        return int64_t(bestStart == 0 ? bins : bestStart) * kBinNs;
    }

    // A bin with no more than a fiftieth of the arrivals is a stray.
    static constexpr int kStrayShare = 50;

    int64_t lastWake_ = 0;
    int64_t period_ = 0;
    int64_t delay_ = -1;            // the write's delay after the wake; -1: none learnt
    bool rolledSinceMove_ = false;  // a window ended since the write last moved earlier
    int64_t windowStart_ = 0;
    std::array<uint16_t, kBins> current_{};   // arrivals per bin, this window
    std::array<uint16_t, kBins> previous_{};  // the same, the window before
};

}  // namespace voiceengine
