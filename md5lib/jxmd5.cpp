// A compact, table-driven MD5 kept apart from the foundation's: this library
// stands alone and shares no code with the deliverables.
#include "jxmd5.h"

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Sine-derived additive constants, one per step.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Rotation amounts: four per round, repeating.
constexpr unsigned kShift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// State of one digest: four chaining words, the bit count fed so far as a 64-bit value split into
// two words, and the bytes of an unfinished block.
struct Context {
    uint32_t state[4];
    uint32_t bitsLow;
    uint32_t bitsHigh;
    uint8_t block[64];
};

// Mixes one 64-byte block into state, reading it as sixteen little-endian words so the result does
// not depend on host byte order.
void Compress(uint32_t state[4], const uint8_t* block) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        const uint8_t* b = block + 4 * i;
        m[i] = uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) |
               (uint32_t{b[3]} << 24);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Each of the 64 steps takes its boolean function and message word index from its round of 16,
    // then rotates the four working words one place.
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned round = i / 16;
        uint32_t f;
        unsigned g;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                g = i;
                break;
            case 1:
                f = (d & b) | (~d & c);
                g = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
                break;
        }
        // s runs from 4 to 23, so neither shift below reaches 32.
        const unsigned s = kShift[round][i % 4];
        const uint32_t sum = a + f + kT[i] + m[g];
        a = d;
        d = c;
        c = b;
        b = b + ((sum << s) | (sum >> (32 - s)));
    }
    // Adding onto the previous state, not replacing it, chains each block to the ones before.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void Feed(Context& ctx, const uint8_t* p, uint32_t len) {
    // Bytes already buffered: after 100 bytes bitsLow is 800, and (800 / 8) mod 64 leaves 36
    // waiting in block.
    unsigned used = (ctx.bitsLow >> 3) & 63;
    // len << 3 loses len's top three bits; the carry test and len >> 29 move them into bitsHigh.
    const uint32_t addBits = len << 3;
    ctx.bitsLow += addBits;
    if (ctx.bitsLow < addBits) ++ctx.bitsHigh;  // carry into the high word
    ctx.bitsHigh += len >> 29;

    // A partial block is filled and compressed first; input too short to fill it is only buffered.
    if (used != 0) {
        const unsigned room = 64 - used;
        if (len < room) {
            memcpy(ctx.block + used, p, len);
            return;
        }
        memcpy(ctx.block + used, p, room);
        Compress(ctx.state, ctx.block);
        p += room;
        len -= room;
    }
    for (; len >= 64; p += 64, len -= 64) Compress(ctx.state, p);
    if (len) memcpy(ctx.block, p, len);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t Jx_md5(void* digest, const void* data,
                                                                 uint32_t len) {
    Context ctx;
    ctx.state[0] = 0x67452301;
    ctx.state[1] = 0xefcdab89;
    ctx.state[2] = 0x98badcfe;
    ctx.state[3] = 0x10325476;
    ctx.bitsLow = ctx.bitsHigh = 0;
    if (len) Feed(ctx, static_cast<const uint8_t*>(data), len);

    // Taken before padding, since feeding the padding advances the count.
    uint8_t lengthBytes[8];
    for (int i = 0; i < 4; ++i) {
        lengthBytes[i] = static_cast<uint8_t>(ctx.bitsLow >> (8 * i));
        lengthBytes[4 + i] = static_cast<uint8_t>(ctx.bitsHigh >> (8 * i));
    }
    static const uint8_t kPad[64] = {0x80};
    const unsigned used = (ctx.bitsLow >> 3) & 63;
    // Padding leaves 56 bytes buffered so the 8 length bytes end a block: "abc" gets 53 and fits
    // one block; used 60 gets 60, spilling into a second. padLen stays within kPad's 64 bytes.
    const unsigned padLen = used < 56 ? 56 - used : 120 - used;
    Feed(ctx, kPad, padLen);
    Feed(ctx, lengthBytes, 8);

    auto* out = static_cast<uint8_t*>(digest);
    for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(ctx.state[i / 4] >> (8 * (i % 4)));
    // Clears the stack copy of input bytes and state.
    explicit_bzero(&ctx, sizeof(ctx));
    return 0;
}
