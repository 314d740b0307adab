/*
 * While Hold(true) is in force, Holds reports each unmarked RTP version-2 packet of 12 bytes or
 * more as the old coder's, up to kOldCoderPackets; the first other packet disarms it.
 */
#include "media/OldCoderHold.h"

namespace morvandel {

void TOldCoderHold::Hold(bool on) {
    std::lock_guard lock(mutex_);
    awaitFreshCoder_ = on;
    held_ = 0;
}

bool TOldCoderHold::Holds(const uint8_t* buf, int n) {
    std::lock_guard lock(mutex_);
    if (!awaitFreshCoder_) return false;
    const bool oldCoder =
        n >= 12 && (buf[0] & 0xC0) == 0x80 && !(buf[1] & 0x80) && ++held_ <= kOldCoderPackets;
    if (!oldCoder) awaitFreshCoder_ = false;
    return oldCoder;
}

}  // namespace morvandel
