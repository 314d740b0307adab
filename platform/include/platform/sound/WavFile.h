#pragma once

#include <array>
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
    uint16_t formatTag = 0;      // as stored: 1 PCM, 6 A-law, 7 mu-law
    uint16_t bitsPerSample = 0;  // as stored
    // The file ends before its sizes say: wav holds the whole frames present.
    bool truncated = false;
};

// Parses a RIFF WAVE image. Accepts PCM with 8 or 16 bits per sample and
// G.711 mu-law / A-law; every chunk size is checked against what is really there.
// A file cut short inside its data chunk still yields the whole frames present
// (a ring file cut short rings what it has) with `truncated` set, for callers
// that need the whole sound; a trailing partial frame is dropped. A cut inside
// any chunk before the data is an error. An empty data chunk is not: players
// refuse it themselves.
OMBRIX_SOUND_API WavResult parseWav(std::span<const uint8_t> bytes);
OMBRIX_SOUND_API WavResult readWavFile(const std::filesystem::path& path);

// The header of a 16-bit PCM image whose data chunk holds dataBytes; the data
// follows it. A writer that grows a file keeps the sizes at offsets 4 and 40 current.
inline constexpr size_t kWavHeaderSize = 44;
OMBRIX_SOUND_API std::array<uint8_t, kWavHeaderSize> wavHeader(int sampleRate, int channels,
                                                               uint32_t dataBytes);
// Builds a 16-bit PCM RIFF WAVE image.
OMBRIX_SOUND_API std::vector<uint8_t> buildWav(const WavData& wav);
OMBRIX_SOUND_API bool writeWavFile(const std::filesystem::path& path, const WavData& wav,
                                   std::string* error = nullptr);

// Converts interleaved samples to another rate and channel count (linear interpolation).
OMBRIX_SOUND_API std::vector<int16_t> convertPcm(std::span<const int16_t> in, int inRate,
                                                 int inChannels, int outRate, int outChannels);

}  // namespace platform::sound
