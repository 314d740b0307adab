/*
 * Encodes the registration and unregistration requests and decodes their answers on top of the
 * generic package codec. Each BuildRequest writes attributes through the base writer and returns
 * the length Finish gives. Each Decode runs the base parse first, walks the parsed attributes by
 * type, and then lets CheckPacket judge the whole packet.
 */
#include "RASCtrls.h"

#include <chrono>

namespace morvandel {

// Milliseconds of the steady clock cut to 32 bits, so the value wraps after about 49.7 days and
// only differences between ticks mean anything.
uint32_t TickCount() {
    using namespace std::chrono;
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int TRRQCtrl::BuildRequest(uint8_t identifier) {
    auto w = Writer();
    w.Begin(kRRQ, identifier);
    uint8_t version[2] = {VersionMajor(), VersionMinor()};
    w.Add(1, version, 2);
    w.AddByte(4, attr4_);
    w.AddByte(31, lineCount_);
    // An empty alias sends no attribute 5; a longer alias keeps only its first 126 UTF-16 units.
    if (!alias_.empty()) w.AddText16(5, std::u16string_view(alias_).substr(0, kMaxAliasUnits));
    w.AddInt32(3, uint32_t(serviceNumber_));
    AddClientDesc(w);
    w.AddWord(8, attr8_);
    w.Add(68, GetSecret(), 16);
    w.AddInt32(27, TickCount());
    return int(w.Finish());
}

void TRRQCtrl::ResetDecoded() {
    TRASCtrl::ResetDecoded();
    hasAlias_ = false;
    accountValue_ = 0;
}

int TRRQCtrl::Decode(const uint8_t* packet, size_t size) {
    int r = TRASCtrl::Decode(packet, size);
    if (r != 0) return r;
    // Values are taken only once the whole answer has been checked.
    int32_t endpointId = endpointId_, number = serviceNumber_, account = 0;
    std::u16string alias;
    bool hasAlias = false;
    std::vector<std::string> binds;
    for (const auto& a : Attributes()) {
        switch (a.Type) {
            case 2:
                if (!a.IsInt32()) return jx::PARSE_CHECK_FAIL;
                endpointId = a.AsInt32();
                break;
            case 3:
                if (!a.IsInt32()) return jx::PARSE_CHECK_FAIL;
                number = a.AsInt32();
                break;
            case 5:
                alias = a.AsText16();
                hasAlias = true;
                break;
            case 9:
                if (!a.IsInt32()) return jx::PARSE_CHECK_FAIL;
                SetReason(a.AsInt32());
                break;
            case 21:
                if (a.Length < 9) return jx::PARSE_CHECK_FAIL;
                // Only sub-attribute 64 with a 4-byte big-endian value sets the account; if
                // several match, the last one wins.
                jx::ForEachVendorAttribute(a, [&](uint8_t sub, const uint8_t* v, size_t len) {
                    if (sub == 64 && len == 4) account = int32_t(jx::GetBE32(v));
                });
                break;
            case 49:
                // A length of 2 or less fails the whole answer.
                if (a.Length <= 2) return jx::PARSE_CHECK_FAIL;
                binds.push_back(a.AsText());
                break;
            default:
                break;
        }
    }
    r = CheckPacket(packet, size);
    if (r != 0) return r;
    endpointId_ = endpointId;
    serviceNumber_ = number;
    accountValue_ = account;
    // Without attribute 5, the alias set for the request stays.
    if (hasAlias) alias_ = alias;
    hasAlias_ = hasAlias;
    // Lines are appended to the caller's list rather than replacing it; with no list set they are
    // dropped.
    if (bindList_) bindList_->insert(bindList_->end(), binds.begin(), binds.end());
    return 0;
}

int TURQCtrl::BuildRequest(uint8_t identifier) {
    auto w = Writer();
    w.Begin(kURQ, identifier);
    w.AddInt32(2, uint32_t(endpointId_));
    w.AddInt32(27, TickCount());
    return int(w.Finish());
}

void TURQCtrl::ResetDecoded() {
    TRASCtrl::ResetDecoded();
    logoutReason_ = 0;
}

int TURQCtrl::Decode(const uint8_t* packet, size_t size) {
    int r = TRASCtrl::Decode(packet, size);
    if (r != 0) return r;
    for (const auto& a : Attributes()) {
        // Each of types 2, 9 and 25 must be a 32-bit integer or the answer fails; type 2 is
        // checked but its value is not kept.
        if (a.Type != 2 && a.Type != 9 && a.Type != 25) continue;
        if (!a.IsInt32()) return jx::PARSE_CHECK_FAIL;
        if (a.Type == 9) SetReason(a.AsInt32());
        if (a.Type == 25) logoutReason_ = a.AsInt32();
    }
    return CheckPacket(packet, size);
}

}  // namespace morvandel
