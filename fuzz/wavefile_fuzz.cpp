#include <cstddef>
#include <cstdint>
#include <span>

#include "tones/WaveUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ombrix::TWaveFile file;
    if (file.LoadFromBytes(std::span<const uint8_t>(data, size))) {
        // What was kept lies inside the input.
        if (file.Size() <= 0 || size_t(file.Size()) > size) __builtin_trap();
    }
    return 0;
}
