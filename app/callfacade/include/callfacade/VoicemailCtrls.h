// Codecs of the voicemail packets: the check the program sends (90), the
// service's answers to it (91, 92) and its notices (93). Every value is a
// 4-byte big-endian integer.
#pragma once

#include <cstdint>

#include "foundation/PackageCtrls.h"

namespace ombrix {

enum : uint8_t {
    VM_CODE_CHECK = 90,
    VM_CODE_CHECK_ANSWER = 91,
    VM_CODE_CHECK_ANSWER2 = 92,
    VM_CODE_NOTICE = 93,
};
enum : uint8_t { VM_ATTR_NEW_COUNT = 70, VM_ATTR_OLD_COUNT = 71 };

class TVoicemailCtrl : public jx::TPackageCtrl {
public:
    explicit TVoicemailCtrl(jx::TLogMethod log = {}) : TPackageCtrl(std::move(log)) {}

    int32_t Number = 0;
    int32_t Result = 0;

protected:
    void ResetDecoded() override;
    // Parses, checks the authenticator and then reads the attributes of the
    // wanted types (each must be 6 bytes long); 0 on success, 7 for a bad
    // attribute, a wrong authenticator or a missing attribute.
    int DecodeValues(const uint8_t* packet, size_t size, const uint8_t* types, int count,
                     int32_t* values);
};

class TVoicemailCheckCtrl : public TVoicemailCtrl {
public:
    using TVoicemailCtrl::TVoicemailCtrl;
    // The 26-byte check for Number, signed with the shared key.
    int BuildRequest(uint8_t identifier) override;
    int Decode(const uint8_t* packet, size_t size) override;
};

class TVoicemailNotifyCtrl : public TVoicemailCtrl {
public:
    using TVoicemailCtrl::TVoicemailCtrl;
    int Decode(const uint8_t* packet, size_t size) override;

    int32_t NewCount = 0;
    int32_t OldCount = 0;

protected:
    void ResetDecoded() override;
};

}  // namespace ombrix
