/*
 * Converts 16-bit linear samples to and from 8-bit mu-law and A-law codes.
 */
#pragma once

#include <cstdint>

namespace voiceengine::g711 {

uint8_t linearToUlaw(int16_t sample);
int16_t ulawToLinear(uint8_t code);
uint8_t linearToAlaw(int16_t sample);
int16_t alawToLinear(uint8_t code);

}  // namespace voiceengine::g711
