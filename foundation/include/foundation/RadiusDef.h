// Signalling packet format: 20-byte header (code, identifier, big-endian length,
// 16-byte authenticator) followed by type-length-value attributes; vendor
// containers hold sub-attributes of vendor 10.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jx {

constexpr size_t PACKET_HEADER_SIZE = 20;
constexpr size_t PACKET_MAX_SIZE = 4096;
constexpr size_t PACKET_KEY_SIZE = 16;
// A packet signed in place needs 16 bytes of room behind it for the key.
constexpr size_t PACKET_MAX_SIGNED = PACKET_MAX_SIZE - PACKET_KEY_SIZE;  // 4080
constexpr size_t ATTRIB_MAX_VALUE = 253;
constexpr uint32_t VENDOR_ID = 10;
constexpr size_t VENDOR_HEADER_SIZE = 6;
constexpr size_t VENDOR_MAX_VALUE = 255 - VENDOR_HEADER_SIZE;  // 249

// Header offsets.
constexpr size_t PKT_CODE = 0;
constexpr size_t PKT_IDENTIFIER = 1;
constexpr size_t PKT_LENGTH = 2;
constexpr size_t PKT_AUTHENTICATOR = 4;

// Parser and check results.
enum : int {
    PARSE_OK = 0,
    PARSE_CHECK_FAIL = 7,
    PARSE_PACKAGE_SIZE = 4097,
    PARSE_DATA_SIZE = 4098,
    PARSE_ATTRIB_SIZE = 4099,
};

// Shared attribute types.
enum : uint8_t {
    ATTR_ENDPOINT_ID = 2,
    ATTR_SERVICE_NUMBER = 3,
    ATTR_TEXT = 5,
    ATTR_REASON = 9,
    ATTR_CLIENT_DESC = 26,
    ATTR_TICK = 27,
};
// Sub-types of the client description container.
enum : uint8_t { VSA_CLIENT_TYPE = 16, VSA_CLIENT_NAME = 17 };

// Log text of a parser result ("" for codes without one).
const char* ParserResultText(int code);

inline uint16_t GetBE16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t GetBE32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void PutBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// One parsed attribute; Value points into the parsed packet, which must outlive it.
struct TAttribItem {
    uint8_t Type = 0;
    uint8_t Length = 0;  // as on the wire, counting the two header bytes
    const uint8_t* Value = nullptr;

    size_t ValueLen() const { return Length >= 2 ? Length - 2u : 0u; }
    // Exact sizes a codec checks before it takes a value (7 on a mismatch).
    bool IsInt32() const { return Length == 6; }
    bool IsWord() const { return Length == 4; }
    bool IsByte() const { return Length == 3; }
    bool IsId() const { return Length == 18; }
    // Typed reads never read past the value: too short a value reads as 0.
    int32_t AsInt32() const { return static_cast<int32_t>(AsUInt32()); }
    uint32_t AsUInt32() const { return ValueLen() >= 4 ? GetBE32(Value) : 0; }
    uint16_t AsWord() const { return ValueLen() >= 2 ? GetBE16(Value) : 0; }
    uint8_t AsByte() const { return ValueLen() >= 1 ? Value[0] : 0; }
    std::string AsText() const {
        return std::string(reinterpret_cast<const char*>(Value), ValueLen());
    }
    // Little-endian UTF-16 without terminator; an odd last byte is dropped.
    std::u16string AsText16() const;
};

using TAttribList = std::vector<TAttribItem>;

// Writes type, len + 2 and the value at buf; returns buf, or nullptr (writing
// nothing) when len exceeds 253.
uint8_t* MakeAttribute(uint8_t* buf, uint8_t type, const void* value, size_t len);
// Writes vendor id 10 (big-endian), sub-type, len + 6 and the value; nullptr
// when len exceeds 249.
uint8_t* MakeVendorAttribute(uint8_t* buf, uint8_t subType, const void* value, size_t len);
// Appends one record per attribute of the len-byte packet to list; returns a
// parser result. Reads only the len bytes given.
int FormatProtocolData(const uint8_t* packet, size_t len, TAttribList& list);

// Walks a vendor container's value; calls fn(subType, value, valueLen) for each
// sub-attribute. A sub-length below 6 or one that runs past the container ends the walk.
template <typename Fn>
void ForEachVendorAttribute(const TAttribItem& container, Fn&& fn) {
    const uint8_t* p = container.Value;
    size_t left = container.ValueLen();
    while (left >= VENDOR_HEADER_SIZE) {
        uint8_t subLen = p[5];
        if (subLen < VENDOR_HEADER_SIZE || subLen > left) break;
        fn(p[4], p + VENDOR_HEADER_SIZE, static_cast<size_t>(subLen - VENDOR_HEADER_SIZE));
        p += subLen;
        left -= subLen;
    }
}

// Signs the len-byte packet at buf in place: buf needs len + 16 bytes. False
// (nothing written) when len is below 20 or above 4080.
bool Sign(uint8_t* buf, size_t len, const uint8_t key[PACKET_KEY_SIZE]);
// True when the packet's authenticator matches; packets over 4080 bytes never do.
bool VerifyAuthenticator(const uint8_t* packet, size_t len, const uint8_t key[PACKET_KEY_SIZE]);

}  // namespace jx
