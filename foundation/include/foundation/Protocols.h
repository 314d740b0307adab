// Packet functions plus the address text and the password key conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/JxMD5.h"
#include "foundation/RadiusDef.h"

namespace jx {

// The 16-byte key of a password: its MD5.
void ConvertKey(void* dest, const void* src, size_t len);
// Address: 4 bytes IPv4 in network order, then a 16-bit port (big-endian).
// Text: "a.b.c.d:port".
void AddrToStr(const void* address, std::string& text);
std::string AddrToStr(const void* address);

}  // namespace jx
