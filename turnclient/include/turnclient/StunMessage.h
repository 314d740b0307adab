// Relay wire format: a small subset of TURN message framing (20-byte header,
// 4-byte aligned attributes, short-term credentials) plus ChannelData frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace turn {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kHeaderSize = 20;
constexpr size_t kMaxMessage = 4096;

enum Method : uint16_t {
    kAllocate = 0x003,
    kRefresh = 0x004,
    kCreatePermission = 0x008,
    kChannelBind = 0x009,
};

enum class MsgClass : uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

enum Attr : uint16_t {
    kAttrUsername = 0x0006,
    kAttrMessageIntegrity = 0x0008,
    kAttrErrorCode = 0x0009,
    kAttrChannelNumber = 0x000C,
    kAttrLifetime = 0x000D,
    kAttrXorPeerAddress = 0x0012,
    kAttrXorRelayedAddress = 0x0016,
    kAttrRequestedTransport = 0x0019,
    kAttrXorMappedAddress = 0x0020,
};

constexpr uint8_t kTransportTcp = 6;
constexpr uint8_t kTransportUdp = 17;

// IPv4 address and port in host order.
struct Endpoint {
    uint32_t ip = 0;
    uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

struct Message {
    uint16_t method = 0;
    MsgClass cls = MsgClass::Request;
    std::array<uint8_t, 12> txid{};
    struct Attribute {
        uint16_t type;
        std::vector<uint8_t> value;
    };
    std::vector<Attribute> attrs;

    void AddBytes(uint16_t type, const void* data, size_t len);
    void AddString(uint16_t type, std::string_view s) { AddBytes(type, s.data(), s.size()); }
    void AddU32(uint16_t type, uint32_t v);
    void AddXorAddress(uint16_t type, Endpoint ep);
    void AddError(uint16_t code, std::string_view reason);

    const Attribute* Find(uint16_t type) const;
    std::optional<uint32_t> GetU32(uint16_t type) const;
    std::optional<Endpoint> GetXorAddress(uint16_t type) const;
    std::optional<std::string> GetString(uint16_t type) const;
    // The error code (class*100 + number) of an error response, 0 when absent.
    int ErrorCode() const;
};

// Serialises; with a non-empty key a MESSAGE-INTEGRITY attribute is appended.
std::vector<uint8_t> Encode(const Message& msg, std::string_view key);

enum class FrameKind { NeedMore, Stun, ChannelData, Invalid };

// Looks at the front of a byte stream and tells what the next frame is and
// how many bytes it takes (ChannelData frames are padded to 4 bytes on streams).
FrameKind PeekFrame(const uint8_t* data, size_t len, size_t& frameLen, bool stream = true);

// Parses one complete message; false when malformed.
bool Decode(const uint8_t* data, size_t len, Message& out);

// True when the message carries a MESSAGE-INTEGRITY that matches key.
bool CheckIntegrity(const uint8_t* data, size_t len, std::string_view key);

// ChannelData: channel number (0x4000-0x7FFF), length, payload.
std::vector<uint8_t> EncodeChannelData(uint16_t channel, const uint8_t* data, size_t len,
                                       bool stream);

std::array<uint8_t, 12> NewTransactionId();

}  // namespace turn
