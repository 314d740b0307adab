/*
 * Builds the signalling packets the server sends. Every builder except BuildKeepAlive writes
 * through a Builder, which pairs a stack buffer with a jx::PacketWriter given the signing key.
 * Begin sets the code and identifier, attributes follow, and Done copies out exactly the length
 * Finish reports. PasswordKey derives the 16-byte account key as the MD5 digest of the password
 * bytes.
 */
#include "localservice/wire.h"

#include <array>
#include <stdexcept>

#include "foundation/JxMD5.h"
#include "foundation/PackageCtrls.h"
#include "foundation/RadiusDef.h"

namespace localservice {

namespace {

class Builder {
public:
    // writer_ is declared after buf_, so the buffer exists before the writer is built over it.
    explicit Builder(const Key16& key) : writer_(buf_.data(), key.data()) {}
    jx::PacketWriter& W() { return writer_; }
    // Finish returning 0 means the writer refused the packet; a packet of any other size is copied
    // out.
    Bytes Done() {
        std::size_t n = writer_.Finish();
        // Our packets are small and fixed in shape; a refusal here is a bug.
        if (n == 0) throw std::logic_error("packet does not fit");
        return Bytes(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    }

private:
    std::array<std::uint8_t, jx::PACKET_MAX_SIZE + jx::PACKET_KEY_SIZE> buf_{};
    jx::PacketWriter writer_;
};

}  // namespace

Key16 PasswordKey(std::string_view password) {
    Key16 key{};
    jx::MD5Digest(key.data(), password.data(), password.size());
    return key;
}

// The client receives fields in this order: endpoint id, number, optional UTF-16 alias, a vendor
// container holding the account value, one text attribute per bound number, then the tick.
Bytes BuildRegistrationConfirm(std::uint8_t identifier, const Account& account,
                               std::int32_t endpointId, std::uint32_t tick) {
    Builder b(account.key);
    auto& w = b.W();
    w.Begin(code::kRegistrationConfirm, identifier);
    w.AddInt32(attr::kEndpointId, static_cast<std::uint32_t>(endpointId));
    w.AddInt32(attr::kNumber, static_cast<std::uint32_t>(account.number));
    if (!account.alias16.empty()) w.AddText16(attr::kAlias, account.alias16);
    w.BeginVendor(attr::kAccountContainer);
    w.AddVendorInt32(attr::kAccountValueSub, static_cast<std::uint32_t>(account.accountValue));
    w.EndVendor();
    for (const auto& bound : account.boundNumbers) w.AddText(attr::kBoundNumber, bound);
    w.AddInt32(attr::kTick, tick);
    return b.Done();
}

// Signed with whatever key the caller passes, which for registration is the key the request
// carried.
Bytes BuildRegistrationReject(std::uint8_t identifier, std::int32_t reasonCode, const Key16& key) {
    Builder b(key);
    b.W().Begin(code::kRegistrationReject, identifier);
    b.W().AddInt32(attr::kReason, static_cast<std::uint32_t>(reasonCode));
    return b.Done();
}

Bytes BuildUnregistrationConfirm(std::uint8_t identifier, std::int32_t endpointId,
                                 std::int32_t logoutReason, const Key16& key) {
    Builder b(key);
    b.W().Begin(code::kUnregistrationConfirm, identifier);
    b.W().AddInt32(attr::kEndpointId, static_cast<std::uint32_t>(endpointId));
    b.W().AddInt32(attr::kLogoutReason, static_cast<std::uint32_t>(logoutReason));
    return b.Done();
}

Bytes BuildUnregistrationReject(std::uint8_t identifier, std::int32_t endpointId,
                                std::int32_t reasonCode, const Key16& key) {
    Builder b(key);
    b.W().Begin(code::kUnregistrationReject, identifier);
    b.W().AddInt32(attr::kEndpointId, static_cast<std::uint32_t>(endpointId));
    b.W().AddInt32(attr::kReason, static_cast<std::uint32_t>(reasonCode));
    return b.Done();
}

// Built by hand without a Builder, so no key is involved: 30 zero bytes, with the keep-alive code
// in byte 0 and 30 in byte 3.
Bytes BuildKeepAlive() {
    Bytes p(30, 0);
    p[0] = code::kKeepAlive;
    p[3] = 30;
    return p;
}

// Carries identifier 0. The caller picks the answer code, and the result travels in the reason
// attribute.
Bytes BuildVoicemailCheckAnswer(std::uint8_t answerCode, std::int32_t number, std::int32_t result,
                                const Key16& key) {
    Builder b(key);
    b.W().Begin(answerCode, 0);
    b.W().AddInt32(attr::kNumber, static_cast<std::uint32_t>(number));
    b.W().AddInt32(attr::kReason, static_cast<std::uint32_t>(result));
    return b.Done();
}

// Identifier 0 and a reason of 0 are fixed; only the number and the two counts vary.
Bytes BuildVoicemailNotice(std::int32_t number, std::int32_t newCount, std::int32_t oldCount,
                           const Key16& key) {
    Builder b(key);
    b.W().Begin(code::kVoicemailNotice, 0);
    b.W().AddInt32(attr::kNumber, static_cast<std::uint32_t>(number));
    b.W().AddInt32(attr::kReason, 0);
    b.W().AddInt32(attr::kNewMessages, static_cast<std::uint32_t>(newCount));
    b.W().AddInt32(attr::kOldMessages, static_cast<std::uint32_t>(oldCount));
    return b.Done();
}

}  // namespace localservice
