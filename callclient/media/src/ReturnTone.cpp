// The built-in ring-back recording: 1 s of 450 Hz, then 4 s of silence, at
// 8 kHz mono, 16-bit PCM.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "media/RTPCtrls.h"
#include "platform/sound/WavFile.h"

namespace morvandel {

// Written in small blocks as it is generated: the recording is needed once, at the
// first line, and a whole-file image would stay behind in that thread's heap.
bool WriteReturnTone(const std::string& path) {
    constexpr int kRate = 8000;
    constexpr size_t kSamples = size_t(kRate) * 5;
    constexpr double kPi = 3.14159265358979323846;
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) return false;
    const auto header = platform::sound::wavHeader(kRate, 1, uint32_t(kSamples * 2));
    bool ok = std::fwrite(header.data(), 1, header.size(), file.get()) == header.size();
    uint8_t block[1024];
    for (size_t i = 0; ok && i < kSamples;) {
        size_t n = 0;
        for (; n < sizeof block && i < kSamples; n += 2, ++i) {
            const auto s =
                i < size_t(kRate)
                    ? int16_t(std::lround(8000.0 * std::sin(2 * kPi * 450.0 * double(i) / kRate)))
                    : int16_t(0);
            block[n] = uint8_t(uint16_t(s));
            block[n + 1] = uint8_t(uint16_t(s) >> 8);
        }
        ok = std::fwrite(block, 1, n, file.get()) == n;
    }
    return std::fclose(file.release()) == 0 && ok;
}

}  // namespace morvandel
