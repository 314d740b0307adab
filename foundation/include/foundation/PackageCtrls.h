// Base of the packet codecs: one codec per packet kind builds its packets in a
// send buffer and decodes received ones into an attribute list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/JxSysUtils.h"
#include "foundation/RadiusDef.h"

namespace jx {

// Builds one signed packet in a buffer of at least 4096 + 16 bytes. Every
// writer checks its limits; after the first refusal the packet is spoiled and
// Finish returns 0.
class PacketWriter {
public:
    PacketWriter(uint8_t* buf, const uint8_t* key) : buf_(buf), key_(key) {}

    PacketWriter& Begin(uint8_t code, uint8_t identifier);
    PacketWriter& Add(uint8_t type, const void* value, size_t len);
    PacketWriter& AddInt32(uint8_t type, uint32_t v);
    PacketWriter& AddWord(uint8_t type, uint16_t v);
    PacketWriter& AddByte(uint8_t type, uint8_t v);
    PacketWriter& AddText(uint8_t type, std::string_view text);
    // Little-endian UTF-16 without terminator.
    PacketWriter& AddText16(uint8_t type, std::u16string_view text);

    // A vendor container: Begin, any number of Add, End.
    PacketWriter& BeginVendor(uint8_t type);
    PacketWriter& AddVendor(uint8_t subType, const void* value, size_t len);
    PacketWriter& AddVendorInt32(uint8_t subType, uint32_t v);
    PacketWriter& AddVendorWord(uint8_t subType, uint16_t v);
    PacketWriter& AddVendorByte(uint8_t subType, uint8_t v);
    PacketWriter& AddVendorText(uint8_t subType, std::string_view text);
    PacketWriter& EndVendor();

    // Writes the length, signs, returns the length; 0 when anything was refused.
    size_t Finish();

    bool Ok() const { return ok_; }
    size_t Size() const { return pos_; }

private:
    bool Room(size_t n) const { return ok_ && pos_ + n <= PACKET_MAX_SIGNED; }

    uint8_t* buf_;
    const uint8_t* key_;
    size_t pos_ = 0;
    size_t vendorStart_ = 0;  // offset of the open container, 0 when none
    bool ok_ = false;
};

class TPackageCtrl : public TJxObject {
public:
    explicit TPackageCtrl(TLogMethod log = {});
    ~TPackageCtrl() override;

    // Each writes a complete signed packet into the send buffer and returns its
    // length; the base versions write nothing and return 0.
    virtual int BuildAck(uint8_t identifier);
    virtual int BuildNak(uint8_t identifier);
    virtual int BuildRequest(uint8_t identifier);
    // Resets the decoded fields, parses the packet (size: bytes received, which
    // must hold the header's Length) into the attribute list; 0 or a parser
    // result (logged). Subclasses call it first, then walk Attributes().
    virtual int Decode(const uint8_t* packet, size_t size);

    // Signs len bytes in place (len + 16 bytes of room); false above 4080 bytes.
    bool Sign(uint8_t* buf, size_t len) const;
    // 0 when the authenticator matches, else 7 (logged "CheckAuthenticator Fail").
    int CheckAuthenticator(const uint8_t* packet, size_t len);
    // Reject answers with reason 2, 6, 7 or 35 pass unchecked; otherwise the
    // authenticator over the header's Length (7 when it exceeds size).
    int CheckPacket(const uint8_t* packet, size_t size);
    static bool IsUnsignedReject(uint8_t code, int32_t reason);

    void ClearAttributes() { attribs_.clear(); }
    const TAttribList& Attributes() const { return attribs_; }
    // First attribute of the type, nullptr when absent.
    const TAttribItem* FindAttribute(uint8_t type) const;

    // The send buffer is made at the first packet built: most codec objects only decode.
    uint8_t* GetSendBuffer();
    // Before any packet was built: a buffer of zeros.
    const uint8_t* GetSendBuffer() const;
    const uint8_t* GetSecret() const { return secret_.data(); }
    void SetSecret(const uint8_t key[PACKET_KEY_SIZE]);
    // A writer over the send buffer, signing with the shared key.
    PacketWriter Writer() { return PacketWriter(GetSendBuffer(), secret_.data()); }
    // Adds the client description container (type 26: client type, client name).
    void AddClientDesc(PacketWriter& w) const;

    int32_t Reason() const { return reason_; }
    void SetReason(int32_t r) { reason_ = r; }
    uint8_t VersionMajor() const { return version_[0]; }
    uint8_t VersionMinor() const { return version_[1]; }
    void SetVersion(uint8_t major, uint8_t minor) {
        version_[0] = major;
        version_[1] = minor;
    }
    uint32_t ClientType() const { return clientType_; }
    void SetClientType(uint32_t t) { clientType_ = t; }
    const std::string& ClientName() const { return clientName_; }
    void SetClientName(std::string name) { clientName_ = std::move(name); }
    const uint8_t* LastDigest() const { return digest_.data(); }

protected:
    // Called at the start of every Decode: nothing of an earlier packet may
    // survive. Overrides reset their own fields and call the base.
    virtual void ResetDecoded();

    std::array<uint8_t, 16> digest_{};
    TAttribList attribs_;
    using SendBuffer = std::array<uint8_t, PACKET_MAX_SIZE + PACKET_KEY_SIZE>;
    std::unique_ptr<SendBuffer> sendBuf_;
    std::array<uint8_t, PACKET_KEY_SIZE> secret_{};
    int32_t reason_ = 0;
    uint8_t version_[2] = {1, 6};
    uint32_t clientType_ = 1;
    std::string clientName_ = "Velmarch softphone";
};

}  // namespace jx
