// The message bus's wire frame: u32 length of what follows, u8 kind, u64 target,
// u64 wParam, i64 lParam, u16 name length, name, payload. All little-endian.
// Kept apart from the bus so that it can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::bus {

enum Kind : std::uint8_t { kPost = 1, kCopyData = 2, kReply = 3, kSend = 4 };
constexpr std::size_t kHeader = 4 + 1 + 8 + 8 + 8 + 2;
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxPayload = 64 * 1024;
constexpr std::size_t kMaxFrame = kHeader + kMaxName + kMaxPayload;

struct Frame {
    Kind kind = kPost;
    std::uint64_t target = 0;
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;
    std::string name;
    std::vector<std::uint8_t> payload;
};

std::vector<std::uint8_t> Encode(const Frame& f);
// Takes one whole frame off the front of buf. -1 malformed, 0 incomplete, 1 done.
int Decode(std::vector<std::uint8_t>& buf, Frame& f);

}  // namespace platform::bus
