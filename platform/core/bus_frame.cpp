/*
 * Serializes a Frame into the little-endian layout declared in bus_frame.h and parses it back off
 * the front of a growing receive buffer. Encode writes the length prefix first. Decode checks that
 * prefix against the fixed header size and kMaxFrame before it reads any field, so a buffer
 * holding only part of a frame is left as it is.
 */
#include "bus_frame.h"

namespace platform::bus {
namespace {

// Writes the low `bytes` bytes of v, least significant first; any higher bytes are dropped.
void PutLE(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t GetLE(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    // Reads from the last byte down, so the bytes 0x34 0x12 with bytes 2 give 0x1234.
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

std::vector<std::uint8_t> Encode(const Frame& f) {
    std::vector<std::uint8_t> out;
    // For example, name "ab" and a 3-byte payload give rest 27 + 2 + 3 = 32, and 36 bytes in all.
    const std::size_t rest = kHeader - 4 + f.name.size() + f.payload.size();
    out.reserve(4 + rest);
    PutLE(out, rest, 4);
    out.push_back(f.kind);
    PutLE(out, f.target, 8);
    PutLE(out, f.wParam, 8);
    PutLE(out, static_cast<std::uint64_t>(f.lParam), 8);
    PutLE(out, f.name.size(), 2);
    out.insert(out.end(), f.name.begin(), f.name.end());
    out.insert(out.end(), f.payload.begin(), f.payload.end());
    return out;
}

int Decode(std::vector<std::uint8_t>& buf, Frame& f) {
    if (buf.size() < 4) return 0;
    const std::size_t rest = GetLE(buf.data(), 4);
    // A length below the fixed fields or above the largest frame is rejected at once rather than
    // waited for.
    if (rest < kHeader - 4 || rest + 4 > kMaxFrame) return -1;
    if (buf.size() < rest + 4) return 0;
    const std::uint8_t* p = buf.data() + 4;
    f.kind = static_cast<Kind>(p[0]);
    f.target = GetLE(p + 1, 8);
    f.wParam = GetLE(p + 9, 8);
    f.lParam = static_cast<std::int64_t>(GetLE(p + 17, 8));
    const std::size_t nameLen = GetLE(p + 25, 2);
    // The name must fit inside the declared length; the payload is whatever remains of it.
    if (nameLen > kMaxName || kHeader - 4 + nameLen > rest) return -1;
    f.name.assign(reinterpret_cast<const char*>(p + 27), nameLen);
    f.payload.assign(p + 27 + nameLen, p + rest);
    // Only a fully parsed frame is removed, so the caller can keep appending to buf.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(rest + 4));
    return 1;
}

}  // namespace platform::bus
