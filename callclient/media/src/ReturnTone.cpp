// The built-in ring-back recording: 1 s of 450 Hz, then 4 s of silence, as an
// 8 kHz 16-bit mono WAV file image.
#include <cmath>
#include <cstdint>
#include <string>

#include "media/RTPCtrls.h"

namespace morvandel {
namespace {
void Put16(std::string& s, uint16_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
    Put16(s, uint16_t(v & 0xFFFF));
    Put16(s, uint16_t(v >> 16));
}
}  // namespace

std::string BuildReturnTone() {
    constexpr uint32_t kRate = 8000;
    constexpr uint32_t kSamples = kRate * 5;
    constexpr double kPi = 3.14159265358979323846;
    std::string wav;
    wav.reserve(44 + kSamples * 2);
    wav += "RIFF";
    Put32(wav, 36 + kSamples * 2);
    wav += "WAVEfmt ";
    Put32(wav, 16);
    Put16(wav, 1);  // PCM
    Put16(wav, 1);  // mono
    Put32(wav, kRate);
    Put32(wav, kRate * 2);
    Put16(wav, 2);
    Put16(wav, 16);
    wav += "data";
    Put32(wav, kSamples * 2);
    for (uint32_t i = 0; i < kSamples; ++i) {
        double v = 0;
        if (i < kRate) v = 8000.0 * std::sin(2 * kPi * 450.0 * i / kRate);
        Put16(wav, uint16_t(int16_t(std::lround(v))));
    }
    return wav;
}

}  // namespace morvandel
