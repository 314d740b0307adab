/*
 * Checks the G.711 mu-law and A-law conversions three ways: fixed sample/code pairs in both
 * directions, a decode-then-encode round trip of all 256 codes, and a bound on the
 * encode-then-decode error across the 16-bit range.
 */
#include "G711.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace voiceengine::g711;

TEST(G711, KnownTableValues) {
    struct Enc {
        int16_t linear;
        uint8_t ulaw, alaw;
    };
    const Enc enc[] = {
        {0, 0xFF, 0xD5},     {-1, 0x7E, 0x55},    {1000, 0xCE, 0xFA},
        {-1000, 0x4E, 0x7A}, {32767, 0x80, 0xAA}, {-32768, 0x00, 0x2A},
    };
    for (const auto& e : enc) {
        EXPECT_EQ(linearToUlaw(e.linear), e.ulaw) << e.linear;
        EXPECT_EQ(linearToAlaw(e.linear), e.alaw) << e.linear;
    }
    struct Dec {
        uint8_t code;
        int16_t ulaw, alaw;
    };
    const Dec dec[] = {
        {0x00, -32124, -5504}, {0x80, 32124, 5504},   {0xFF, 0, 848},
        {0x7F, 0, -848},       {0xD5, 716, 8},        {0x55, -716, -8},
        {0xAA, 5372, 32256},   {0x2A, -5372, -32256}, {0xCE, 988, 440},
    };
    for (const auto& d : dec) {
        EXPECT_EQ(ulawToLinear(d.code), d.ulaw) << int(d.code);
        EXPECT_EQ(alawToLinear(d.code), d.alaw) << int(d.code);
    }
}

TEST(G711, EveryCodeSurvivesDecodeAndEncode) {
    for (int c = 0; c < 256; ++c) {
        // mu-law has two zeros (0x7F and 0xFF); both decode to 0, which encodes as 0xFF.
        const uint8_t wantU = c == 0x7F ? 0xFF : uint8_t(c);
        EXPECT_EQ(linearToUlaw(ulawToLinear(uint8_t(c))), wantU) << c;
        // No A-law code is exempted: each of the 256 must come back unchanged.
        EXPECT_EQ(linearToAlaw(alawToLinear(uint8_t(c))), uint8_t(c)) << c;
    }
}

TEST(G711, QuantisationErrorStaysWithinTheSegmentStep) {
    for (int x = -32768; x <= 32767; x += 3) {
        const int16_t s = int16_t(x);
        // The allowed error grows with magnitude, like the segment step: x = 1000 allows 1000 / 16
        // + 16 = 78.
        const int bound = std::abs(x) / 16 + 16;
        // Mu-law clips near full scale: 32767 encodes to 0x80, which decodes to 32124, an error of
        // 643, so beyond ±32000 the limit is 700 instead.
        EXPECT_LE(std::abs(ulawToLinear(linearToUlaw(s)) - x),
                  x > 32000 || x < -32000 ? 700 : bound)
            << x;
        EXPECT_LE(std::abs(alawToLinear(linearToAlaw(s)) - x), bound) << x;
    }
}
