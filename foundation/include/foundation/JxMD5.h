// MD5 digests (RFC 1321).
#pragma once

#include <cstddef>
#include <cstdint>

namespace jx {

constexpr size_t MD5_DIGEST_SIZE = 16;

struct TMD5Context {
    uint32_t State[4];
    uint32_t Count[2];  // message length in bits, low word first
    uint8_t Buffer[64];
};

void MD5Init(TMD5Context& ctx);
void MD5Update(TMD5Context& ctx, const void* data, size_t count);
// Writes the 16-byte digest and wipes the context.
void MD5Final(TMD5Context& ctx, uint8_t digest[MD5_DIGEST_SIZE]);
// The digest of len bytes at src into dest, with a fresh context.
void MD5Digest(void* dest, const void* src, size_t len);

}  // namespace jx
