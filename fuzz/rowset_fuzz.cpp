// Feeds arbitrary bytes to the contact file (recordset XML) reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "contactio/ContactFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    ombrix::Rowset rowset;
    std::string error;
    // Success means every row holds exactly one cell per column; a refusal must fill error with a
    // reason, so an empty error after a failed parse traps.
    if (ombrix::ParseRowset(bytes, rowset, &error)) {
        for (const auto& row : rowset.rows)
            if (row.size() != rowset.columns.size()) __builtin_trap();
    } else if (error.empty()) {
        __builtin_trap();
    }
    return 0;
}
