// The answer's hold-back of a ringing caller's old coder: its packets still on their way to
// the relay socket are held until the restarted coder's first (marked) packet.
#pragma once

#include <cstdint>
#include <mutex>

namespace morvandel {

class TOldCoderHold {
public:
    // Starts holding (at the answer) or ends it.
    void Hold(bool on);
    // Whether this datagram from the engine is the old coder's. An unmarked RTP packet is;
    // anything else, or an engine that never marks within a few packets, ends the hold.
    bool Holds(const uint8_t* buf, int n);

    static constexpr int kOldCoderPackets = 8;

private:
    std::mutex mutex_;
    bool awaitFreshCoder_ = false;
    int held_ = 0;
};

}  // namespace morvandel
