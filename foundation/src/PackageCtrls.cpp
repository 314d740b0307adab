/*
 * Builds and reads signed packets made of a fixed header, followed by type-length-value
 * attributes. The header holds a code, an identifier, a 16-bit big-endian length and a 16-byte
 * authenticator. PacketWriter fills its buffer through chained calls: Begin, then Add calls, with
 * at most one vendor attribute open at a time between BeginVendor and EndVendor, then Finish,
 * which writes the length and signs with key_. A failed call clears ok_, and only Begin sets it
 * again, so a whole chain needs one check of Finish's result. TPackageCtrl decodes a received
 * packet into attribs_ and checks its authenticator against secret_.
 */
#include "foundation/PackageCtrls.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/Funbase.h"
#include "foundation/JxMD5.h"

namespace jx {

// --- PacketWriter ---

PacketWriter& PacketWriter::Begin(uint8_t code, uint8_t identifier) {
    buf_[PKT_CODE] = code;
    buf_[PKT_IDENTIFIER] = identifier;
    // Zeroes everything from the length field to the end of the header; Finish fills in the length
    // and the authenticator later.
    std::memset(buf_ + PKT_LENGTH, 0, PACKET_HEADER_SIZE - PKT_LENGTH);
    pos_ = PACKET_HEADER_SIZE;
    // A vendorStart_ of 0 means no vendor attribute is open. A real start is at least
    // PACKET_HEADER_SIZE, so it is never 0.
    vendorStart_ = 0;
    ok_ = true;
    return *this;
}

PacketWriter& PacketWriter::Add(uint8_t type, const void* value, size_t len) {
    // Plain attributes are refused while a vendor attribute is open, because they would land
    // inside it.
    if (vendorStart_ || len > ATTRIB_MAX_VALUE || !Room(len + 2)) {
        ok_ = false;
        return *this;
    }
    MakeAttribute(buf_ + pos_, type, value, len);
    // The value plus its type and length bytes, so AddInt32 advances pos_ by 6.
    pos_ += len + 2;
    return *this;
}

PacketWriter& PacketWriter::AddInt32(uint8_t type, uint32_t v) {
    uint8_t b[4];
    PutBE32(b, v);
    return Add(type, b, 4);
}

PacketWriter& PacketWriter::AddWord(uint8_t type, uint16_t v) {
    uint8_t b[2];
    PutBE16(b, v);
    return Add(type, b, 2);
}

PacketWriter& PacketWriter::AddByte(uint8_t type, uint8_t v) {
    return Add(type, &v, 1);
}

PacketWriter& PacketWriter::AddText(uint8_t type, std::string_view text) {
    return Add(type, text.data(), text.size());
}

PacketWriter& PacketWriter::AddText16(uint8_t type, std::u16string_view text) {
    // Each UTF-16 code unit takes two bytes, so the limit is checked on twice the unit count
    // before the stack buffer is filled.
    if (text.size() * 2 > ATTRIB_MAX_VALUE) {
        ok_ = false;
        return *this;
    }
    uint8_t b[ATTRIB_MAX_VALUE + 1];
    for (size_t i = 0; i < text.size(); ++i) {
        // Low byte first: u'A' (0x0041) is stored as 0x41, 0x00, which is how AsText16 reads it
        // back.
        b[2 * i] = static_cast<uint8_t>(text[i]);
        b[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    return Add(type, b, text.size() * 2);
}

PacketWriter& PacketWriter::BeginVendor(uint8_t type) {
    if (vendorStart_ || !Room(2)) {
        ok_ = false;
        return *this;
    }
    vendorStart_ = pos_;
    buf_[pos_] = type;
    // The outer length starts at 2, the type and length bytes alone; each AddVendor adds its
    // sub-attribute's size to it.
    buf_[pos_ + 1] = 2;
    pos_ += 2;
    return *this;
}

PacketWriter& PacketWriter::AddVendor(uint8_t subType, const void* value, size_t len) {
    const size_t sub = len + VENDOR_HEADER_SIZE;
    // The outer length byte must stay at most 255. For example, after one 4-byte sub-value it
    // holds 2 + 4 + VENDOR_HEADER_SIZE.
    if (!vendorStart_ || len > VENDOR_MAX_VALUE || buf_[vendorStart_ + 1] + sub > 255 ||
        !Room(sub)) {
        ok_ = false;
        return *this;
    }
    MakeVendorAttribute(buf_ + pos_, subType, value, len);
    buf_[vendorStart_ + 1] = static_cast<uint8_t>(buf_[vendorStart_ + 1] + sub);
    pos_ += sub;
    return *this;
}

PacketWriter& PacketWriter::AddVendorInt32(uint8_t subType, uint32_t v) {
    uint8_t b[4];
    PutBE32(b, v);
    return AddVendor(subType, b, 4);
}

PacketWriter& PacketWriter::AddVendorWord(uint8_t subType, uint16_t v) {
    uint8_t b[2];
    PutBE16(b, v);
    return AddVendor(subType, b, 2);
}

PacketWriter& PacketWriter::AddVendorByte(uint8_t subType, uint8_t v) {
    return AddVendor(subType, &v, 1);
}

PacketWriter& PacketWriter::AddVendorText(uint8_t subType, std::string_view text) {
    return AddVendor(subType, text.data(), text.size());
}

PacketWriter& PacketWriter::EndVendor() {
    if (!vendorStart_) ok_ = false;
    vendorStart_ = 0;
    return *this;
}

size_t PacketWriter::Finish() {
    // Returns 0 if any earlier call failed or a vendor attribute is still open.
    if (!ok_ || vendorStart_ || pos_ < PACKET_HEADER_SIZE) {
        ok_ = false;
        return 0;
    }
    PutBE16(buf_ + PKT_LENGTH, static_cast<uint16_t>(pos_));
    // jx::Sign writes the key just past pos_ to hash it and refuses anything over
    // PACKET_MAX_SIGNED, so an oversized packet fails here.
    if (!jx::Sign(buf_, pos_, key_)) {
        ok_ = false;
        return 0;
    }
    return pos_;
}

// --- TPackageCtrl ---

TPackageCtrl::TPackageCtrl(TLogMethod log) : TJxObject(std::move(log)) {}

TPackageCtrl::~TPackageCtrl() {
    ClearAttributes();
}

uint8_t* TPackageCtrl::GetSendBuffer() {
    if (!sendBuf_) sendBuf_ = std::make_unique<SendBuffer>();
    return sendBuf_->data();
}

const uint8_t* TPackageCtrl::GetSendBuffer() const {
    // The const overload cannot allocate, so before anything is built it returns a shared
    // zero-filled buffer rather than null.
    static const SendBuffer kNothingBuilt{};
    return sendBuf_ ? sendBuf_->data() : kNothingBuilt.data();
}

int TPackageCtrl::BuildAck(uint8_t) {
    return 0;
}
int TPackageCtrl::BuildNak(uint8_t) {
    return 0;
}
int TPackageCtrl::BuildRequest(uint8_t) {
    return 0;
}

void TPackageCtrl::ResetDecoded() {
    reason_ = 0;
}

int TPackageCtrl::Decode(const uint8_t* packet, size_t size) {
    // Clears the old attributes first, so after a failed decode none from an earlier packet
    // remain.
    ResetDecoded();
    ClearAttributes();
    int result;
    if (!packet || size < PACKET_HEADER_SIZE) {
        result = PARSE_PACKAGE_SIZE;
    } else {
        const size_t length = GetBE16(packet + PKT_LENGTH);
        // The header's own length decides how much is parsed, and received bytes past it are
        // ignored. Parsed items point into packet, so packet must outlive attribs_.
        if (length < PACKET_HEADER_SIZE || length > PACKET_MAX_SIZE)
            result = PARSE_PACKAGE_SIZE;
        else if (length > size)  // the header claims more than was received
            result = PARSE_DATA_SIZE;
        else
            result = FormatProtocolData(packet, length, attribs_);
    }
    if (result != PARSE_OK) {
        char text[96];
        std::snprintf(text, sizeof(text), "FormatProtocolData Error %d, %s", result,
                      ParserResultText(result));
        LogFmt(LOG_WARN, text);
    }
    return result;
}

bool TPackageCtrl::Sign(uint8_t* buf, size_t len) const {
    return jx::Sign(buf, len, secret_.data());
}

int TPackageCtrl::CheckAuthenticator(const uint8_t* packet, size_t len) {
    bool ok = false;
    if (packet && len >= PACKET_HEADER_SIZE) {
        const size_t n = std::min(len, PACKET_MAX_SIGNED);
        // On the stack: a codec object is kept per packet kind, and a buffer of its
        // own in each would hold 4 KB of memory that only this check uses.
        std::array<uint8_t, PACKET_MAX_SIGNED + PACKET_KEY_SIZE> scratch;
        std::memcpy(scratch.data(), packet, n);
        // Hashes the packet with its authenticator zeroed and secret_ appended, the same input
        // Sign uses. The result stays in digest_.
        std::memset(scratch.data() + PKT_AUTHENTICATOR, 0, 16);
        std::memcpy(scratch.data() + n, secret_.data(), PACKET_KEY_SIZE);
        MD5Digest(digest_.data(), scratch.data(), n + PACKET_KEY_SIZE);
        // A packet cut to 4080 bytes cannot carry the digest of its whole self.
        ok = len <= PACKET_MAX_SIGNED &&
             CompareBytes(digest_.data(), packet + PKT_AUTHENTICATOR, 16);
    }
    if (ok) return PARSE_OK;
    LogFmt(LOG_WARN, "CheckAuthenticator Fail");
    return PARSE_CHECK_FAIL;
}

// Listed codes with listed reasons pass without an authenticator check; any other code returns
// false whatever the reason.
bool TPackageCtrl::IsUnsignedReject(uint8_t code, int32_t reason) {
    switch (code) {
        case 3:
        case 6:
        case 9:
        case 23:
        case 26:
        case 33:
        case 36:
        case 45:
            return reason == 2 || reason == 6 || reason == 7 || reason == 35;
        default:
            return false;
    }
}

int TPackageCtrl::CheckPacket(const uint8_t* packet, size_t size) {
    // Right after Decode, reason_ is 0, which no code accepts, so the authenticator is checked.
    if (packet && size >= PACKET_HEADER_SIZE && IsUnsignedReject(packet[PKT_CODE], reason_))
        return PARSE_OK;
    size_t length = 0;
    if (packet && size >= PACKET_HEADER_SIZE) length = GetBE16(packet + PKT_LENGTH);
    if (length > size) length = 0;  // never read past what was received
    // A length of 0 is below the header size and fails the check. This covers a null packet, a
    // short one, and a header claiming more than was received.
    return CheckAuthenticator(packet, length);
}

// Returns the first attribute of that type in packet order, or null.
const TAttribItem* TPackageCtrl::FindAttribute(uint8_t type) const {
    for (const auto& a : attribs_)
        if (a.Type == type) return &a;
    return nullptr;
}

void TPackageCtrl::SetSecret(const uint8_t key[PACKET_KEY_SIZE]) {
    std::memcpy(secret_.data(), key, PACKET_KEY_SIZE);
}

// Call only with no vendor attribute open in w; otherwise BeginVendor fails and Finish returns 0.
void TPackageCtrl::AddClientDesc(PacketWriter& w) const {
    w.BeginVendor(ATTR_CLIENT_DESC)
        .AddVendorInt32(VSA_CLIENT_TYPE, clientType_)
        .AddVendorText(VSA_CLIENT_NAME, clientName_)
        .EndVendor();
}

}  // namespace jx
