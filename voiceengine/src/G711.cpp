// G.711 companding. Encoding finds the segment from the position of the
// highest set bit; decoding goes through tables built once from the formula.
#include "G711.h"

#include <array>
#include <bit>
#include <cstddef>

namespace voiceengine::g711 {
namespace {

constexpr int kUlawBias = 0x84;

int16_t ulawFormula(uint8_t code) {
    const int inv = uint8_t(~code);
    const int exponent = (inv >> 4) & 0x07;
    const int mantissa = inv & 0x0F;
    const int magnitude = (((mantissa << 3) + kUlawBias) << exponent) - kUlawBias;
    return int16_t((inv & 0x80) ? -magnitude : magnitude);
}

int16_t alawFormula(uint8_t code) {
    const int v = code ^ 0x55;
    const int exponent = (v >> 4) & 0x07;
    const int mantissa = v & 0x0F;
    int magnitude = (mantissa << 4) + 8;
    if (exponent > 0) magnitude = (magnitude + 0x100) << (exponent - 1);
    return int16_t((v & 0x80) ? magnitude : -magnitude);
}

template <int16_t (*F)(uint8_t)>
std::array<int16_t, 256> expansionTable() {
    std::array<int16_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[size_t(i)] = F(uint8_t(i));
    return t;
}

const std::array<int16_t, 256> kUlaw = expansionTable<ulawFormula>();
const std::array<int16_t, 256> kAlaw = expansionTable<alawFormula>();

}  // namespace

uint8_t linearToUlaw(int16_t sample) {
    // Works on the 14-bit magnitude, as the reference coder does.
    int p = sample >> 2;
    int mask = 0xFF;
    if (p < 0) {
        p = -p;
        mask = 0x7F;
    }
    if (p > 8159) p = 8159;
    p += 33;
    const int exponent = std::bit_width(unsigned(p)) - 6;
    if (exponent > 7) return uint8_t(0x7F ^ mask);
    return uint8_t(((exponent << 4) | ((p >> (exponent + 1)) & 0x0F)) ^ mask);
}

uint8_t linearToAlaw(int16_t sample) {
    int s = sample;
    int sign = 0x80;
    if (s < 0) {
        sign = 0x00;
        s = -s - 1;  // A-law is symmetric around -0.5
    }
    if (s > 32767) s = 32767;
    s >>= 3;  // 13-bit magnitude range
    uint8_t code;
    if (s < 32) {
        code = uint8_t(s >> 1);
    } else {
        const int exponent = std::bit_width(unsigned(s)) - 5;  // 1..7
        code = uint8_t((exponent << 4) | ((s >> exponent) & 0x0F));
    }
    return uint8_t((code | sign) ^ 0x55);
}

int16_t ulawToLinear(uint8_t code) {
    return kUlaw[code];
}
int16_t alawToLinear(uint8_t code) {
    return kAlaw[code];
}

}  // namespace voiceengine::g711
