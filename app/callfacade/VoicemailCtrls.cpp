/*
 * Decodes and builds the voicemail packets on top of the generic package codec. The shared base
 * parses and authenticates a packet, then picks out the wanted 4-byte attributes by type into an
 * array whose slots follow the type list. Each subclass copies those slots into its public fields,
 * and the check codec also writes the outgoing request.
 */
#include "callfacade/VoicemailCtrls.h"

#include <string>

namespace ombrix {

void TVoicemailCtrl::ResetDecoded() {
    // The base state is reset first, then this class's fields go back to 0.
    TPackageCtrl::ResetDecoded();
    Number = 0;
    Result = 0;
}

int TVoicemailCtrl::DecodeValues(const uint8_t* packet, size_t size, const uint8_t* types,
                                 int count, int32_t* values) {
    // A parse failure is returned as it is, before the authenticator is looked at.
    int result = TPackageCtrl::Decode(packet, size);
    if (result != jx::PARSE_OK) return result;
    // The authenticator is checked before any value is believed.
    result = CheckPacket(packet, size);
    if (result != jx::PARSE_OK) return result;
    // One flag per wanted type, so count must be at most 8.
    bool seen[8] = {};
    for (const auto& a : Attributes()) {
        for (int i = 0; i < count; ++i) {
            // Each attribute is matched against every wanted type; if a type appears twice, the
            // later value wins.
            if (a.Type != types[i]) continue;
            if (!a.IsInt32()) {
                LogFmt(jx::LOG_WARN, "Attribute " + std::to_string(a.Type) + " has length " +
                                         std::to_string(a.Length));
                return jx::PARSE_CHECK_FAIL;
            }
            values[i] = a.AsInt32();
            seen[i] = true;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (!seen[i]) {
            LogFmt(jx::LOG_WARN, "Missing attribute " + std::to_string(types[i]));
            return jx::PARSE_CHECK_FAIL;
        }
    }
    // Example: a notice with types 3, 9 and 70 but no 71 leaves seen[3] false, logs type 71 and
    // returns PARSE_CHECK_FAIL.
    return jx::PARSE_OK;
}

int TVoicemailCheckCtrl::BuildRequest(uint8_t identifier) {
    return static_cast<int>(Writer()
                                .Begin(VM_CODE_CHECK, identifier)
                                .AddInt32(jx::ATTR_SERVICE_NUMBER, static_cast<uint32_t>(Number))
                                .Finish());
}

int TVoicemailCheckCtrl::Decode(const uint8_t* packet, size_t size) {
    static constexpr uint8_t kTypes[] = {jx::ATTR_SERVICE_NUMBER, jx::ATTR_REASON};
    int32_t v[2] = {};
    const int result = DecodeValues(packet, size, kTypes, 2, v);
    if (result != jx::PARSE_OK) return result;
    // The fields change only once every value has been found; on failure they are not assigned
    // here.
    Number = v[0];
    Result = v[1];
    return result;
}

void TVoicemailNotifyCtrl::ResetDecoded() {
    TVoicemailCtrl::ResetDecoded();
    NewCount = 0;
    OldCount = 0;
}

int TVoicemailNotifyCtrl::Decode(const uint8_t* packet, size_t size) {
    static constexpr uint8_t kTypes[] = {jx::ATTR_SERVICE_NUMBER, jx::ATTR_REASON,
                                         VM_ATTR_NEW_COUNT, VM_ATTR_OLD_COUNT};
    int32_t v[4] = {};
    const int result = DecodeValues(packet, size, kTypes, 4, v);
    if (result != jx::PARSE_OK) return result;
    Number = v[0];
    Result = v[1];
    NewCount = v[2];
    // Slots follow kTypes: 3 gives Number, 9 gives Result, 70 gives NewCount, 71 gives OldCount.
    OldCount = v[3];
    return result;
}

}  // namespace ombrix
