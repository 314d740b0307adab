#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace voiceengine {

// Loads a PCM file for playback at the engine rate: a RIFF WAVE file, or raw
// signed 16-bit little-endian mono at 8000 Hz (format 0 or 1) or 16000 Hz (format 2).
std::optional<std::vector<int16_t>> loadPcmFile(const char* path, int format, int startMs,
                                                int stopMs);

// A loaded file being played, 20 ms at a time.
struct FilePlayer {
    std::vector<int16_t> samples;
    size_t position = 0;
    bool loop = false;
    bool mix = false;
    float scale = 1.0f;

    bool active() const { return !samples.empty(); }
    // Adds (or writes, when replace) the next frame into out; stops at the end unless looping.
    void next(int16_t* out, size_t count, bool replace);
};

}  // namespace voiceengine
