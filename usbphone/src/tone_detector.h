#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelkomora {

// Running state of the touch-tone detector: eight quadrature oscillators summed
// over 81-sample blocks, judged over the last four blocks.
struct ToneDetectorState {
    int32_t Phase[8];
    float Energy[4];
    float Acc[4][16];
    int32_t Countdown;
    int32_t LastIndex;
};
static_assert(sizeof(ToneDetectorState) == 312);

// The characters by row * 4 + column.
inline constexpr char kToneDigits[] = "123A456B789C*0#D";

void ResetToneDetector(ToneDetectorState& state);

// Runs the detector over count samples and appends each newly recognised
// character to out, never writing more than capacity characters in total
// (outCount counts what out already holds). Returns the number appended.
int DetectTones(ToneDetectorState& state, const int16_t* samples, size_t count, char* out,
                int& outCount, int capacity);

// Convenience for tests and tools: the characters found in a whole buffer.
std::string DetectTones(ToneDetectorState& state, const int16_t* samples, size_t count);

}  // namespace pelkomora
