/*
 * Reads a sound file whole, turns it into mono samples at the engine rate and cuts it to a time
 * window, then plays those samples out frame by frame. loadPcmFile tells a WAVE file from raw data
 * by its first four bytes. It converts through the platform's WAV parser and convertPcm, and hands
 * the result back as a vector. FilePlayer holds that vector with a read position and either mixes
 * it into or writes it over each output frame, looping or emptying itself at the end.
 */
#include "PcmFile.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "Codecs.h"
#include "platform/sound/WavFile.h"

namespace voiceengine {

std::optional<std::vector<int16_t>> loadPcmFile(const char* path, int format, int startMs,
                                                int stopMs) {
    // An empty path or a negative time fails; a stopMs of 0 means play to the end.
    if (!path || !*path || startMs < 0 || stopMs < 0) return std::nullopt;
    // The ring-back is loaded at every call: each copy below is a peak of the call's memory,
    // so the file is read in one allocation and every stage is let go before the next.
    std::vector<int16_t> pcm;
    {
        std::vector<uint8_t> bytes;
        {
            std::ifstream in(path, std::ios::binary | std::ios::ate);
            if (!in) return std::nullopt;
            const std::streamoff size = in.tellg();
            if (size < 0) return std::nullopt;
            bytes.resize(size_t(size));
            in.seekg(0);
            if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return std::nullopt;
        }
        if (bytes.size() >= 4 && std::memcmp(bytes.data(), "RIFF", 4) == 0) {
            auto wav = platform::sound::parseWav(bytes);
            if (!wav.ok) return std::nullopt;
            bytes = {};
            pcm = platform::sound::convertPcm(wav.wav.samples, wav.wav.sampleRate, wav.wav.channels,
                                              kEngineRate, 1);
        } else {
            if (format < 0 || format > 2) return std::nullopt;
            // Each sample is two bytes, low byte first; an odd trailing byte is dropped.
            std::vector<int16_t> raw(bytes.size() / 2);
            for (size_t i = 0; i < raw.size(); ++i)
                raw[i] = int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
            bytes = {};
            // Formats 0 and 1 both mean 8000 Hz, and format 2 means 16000 Hz.
            pcm = platform::sound::convertPcm(raw, format == 2 ? 16000 : 8000, 1, kEngineRate, 1);
        }
    }
    const size_t perMs = kEngineRate / 1000;
    // A start past the end gives from = size, so the range check below fails. For startMs 500 and
    // stopMs 1500 the window is samples 500*perMs up to 1500*perMs.
    const size_t from = std::min(pcm.size(), size_t(startMs) * perMs);
    const size_t to = stopMs > 0 ? std::min(pcm.size(), size_t(stopMs) * perMs) : pcm.size();
    if (from >= to) return std::nullopt;
    // Cutting the tail first leaves erase fewer samples to move.
    pcm.resize(to);
    pcm.erase(pcm.begin(), pcm.begin() + std::ptrdiff_t(from));
    return pcm;
}

void FilePlayer::next(int16_t* out, size_t count, bool replace) {
    for (size_t i = 0; i < count; ++i) {
        if (position >= samples.size()) {
            // Clearing samples makes active() false, so the caller sees that a non-looping file
            // has ended. Without replace, the rest of out is left as it was.
            if (!loop || samples.empty()) {
                samples.clear();
                if (replace) std::fill(out + i, out + count, 0);
                return;
            }
            position = 0;
        }
        // Mixing adds to what is already in out and then clamps: 30000 at scale 1.0 onto 10000
        // gives 40000, written as 32767.
        const int v = int(float(samples[position++]) * scale) + (replace ? 0 : out[i]);
        out[i] = int16_t(std::clamp(v, -32768, 32767));
    }
}

}  // namespace voiceengine
