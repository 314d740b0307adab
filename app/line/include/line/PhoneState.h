/*
 * Names the phone's states as one-byte values, from offline through talking to after-call.
 */
#pragma once

#include <cstdint>

namespace ombrix {

enum PhoneState : uint8_t {
    psOffline = 0,
    psReady = 1,
    psOffHook = 2,
    psDialing = 3,
    psCallingOut = 4,
    psRemoteRinging = 5,
    psTalking = 6,
    psIncoming = 7,
    psAfterCall = 9,
};

}  // namespace ombrix
