/*
 * Builds and parses relay messages: a 20-byte header with type, body length, the fixed cookie and
 * a 12-byte transaction id, then type-length-value attributes padded to 4 bytes. Message holds
 * decoded attributes in order; Encode writes them back, optionally signing with HMAC-SHA1, and
 * CheckIntegrity verifies such a signature on the raw bytes. PeekFrame splits a byte stream into
 * messages and ChannelData frames before Decode parses one. All multi-byte fields are big-endian.
 */
#include "turnclient/StunMessage.h"

#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace turn {
namespace {

void Put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, uint16_t(v >> 16));
    Put16(b, uint16_t(v));
}
uint16_t Get16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
uint32_t Get32(const uint8_t* p) {
    return uint32_t(Get16(p)) << 16 | Get16(p + 2);
}

uint16_t TypeOf(uint16_t method, MsgClass cls) {
    uint16_t c = uint16_t(cls);
    uint16_t m = method & 0x0FFF;
    // Interleaves the class bits into the method: Allocate (0x003) as Request gives 0x0001...
    // rather 0x0003, as Success 0x0103, and as Error 0x0113.
    return uint16_t((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 1) << 4) |
                    ((c & 2) << 7));
}

void SplitType(uint16_t t, uint16_t& method, MsgClass& cls) {
    // Inverse of TypeOf: removes class bits 4 and 8 and closes the gaps in the method bits.
    method = uint16_t((t & 0x000F) | ((t >> 1) & 0x0070) | ((t >> 2) & 0x0F80));
    cls = MsgClass(((t >> 4) & 1) | ((t >> 7) & 2));
}

// Nettle's HMAC-SHA1: a small library with no global set-up, so a client that
// signs a few relay requests does not carry a whole crypto provider in memory.
std::array<uint8_t, 20> Hmac(std::string_view key, const uint8_t* data, size_t len) {
    static_assert(SHA1_DIGEST_SIZE == 20);
    hmac_sha1_ctx ctx;
    hmac_sha1_set_key(&ctx, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
    hmac_sha1_update(&ctx, len, data);
    // The digest is always 20 bytes, which the static_assert ties to SHA1_DIGEST_SIZE.
    std::array<uint8_t, 20> out{};
    hmac_sha1_digest(&ctx, out.size(), out.data());
    return out;
}

}  // namespace

void Message::AddBytes(uint16_t type, const void* data, size_t len) {
    auto p = static_cast<const uint8_t*>(data);
    attrs.push_back({type, std::vector<uint8_t>(p, p + len)});
}

void Message::AddU32(uint16_t type, uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    AddBytes(type, b, 4);
}

void Message::AddXorAddress(uint16_t type, Endpoint ep) {
    // Port is XORed with the cookie's top 16 bits and the address with the whole cookie; byte 1
    // holds address family 1, the only one GetXorAddress accepts.
    uint16_t port = ep.port ^ uint16_t(kMagicCookie >> 16);
    uint32_t ip = ep.ip ^ kMagicCookie;
    uint8_t b[8] = {0,
                    1,
                    uint8_t(port >> 8),
                    uint8_t(port),
                    uint8_t(ip >> 24),
                    uint8_t(ip >> 16),
                    uint8_t(ip >> 8),
                    uint8_t(ip)};
    AddBytes(type, b, 8);
}

void Message::AddError(uint16_t code, std::string_view reason) {
    // The class goes in byte 2 and the number in byte 3: code 438 becomes 4 and 38.
    std::vector<uint8_t> v = {0, 0, uint8_t(code / 100), uint8_t(code % 100)};
    v.insert(v.end(), reason.begin(), reason.end());
    attrs.push_back({kAttrErrorCode, std::move(v)});
}

const Message::Attribute* Message::Find(uint16_t type) const {
    // Returns the first attribute of that type; later duplicates are ignored.
    for (const auto& a : attrs)
        if (a.type == type) return &a;
    return nullptr;
}

std::optional<uint32_t> Message::GetU32(uint16_t type) const {
    auto a = Find(type);
    if (!a || a->value.size() != 4) return std::nullopt;
    return Get32(a->value.data());
}

std::optional<Endpoint> Message::GetXorAddress(uint16_t type) const {
    auto a = Find(type);
    if (!a || a->value.size() != 8 || a->value[1] != 1) return std::nullopt;
    Endpoint ep;
    ep.port = Get16(a->value.data() + 2) ^ uint16_t(kMagicCookie >> 16);
    ep.ip = Get32(a->value.data() + 4) ^ kMagicCookie;
    return ep;
}

std::optional<std::string> Message::GetString(uint16_t type) const {
    auto a = Find(type);
    if (!a) return std::nullopt;
    // Any length is accepted, including an empty value, which gives an empty string rather than
    // nullopt.
    return std::string(a->value.begin(), a->value.end());
}

int Message::ErrorCode() const {
    auto a = Find(kAttrErrorCode);
    if (!a || a->value.size() < 4) return 0;
    // Only the low three bits of the class byte count, matching how AddError stored it.
    return (a->value[2] & 7) * 100 + a->value[3];
}

std::vector<uint8_t> Encode(const Message& msg, std::string_view key) {
    std::vector<uint8_t> b;
    b.reserve(128);
    Put16(b, TypeOf(msg.method, msg.cls));
    // Placeholder length, filled in once the attributes are known.
    Put16(b, 0);
    Put32(b, kMagicCookie);
    b.insert(b.end(), msg.txid.begin(), msg.txid.end());
    for (const auto& a : msg.attrs) {
        Put16(b, a.type);
        Put16(b, uint16_t(a.value.size()));
        b.insert(b.end(), a.value.begin(), a.value.end());
        while (b.size() % 4) b.push_back(0);
    }
    if (!key.empty()) {
        // The length covers the integrity attribute while the digest is taken.
        size_t len = b.size() - kHeaderSize + 24;
        b[2] = uint8_t(len >> 8);
        b[3] = uint8_t(len);
        auto mac = Hmac(key, b.data(), b.size());
        Put16(b, kAttrMessageIntegrity);
        Put16(b, 20);
        b.insert(b.end(), mac.begin(), mac.end());
    }
    size_t len = b.size() - kHeaderSize;
    b[2] = uint8_t(len >> 8);
    b[3] = uint8_t(len);
    return b;
}

FrameKind PeekFrame(const uint8_t* data, size_t len, size_t& frameLen, bool stream) {
    frameLen = 0;
    if (len < 4) return FrameKind::NeedMore;
    uint8_t top = data[0] >> 6;
    uint16_t bodyLen = Get16(data + 2);
    if (top == 0) {
        if (bodyLen % 4) return FrameKind::Invalid;
        // The cookie is only checked once eight bytes are present, so a short prefix can still
        // report NeedMore.
        if (len >= 8 && Get32(data + 4) != kMagicCookie) return FrameKind::Invalid;
        if (kHeaderSize + bodyLen > kMaxMessage) return FrameKind::Invalid;
        frameLen = kHeaderSize + bodyLen;
        return len >= frameLen ? FrameKind::Stun : FrameKind::NeedMore;
    }
    if (top == 1) {
        frameLen = 4 + size_t(bodyLen);
        // On streams the frame is rounded up to 4 bytes: a 5-byte payload takes 4 + 5 = 9, padded
        // to 12.
        if (stream) frameLen = (frameLen + 3) & ~size_t(3);
        if (frameLen > kMaxMessage + 4) return FrameKind::Invalid;
        return len >= frameLen ? FrameKind::ChannelData : FrameKind::NeedMore;
    }
    return FrameKind::Invalid;
}

bool Decode(const uint8_t* data, size_t len, Message& out) {
    if (len < kHeaderSize || (data[0] >> 6) != 0) return false;
    if (Get32(data + 4) != kMagicCookie) return false;
    size_t bodyLen = Get16(data + 2);
    // The header's length must match the buffer exactly, so a buffer holding more than one message
    // is rejected.
    if (bodyLen % 4 || kHeaderSize + bodyLen != len) return false;
    out = Message{};
    SplitType(Get16(data), out.method, out.cls);
    std::memcpy(out.txid.data(), data + 8, 12);
    size_t p = kHeaderSize;
    while (p < len) {
        if (len - p < 4) return false;
        uint16_t type = Get16(data + p);
        size_t alen = Get16(data + p + 2);
        if (alen > len - p - 4) return false;
        out.attrs.push_back({type, std::vector<uint8_t>(data + p + 4, data + p + 4 + alen)});
        // Skips the padding too; padding that runs past the end leaves p beyond len and fails the
        // check below.
        p += 4 + ((alen + 3) & ~size_t(3));
    }
    return p == len;
}

bool CheckIntegrity(const uint8_t* data, size_t len, std::string_view key) {
    if (len < kHeaderSize) return false;
    size_t p = kHeaderSize;
    while (p + 4 <= len) {
        uint16_t type = Get16(data + p);
        size_t alen = Get16(data + p + 2);
        if (type == kAttrMessageIntegrity) {
            if (alen != 20 || p + 24 > len) return false;
            std::vector<uint8_t> copy(data, data + p);
            // The copy's length is rewritten to end just after the integrity attribute, the same
            // value Encode signed with, so attributes after it do not count.
            size_t covered = p - kHeaderSize + 24;
            copy[2] = uint8_t(covered >> 8);
            copy[3] = uint8_t(covered);
            auto mac = Hmac(key, copy.data(), copy.size());
            // memeql_sec compares in time independent of where the bytes differ.
            return memeql_sec(mac.data(), data + p + 4, 20) != 0;
        }
        p += 4 + ((alen + 3) & ~size_t(3));
    }
    return false;
}

std::vector<uint8_t> EncodeChannelData(uint16_t channel, const uint8_t* data, size_t len,
                                       bool stream) {
    std::vector<uint8_t> b;
    b.reserve(len + 8);
    Put16(b, channel);
    Put16(b, uint16_t(len));
    b.insert(b.end(), data, data + len);
    if (stream)
        while (b.size() % 4) b.push_back(0);
    return b;
}

// Transaction ids come from the kernel's CSPRNG; twelve bytes never block once
// the pool is initialised.
std::array<uint8_t, 12> NewTransactionId() {
    std::array<uint8_t, 12> id{};
    size_t got = 0;
    while (got < id.size()) {
        const ssize_t n = getrandom(id.data() + got, id.size() - got, 0);
        if (n > 0) {
            got += size_t(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (got < id.size()) {
        // Any bytes the kernel did not supply are filled from std::random_device.
        std::random_device rd;
        for (size_t i = got; i < id.size(); ++i) id[i] = uint8_t(rd());
    }
    return id;
}

}  // namespace turn
