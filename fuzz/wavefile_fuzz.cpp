// The WAV reader on arbitrary bytes, directly and through the tone player's
// loader: what it yields fits the input and survives the writer unchanged.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/sound/WavFile.h"
#include "tones/WaveUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace snd = platform::sound;
    const std::span<const uint8_t> bytes(data, size);
    const snd::WavResult r = snd::parseWav(bytes);
    if (r.ok) {
        const auto& wav = r.wav;
        if (wav.channels < 1 || wav.channels > 8 || wav.samples.size() % wav.channels != 0)
            __builtin_trap();
        if (wav.samples.size() > size) __builtin_trap();  // at least one byte a sample
        const snd::WavResult back = snd::parseWav(snd::buildWav(wav));
        if (!back.ok || back.truncated || back.wav.samples != wav.samples ||
            back.wav.sampleRate != wav.sampleRate || back.wav.channels != wav.channels)
            __builtin_trap();
    } else if (r.error.empty()) {
        __builtin_trap();
    }

    ombrix::TWaveFile file;
    if (file.LoadFromBytes(bytes)) {
        // 16-bit samples, at most twice the input (8-bit ones are widened).
        if (file.Size() <= 0 || file.Size() % 2 != 0 || size_t(file.Size()) > 2 * size)
            __builtin_trap();
    }
    return 0;
}
