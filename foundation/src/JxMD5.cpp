/*
 * Computes MD5 digests, either in one call or incrementally. MD5Init loads the starting state,
 * MD5Update feeds bytes through the context's 64-byte buffer and hashes each full block with
 * Transform, and MD5Final pads the message, appends its bit length, writes the digest and wipes
 * the context. Calls must run Init, then any number of Updates, then Final once; after Final the
 * context must be initialised again before reuse.
 */
#include "foundation/JxMD5.h"

#include <string.h>

#include <cstring>

namespace jx {
namespace {

// Reads four bytes as a little-endian word. On little-endian hosts memcpy gives the same value in
// one load with no alignment demand on p; elsewhere the bytes are assembled one by one.
inline uint32_t Load32(const uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
#else
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
#endif
}

// Writes v as four little-endian bytes whatever the host byte order.
inline void Store32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// n must be 1 to 31, since a shift by 32 is undefined; the steps use 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// The four auxiliary functions, in forms that compile to few instructions.
#define JX_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define JX_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define JX_H(x, y, z) ((x) ^ (y) ^ (z))
#define JX_I(x, y, z) ((y) ^ ((x) | ~(z)))
// JX_STEP expands to two statements, so it must stand as a whole statement and never as the body
// of an unbraced if or loop. Only its first argument changes; the rotating order of a, d, c, b in
// the calls below takes the place of renaming the words after each step.
#define JX_STEP(f, a, b, c, d, x, t, s)  \
    (a) += f((b), (c), (d)) + (x) + (t); \
    (a) = Rotl((a), (s)) + (b)

// Transforms n consecutive 64-byte blocks.
void Transform(uint32_t state[4], const uint8_t* p, size_t n) {
    // The state stays in locals across all n blocks and is written back once at the end.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; n > 0; --n, p += 64) {
        const uint32_t x0 = Load32(p), x1 = Load32(p + 4), x2 = Load32(p + 8), x3 = Load32(p + 12),
                       x4 = Load32(p + 16), x5 = Load32(p + 20), x6 = Load32(p + 24),
                       x7 = Load32(p + 28), x8 = Load32(p + 32), x9 = Load32(p + 36),
                       x10 = Load32(p + 40), x11 = Load32(p + 44), x12 = Load32(p + 48),
                       x13 = Load32(p + 52), x14 = Load32(p + 56), x15 = Load32(p + 60);
        // Copies of the chaining words, added back after the 64 steps.
        const uint32_t sa = a, sb = b, sc = c, sd = d;

        // Four rounds of 16 steps, each with its own auxiliary function, word order, constants and
        // shift amounts; changing any one value changes every digest.
        JX_STEP(JX_F, a, b, c, d, x0, 0xd76aa478, 7);
        JX_STEP(JX_F, d, a, b, c, x1, 0xe8c7b756, 12);
        JX_STEP(JX_F, c, d, a, b, x2, 0x242070db, 17);
        JX_STEP(JX_F, b, c, d, a, x3, 0xc1bdceee, 22);
        JX_STEP(JX_F, a, b, c, d, x4, 0xf57c0faf, 7);
        JX_STEP(JX_F, d, a, b, c, x5, 0x4787c62a, 12);
        JX_STEP(JX_F, c, d, a, b, x6, 0xa8304613, 17);
        JX_STEP(JX_F, b, c, d, a, x7, 0xfd469501, 22);
        JX_STEP(JX_F, a, b, c, d, x8, 0x698098d8, 7);
        JX_STEP(JX_F, d, a, b, c, x9, 0x8b44f7af, 12);
        JX_STEP(JX_F, c, d, a, b, x10, 0xffff5bb1, 17);
        JX_STEP(JX_F, b, c, d, a, x11, 0x895cd7be, 22);
        JX_STEP(JX_F, a, b, c, d, x12, 0x6b901122, 7);
        JX_STEP(JX_F, d, a, b, c, x13, 0xfd987193, 12);
        JX_STEP(JX_F, c, d, a, b, x14, 0xa679438e, 17);
        JX_STEP(JX_F, b, c, d, a, x15, 0x49b40821, 22);

        JX_STEP(JX_G, a, b, c, d, x1, 0xf61e2562, 5);
        JX_STEP(JX_G, d, a, b, c, x6, 0xc040b340, 9);
        JX_STEP(JX_G, c, d, a, b, x11, 0x265e5a51, 14);
        JX_STEP(JX_G, b, c, d, a, x0, 0xe9b6c7aa, 20);
        JX_STEP(JX_G, a, b, c, d, x5, 0xd62f105d, 5);
        JX_STEP(JX_G, d, a, b, c, x10, 0x02441453, 9);
        JX_STEP(JX_G, c, d, a, b, x15, 0xd8a1e681, 14);
        JX_STEP(JX_G, b, c, d, a, x4, 0xe7d3fbc8, 20);
        JX_STEP(JX_G, a, b, c, d, x9, 0x21e1cde6, 5);
        JX_STEP(JX_G, d, a, b, c, x14, 0xc33707d6, 9);
        JX_STEP(JX_G, c, d, a, b, x3, 0xf4d50d87, 14);
        JX_STEP(JX_G, b, c, d, a, x8, 0x455a14ed, 20);
        JX_STEP(JX_G, a, b, c, d, x13, 0xa9e3e905, 5);
        JX_STEP(JX_G, d, a, b, c, x2, 0xfcefa3f8, 9);
        JX_STEP(JX_G, c, d, a, b, x7, 0x676f02d9, 14);
        JX_STEP(JX_G, b, c, d, a, x12, 0x8d2a4c8a, 20);

        JX_STEP(JX_H, a, b, c, d, x5, 0xfffa3942, 4);
        JX_STEP(JX_H, d, a, b, c, x8, 0x8771f681, 11);
        JX_STEP(JX_H, c, d, a, b, x11, 0x6d9d6122, 16);
        JX_STEP(JX_H, b, c, d, a, x14, 0xfde5380c, 23);
        JX_STEP(JX_H, a, b, c, d, x1, 0xa4beea44, 4);
        JX_STEP(JX_H, d, a, b, c, x4, 0x4bdecfa9, 11);
        JX_STEP(JX_H, c, d, a, b, x7, 0xf6bb4b60, 16);
        JX_STEP(JX_H, b, c, d, a, x10, 0xbebfbc70, 23);
        JX_STEP(JX_H, a, b, c, d, x13, 0x289b7ec6, 4);
        JX_STEP(JX_H, d, a, b, c, x0, 0xeaa127fa, 11);
        JX_STEP(JX_H, c, d, a, b, x3, 0xd4ef3085, 16);
        JX_STEP(JX_H, b, c, d, a, x6, 0x04881d05, 23);
        JX_STEP(JX_H, a, b, c, d, x9, 0xd9d4d039, 4);
        JX_STEP(JX_H, d, a, b, c, x12, 0xe6db99e5, 11);
        JX_STEP(JX_H, c, d, a, b, x15, 0x1fa27cf8, 16);
        JX_STEP(JX_H, b, c, d, a, x2, 0xc4ac5665, 23);

        JX_STEP(JX_I, a, b, c, d, x0, 0xf4292244, 6);
        JX_STEP(JX_I, d, a, b, c, x7, 0x432aff97, 10);
        JX_STEP(JX_I, c, d, a, b, x14, 0xab9423a7, 15);
        JX_STEP(JX_I, b, c, d, a, x5, 0xfc93a039, 21);
        JX_STEP(JX_I, a, b, c, d, x12, 0x655b59c3, 6);
        JX_STEP(JX_I, d, a, b, c, x3, 0x8f0ccc92, 10);
        JX_STEP(JX_I, c, d, a, b, x10, 0xffeff47d, 15);
        JX_STEP(JX_I, b, c, d, a, x1, 0x85845dd1, 21);
        JX_STEP(JX_I, a, b, c, d, x8, 0x6fa87e4f, 6);
        JX_STEP(JX_I, d, a, b, c, x15, 0xfe2ce6e0, 10);
        JX_STEP(JX_I, c, d, a, b, x6, 0xa3014314, 15);
        JX_STEP(JX_I, b, c, d, a, x13, 0x4e0811a1, 21);
        JX_STEP(JX_I, a, b, c, d, x4, 0xf7537e82, 6);
        JX_STEP(JX_I, d, a, b, c, x11, 0xbd3af235, 10);
        JX_STEP(JX_I, c, d, a, b, x2, 0x2ad7d2bb, 15);
        JX_STEP(JX_I, b, c, d, a, x9, 0xeb86d391, 21);

        // Adding the saved words back makes each block's output depend on both the state before it
        // and the block itself.
        a += sa;
        b += sb;
        c += sc;
        d += sd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef JX_F
#undef JX_G
#undef JX_H
#undef JX_I
#undef JX_STEP

}  // namespace

void MD5Init(TMD5Context& ctx) {
    ctx.State[0] = 0x67452301;
    ctx.State[1] = 0xefcdab89;
    ctx.State[2] = 0x98badcfe;
    ctx.State[3] = 0x10325476;
    ctx.Count[0] = ctx.Count[1] = 0;
}

void MD5Update(TMD5Context& ctx, const void* data, size_t count) {
    if (count == 0) return;
    const auto* p = static_cast<const uint8_t*>(data);
    // Count holds the message length in bits, low word first, so the bytes already buffered are
    // that length divided by 8, modulo 64. After 100 bytes, Count[0] is 800 and have is 36.
    size_t have = (ctx.Count[0] >> 3) & 63;
    // The 64-bit bit total wraps on overflow. have was read from the old count, so updating it
    // here does not disturb the buffering below.
    const uint64_t bits = (uint64_t{ctx.Count[1]} << 32 | ctx.Count[0]) + (uint64_t{count} << 3);
    ctx.Count[0] = static_cast<uint32_t>(bits);
    ctx.Count[1] = static_cast<uint32_t>(bits >> 32);

    if (have) {
        const size_t need = 64 - have;
        // Too little to complete the block, so the bytes are only buffered.
        if (count < need) {
            std::memcpy(ctx.Buffer + have, p, count);
            return;
        }
        // Completing the buffered block first keeps block boundaries at multiples of 64 bytes in
        // the message.
        std::memcpy(ctx.Buffer + have, p, need);
        Transform(ctx.State, ctx.Buffer, 1);
        p += need;
        count -= need;
    }
    // Whole blocks straight from the input.
    if (count >= 64) {
        Transform(ctx.State, p, count / 64);
        // Advances past the bytes just hashed, which is count rounded down to a multiple of 64;
        // 150 bytes hash 2 blocks and leave 22.
        p += count & ~size_t{63};
        count &= 63;
    }
    // The tail goes to the start of the buffer, which holds nothing at this point.
    if (count) std::memcpy(ctx.Buffer, p, count);
}

void MD5Final(TMD5Context& ctx, uint8_t digest[MD5_DIGEST_SIZE]) {
    size_t have = (ctx.Count[0] >> 3) & 63;
    // The 0x80 byte marks the end of the message; there is always room, because have is at most 63
    // here.
    ctx.Buffer[have++] = 0x80;
    // The last 8 bytes of the final block must hold the length, so at most 56 bytes may be used
    // after the marker. With 60 bytes buffered, have becomes 61 and the padding spills into an
    // extra block; with 55 bytes, have becomes 56 and one block suffices.
    if (have > 56) {
        std::memset(ctx.Buffer + have, 0, 64 - have);
        Transform(ctx.State, ctx.Buffer, 1);
        have = 0;
    }
    std::memset(ctx.Buffer + have, 0, 56 - have);
    Store32(ctx.Buffer + 56, ctx.Count[0]);
    Store32(ctx.Buffer + 60, ctx.Count[1]);
    Transform(ctx.State, ctx.Buffer, 1);
    // The digest is the four state words, each written little-endian.
    for (int i = 0; i < 4; ++i) Store32(digest + 4 * i, ctx.State[i]);
    // Clears the whole context, state and buffer included.
    explicit_bzero(&ctx, sizeof(ctx));
}

// dest must have room for MD5_DIGEST_SIZE bytes.
void MD5Digest(void* dest, const void* src, size_t len) {
    TMD5Context ctx;
    MD5Init(ctx);
    MD5Update(ctx, src, len);
    MD5Final(ctx, static_cast<uint8_t*>(dest));
}

}  // namespace jx
