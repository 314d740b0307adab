// The audio thread's period against the packet times of the channels that send.
#include <gtest/gtest.h>

#include <vector>

#include "AudioClock.h"

namespace voiceengine {
namespace {

TEST(AudioClock, PeriodIsTheGreatestCommonPacketTime) {
    constexpr int ms = kAudioFrame / 10;  // engine samples per millisecond
    struct Case {
        std::vector<int> packetMs;  // 0: a channel that does not send
        int periodMs;
    };
    const Case cases[] = {
        {{}, 20},      {{0, 0}, 20},   {{20}, 20},     {{30}, 30},     {{50}, 50},
        {{0, 30}, 30}, {{20, 30}, 10}, {{30, 60}, 30}, {{40, 60}, 20}, {{10, 50}, 10},
        {{60}, 60},    {{120}, 60},    {{90}, 30},     {{70}, 10},     {{100}, 50},
    };
    for (const Case& c : cases) {
        std::vector<int> samples;
        for (int p : c.packetMs) samples.push_back(p * ms);
        SCOPED_TRACE(testing::PrintToString(c.packetMs));
        EXPECT_EQ(audioPeriod(samples), c.periodMs * ms);
        // Every packet ends on a period boundary.
        for (int p : samples) EXPECT_EQ(p % audioPeriod(samples), 0);
    }
}

// The speaker's write against where in the microphone's period the packets come: ten
// seconds of 30 ms wakes, each packet handed over at `offsetsMs` (in turn) after a wake.
TEST(AudioClock, SpeakerWriteFollowsThePacketsArrivalInThePeriod) {
    constexpr int64_t ms = 1'000'000;
    struct Case {
        const char* what;
        int64_t periodMs;
        std::vector<double> offsetsMs;  // empty: nothing handed over
        int64_t delayMs;                // after the wake, once learned
    };
    std::vector<double> everyMs;
    for (int i = 0; i < 20; ++i) everyMs.push_back(i + 0.5);
    const Case cases[] = {
        {"just after the wake", 30, {0.8}, 3},
        {"mid period", 30, {14.2, 15.6}, 18},
        {"either side of the wake", 30, {29.9, 0.1}, 3},
        {"just before the next wake: that wake plays them", 30, {28.5}, 0},
        {"a millisecond after the wake, 50 ms packets", 50, {1.3}, 4},
        {"spread, the longest gap from 7 ms",
         20,
         {0.5, 2.5, 4.5, 6.5, 11.5, 12.5, 14.5, 16.5, 19.5},
         9},
        {"every millisecond of the period", 20, everyMs, 0},
        {"nothing handed over", 30, {}, 0},
        {"10 ms periods keep one wake", 10, {0.5}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlayoutPhase phase;
        const int64_t period = c.periodMs * ms;
        int64_t wake = 1000 * ms, delay = -1;
        std::vector<int64_t> handed(1, 0);
        for (int n = 0; n < 10000 / c.periodMs; ++n) {
            delay = phase.wake(wake, period, handed);
            if (!c.offsetsMs.empty())
                handed[0] = wake + int64_t(c.offsetsMs[size_t(n) % c.offsetsMs.size()] * 1e6);
            wake += period;
        }
        EXPECT_EQ(delay, c.delayMs * ms);
    }
}

TEST(AudioClock, SpeakerWriteIgnoresAStrayPacketAndQuickWakes) {
    constexpr int64_t ms = 1'000'000, period = 30 * ms;
    PlayoutPhase phase;
    int64_t wake = 1000 * ms;
    std::vector<int64_t> handed(2, 0);  // two channels, one silent
    for (int n = 0; n < 200; ++n) {
        EXPECT_EQ(phase.wake(wake, period, handed), n < 1 ? 0 : 3 * ms) << n;
        // One packet, well into the run, comes late in the period.
        handed[0] = wake + (n == 100 ? 20 * ms : ms / 2);
        wake += period;
    }
    // The microphone's backlog after a stall comes in quick wakes: none waits.
    EXPECT_EQ(phase.wake(wake + 5 * ms, period, handed), 3 * ms);
    EXPECT_EQ(phase.wake(wake + 6 * ms, period, handed), 0);
    // A new period learns afresh.
    EXPECT_EQ(phase.wake(wake + 40 * ms, 20 * ms, handed), 0);
}

TEST(AudioClock, SpeakerWriteMovesEarlierOnlyABinAtATime) {
    // The packets come later in the period for a while and then as before: the write followed
    // them at once, and goes back a millisecond a window. Arrivals that move to just before the
    // next wake keep the write at the end of the period. A write that jumped earlier would take
    // its packets before they came: each jump a concealed period.
    constexpr int64_t ms = 1'000'000, period = 30 * ms;
    struct Case {
        const char* what;
        double beforeMs, duringMs, afterMs;
        int64_t lateDelayMs, finalDelayMs;
    };
    const Case cases[] = {
        {"late for a second, then on time again", 0.5, 6.5, 0.5, 9, 3},
        {"to the wake and back", 26.5, 27.5, 26.5, 29, 29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlayoutPhase phase;
        int64_t wake = 1000 * ms, last = -1, lateDelay = -1;
        std::vector<int64_t> handed(1, 0);
        for (int n = 0; n < 600; ++n) {  // 18 s
            const int64_t delay = phase.wake(wake, period, handed);
            if (last >= 0 && delay < last) {
                EXPECT_EQ(delay, last - ms) << "wake " << n;
            }
            last = delay;
            if (n == 199) lateDelay = delay;
            const double offset = n < 100 ? c.beforeMs : n < 200 ? c.duringMs : c.afterMs;
            handed[0] = wake + int64_t(offset * 1e6);
            wake += period;
        }
        EXPECT_EQ(lateDelay, c.lateDelayMs * ms);
        EXPECT_EQ(last, c.finalDelayMs * ms);
    }
}

}  // namespace
}  // namespace voiceengine
