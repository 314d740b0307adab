// Packets and playout for tests that drive one Channel directly.
#pragma once

#include <cstdint>
#include <vector>

#include "Channel.h"
#include "G711.h"
#include "Rtp.h"

namespace voiceengine::test {

// One 20 ms PCMU packet of a steady level.
inline std::vector<uint8_t> pcmuPacket(uint32_t ssrc, uint16_t sequence, uint32_t timestamp,
                                       int16_t level = 8000) {
    rtp::Header h;
    h.payloadType = 0;
    h.sequence = sequence;
    h.timestamp = timestamp;
    h.ssrc = ssrc;
    const std::vector<uint8_t> payload(160, g711::linearToUlaw(level));
    std::vector<uint8_t> out;
    rtp::build(h, payload, out);
    return out;
}

// Pulls `frames` playout frames from the channel, one after the other.
inline std::vector<int16_t> playOut(Channel& ch, int frames) {
    std::vector<int16_t> heard;
    for (int i = 0; i < frames; ++i) {
        std::vector<int16_t> frame(kPlayoutFrame, 0);
        ch.mixPlayout(frame);
        heard.insert(heard.end(), frame.begin(), frame.end());
    }
    return heard;
}

}  // namespace voiceengine::test
