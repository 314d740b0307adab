#include "foundation/Protocols.h"

#include <cstdio>

namespace jx {

void ConvertKey(void* dest, const void* src, size_t len) {
    MD5Digest(dest, src, len);
}

void AddrToStr(const void* address, std::string& text) {
    const auto* a = static_cast<const uint8_t*>(address);
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3],
                  unsigned{GetBE16(a + 4)});
    text = buf;
}

std::string AddrToStr(const void* address) {
    std::string s;
    AddrToStr(address, s);
    return s;
}

}  // namespace jx
