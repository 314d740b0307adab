// Answers and requests of the data-server link come from the network: decoding
// any bytes must end in a value or a ProtocolError, and a value must survive
// encoding and decoding unchanged (compared as bytes: NaN is never equal).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dsproto/Codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        dsproto::Value v = dsproto::decode(std::string_view(reinterpret_cast<const char*>(data), size));
        const std::string bytes = dsproto::encode(v);
        if (dsproto::encode(dsproto::decode(bytes)) != bytes) __builtin_trap();
    } catch (const dsproto::ProtocolError&) {
    }
    return 0;
}
