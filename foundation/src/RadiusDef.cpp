/*
 * Holds the packet helpers shared by writer and decoder: result texts, attribute encoders, the
 * attribute parser, and MD5 signing and checking with the key appended after the packet. An
 * attribute's length byte counts its type and length bytes too.
 */
#include "foundation/RadiusDef.h"

#include <cstring>

#include "foundation/Funbase.h"
#include "foundation/JxMD5.h"

namespace jx {

const char* ParserResultText(int code) {
    switch (code) {
        case PARSE_PACKAGE_SIZE:
            return "Package size invalid.";
        case PARSE_DATA_SIZE:
            return "Data size <> Package Size";
        case PARSE_ATTRIB_SIZE:
            return "Attrib size error";
        case PARSE_CHECK_FAIL:
            return "CheckAuthenticator Fail";
        default:
            // Codes without a text, PARSE_OK among them, give an empty string.
            return "";
    }
}

std::u16string TAttribItem::AsText16() const {
    std::u16string s;
    const size_t n = ValueLen() / 2;
    s.reserve(n);
    for (size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char16_t>(Value[2 * i] | (Value[2 * i + 1] << 8)));
    return s;
}

uint8_t* MakeAttribute(uint8_t* buf, uint8_t type, const void* value, size_t len) {
    if (len > ATTRIB_MAX_VALUE) return nullptr;
    buf[0] = type;
    buf[1] = static_cast<uint8_t>(len + 2);
    if (len) std::memcpy(buf + 2, value, len);
    return buf;
}

uint8_t* MakeVendorAttribute(uint8_t* buf, uint8_t subType, const void* value, size_t len) {
    if (len > VENDOR_MAX_VALUE) return nullptr;
    // The vendor id comes first as 4 big-endian bytes, then the sub-type and a length that
    // includes the vendor header.
    PutBE32(buf, VENDOR_ID);
    buf[4] = subType;
    buf[5] = static_cast<uint8_t>(len + VENDOR_HEADER_SIZE);
    if (len) std::memcpy(buf + VENDOR_HEADER_SIZE, value, len);
    return buf;
}

int FormatProtocolData(const uint8_t* packet, size_t len, TAttribList& list) {
    if (len < PACKET_HEADER_SIZE || len > PACKET_MAX_SIZE) return PARSE_PACKAGE_SIZE;
    if (len != GetBE16(packet + PKT_LENGTH)) return PARSE_DATA_SIZE;
    size_t p = PACKET_HEADER_SIZE;
    // At least three bytes must remain; one or two trailing bytes are ignored.
    while (p + 2 < len) {
        const uint8_t l = packet[p + 1];
        // A length below 2 would never advance p; a length running past len would read outside the
        // packet.
        if (l < 2 || p + l > len || l > len - PACKET_HEADER_SIZE) return PARSE_ATTRIB_SIZE;
        list.push_back(TAttribItem{packet[p], l, packet + p + 2});
        p += l;
    }
    return PARSE_OK;
}

bool Sign(uint8_t* buf, size_t len, const uint8_t key[PACKET_KEY_SIZE]) {
    // buf needs PACKET_KEY_SIZE writable bytes after len, because the key is written there and
    // hashed together with the packet, whose authenticator is zeroed first.
    if (len < PACKET_HEADER_SIZE || len > PACKET_MAX_SIGNED) return false;
    std::memcpy(buf + len, key, PACKET_KEY_SIZE);
    std::memset(buf + PKT_AUTHENTICATOR, 0, 16);
    uint8_t digest[16];
    MD5Digest(digest, buf, len + PACKET_KEY_SIZE);
    std::memcpy(buf + PKT_AUTHENTICATOR, digest, 16);
    return true;
}

// Computes the same digest as Sign without writing to packet, feeding 16 zero bytes in place of
// the authenticator.
bool VerifyAuthenticator(const uint8_t* packet, size_t len, const uint8_t key[PACKET_KEY_SIZE]) {
    if (len < PACKET_HEADER_SIZE || len > PACKET_MAX_SIGNED) return false;
    uint8_t digest[16];
    TMD5Context ctx;
    static const uint8_t kZero[16] = {};
    MD5Init(ctx);
    MD5Update(ctx, packet, PKT_AUTHENTICATOR);
    MD5Update(ctx, kZero, 16);
    MD5Update(ctx, packet + PACKET_HEADER_SIZE, len - PACKET_HEADER_SIZE);
    MD5Update(ctx, key, PACKET_KEY_SIZE);
    MD5Final(ctx, digest);
    return CompareBytes(digest, packet + PKT_AUTHENTICATOR, 16);
}

}  // namespace jx
