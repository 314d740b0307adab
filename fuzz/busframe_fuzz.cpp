// The message bus's frame decoder on an arbitrary byte stream: frames are taken
// off the front until the rest is incomplete or malformed; each frame taken
// encodes back to exactly the bytes it consumed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bus_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace bus = platform::bus;
    std::vector<uint8_t> buf(data, data + size);
    size_t offset = 0;
    for (;;) {
        const size_t before = buf.size();
        bus::Frame f;
        const int rc = bus::Decode(buf, f);
        if (rc != 1) {
            if (buf.size() != before) __builtin_trap();  // a refusal consumes nothing
            break;
        }
        if (f.name.size() > bus::kMaxName || f.payload.size() > bus::kMaxPayload) __builtin_trap();
        const auto again = bus::Encode(f);
        const size_t used = before - buf.size();
        if (again.size() != used) __builtin_trap();
        for (size_t i = 0; i < used; ++i) {
            if (again[i] != data[offset + i]) __builtin_trap();
        }
        offset += used;
    }
    return 0;
}
