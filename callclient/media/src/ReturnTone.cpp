// The built-in ring-back recording: 1 s of 450 Hz, then 4 s of silence, at
// 8 kHz mono.
#include <cmath>
#include <cstdint>

#include "media/RTPCtrls.h"

namespace morvandel {

platform::sound::WavData BuildReturnTone() {
    constexpr int kRate = 8000;
    constexpr double kPi = 3.14159265358979323846;
    platform::sound::WavData wav{kRate, 1, std::vector<int16_t>(size_t(kRate) * 5)};
    for (int i = 0; i < kRate; ++i)
        wav.samples[size_t(i)] =
            int16_t(std::lround(8000.0 * std::sin(2 * kPi * 450.0 * i / kRate)));
    return wav;
}

}  // namespace morvandel
