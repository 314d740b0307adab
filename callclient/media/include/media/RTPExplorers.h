// Peer path probing: both sides of a call send 25-byte probes over their RTP
// relay sockets to the candidate addresses offered in the Setup exchange; an
// answer tells the prober where the other side saw it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/JxSysUtils.h"
#include "lines/CallRecord.h"

namespace morvandel {

class TUDP2;

constexpr size_t kProbeSize = 25;
constexpr size_t kProbeShortSize = 23;  // taken as well: without the two trailing zero bytes

enum : uint8_t { PROBE_KIND_PROBE = 0, PROBE_KIND_ANSWER = 1 };

struct TProbe {
    uint8_t Kind = PROBE_KIND_PROBE;
    std::array<uint8_t, 16> SessionId{};
    // probe: where it was sent; answer: where the answerer saw the prober.
    TMediaAddress Address;
};

// IPv4 octets in reverse order (as the Setup candidates carry them).
void PutReversedIp(uint8_t* out, const TMediaAddress& a);
void GetReversedIp(const uint8_t* in, TMediaAddress& a);

std::array<uint8_t, kProbeSize> EncodeProbe(const TProbe& probe);
// False unless len is 25 or 23.
bool DecodeProbe(const uint8_t* data, size_t len, TProbe& probe);

class TRTPExplorer : public jx::TJxObject {
public:
    enum : uint8_t { STATE_IDLE = 0, STATE_ARMED = 1, STATE_FOUND = 2 };

    explicit TRTPExplorer(jx::TLogMethod log = {});
    ~TRTPExplorer() override;

    // Keeps the record's SessionId and own candidates and takes over the
    // socket's receive and error handlers.
    void Arm(const TCallRecord& record, TUDP2* socket);
    // Probes (active) or only answers (passive) for up to waitMs; fills the
    // record's RTPpathState, LocalMediaAddress and RemoteMediaAddress.
    bool Explore(TCallRecord& record, bool active, uint32_t waitMs);
    // Ends a waiting Explore and gives the socket's handlers up.
    void Disarm();

    uint8_t State() const;
    // Per-try wait for an answer before the next probe (50 ms).
    void SetProbeInterval(uint32_t ms) { probeIntervalMs_ = ms; }

private:
    struct Core;
    std::shared_ptr<Core> core_;
    uint32_t probeIntervalMs_ = 50;
};

}  // namespace morvandel
