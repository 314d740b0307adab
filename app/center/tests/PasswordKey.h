// The key the data server keeps for a password: its digest in upper-case hex.
#pragma once

#include <cstdint>
#include <string>

#include "morvandel/Morvandel.h"

namespace ombrix::centertest {

inline std::string KeyOf(const std::string& password) {
    std::uint8_t d[16];
    JX_ConvertKey(password.data(), d, static_cast<std::int32_t>(password.size()));
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (auto b : d) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace ombrix::centertest
