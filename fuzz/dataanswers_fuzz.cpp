// Data-server answers as the client takes them apart: any bytes decode to a
// value or a refusal, and the client's reading of a table-versions answer
// either accepts it whole (every row a named table with a version in range)
// or refuses it with a reason.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dataserver/DataClient.h"
#include "dsproto/Codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dsproto::Value v;
    try {
        v = dsproto::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const dsproto::ProtocolError&) {
        return 0;
    }
    dataserver::StoredVersions versions;
    std::string why;
    if (dataserver::ParseTableVersions(v, versions, why)) {
        for (const auto& [name, version] : versions) {
            if (name.empty() || version < 0) __builtin_trap();
        }
    } else if (why.empty()) {
        __builtin_trap();
    }
    return 0;
}
