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

}  // namespace
}  // namespace voiceengine
