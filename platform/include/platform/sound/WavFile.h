#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/sound/Export.h"

namespace platform::sound {

// A RIFF WAVE sound held in memory as signed 16-bit interleaved samples.
struct WavData {
    int sampleRate = 0;
    int channels = 0;
    std::vector<int16_t> samples;  // interleaved

    size_t frames() const { return channels > 0 ? samples.size() / channels : 0; }
};

struct WavResult {
    bool ok = false;
    std::string error;  // empty when ok
    WavData wav;
};

// Parses a RIFF WAVE image. Accepts PCM with 8 or 16 bits per sample and
// G.711 mu-law / A-law; every chunk size is checked against what is really there.
OMBRIX_SOUND_API WavResult parseWav(std::span<const uint8_t> bytes);
OMBRIX_SOUND_API WavResult readWavFile(const std::filesystem::path& path);

// Builds a 16-bit PCM RIFF WAVE image.
OMBRIX_SOUND_API std::vector<uint8_t> buildWav(const WavData& wav);
OMBRIX_SOUND_API bool writeWavFile(const std::filesystem::path& path, const WavData& wav,
                                   std::string* error = nullptr);

// Converts interleaved samples to another rate and channel count (linear interpolation).
OMBRIX_SOUND_API std::vector<int16_t> convertPcm(std::span<const int16_t> in, int inRate,
                                                 int inChannels, int outRate, int outChannels);

}  // namespace platform::sound
