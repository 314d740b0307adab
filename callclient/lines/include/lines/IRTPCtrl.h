// Media control of one call line, as the line drives it. The media library
// implements it; the line pool creates one per line through a factory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/JxSysUtils.h"
#include "lines/CallRecord.h"

namespace morvandel {

// What the pool hands each line's media control at creation.
struct RTPCtrlParams {
    uint16_t LineIndex = 0;
    // The signalling link runs through the TURN relay.
    bool Relayed = false;
    // Relay server: the signalling link's host and TCP port.
    std::string RelayHost;
    uint16_t RelayPort = 0;
    // Relay credentials (credential port, user, password).
    uint16_t RelayCredentialPort = 0;
    std::string RelayUser;
    std::string RelayPassword;
    // Log method of the line; texts arrive without the line prefix.
    jx::TLogMethod Log;
};

// Every operation is called under the line's own serialisation, except that
// StopMedia may arrive from another thread while PrepareAddresses or
// ExplorePath is waiting: the line does not hold its lock during these two
// waits, so they must return early (within a few ms) once StopMedia is called,
// and the line then discards what they wrote.
class IRTPCtrl {
public:
    virtual ~IRTPCtrl() = default;

    // Binds the relay sockets, fills LocalCandidates (addresses and the
    // external one) and SelfTunnel, arms the path probing. Up to ~1.5 s.
    virtual void PrepareAddresses(TCallRecord& record, const std::string& signallingHost,
                                  uint16_t queryPort) = 0;
    // Probes the peer's candidates for up to waitMs; fills RTPpathState,
    // LocalMediaAddress and RemoteMediaAddress.
    virtual void ExplorePath(TCallRecord& record, uint32_t waitMs) = 0;
    // Outgoing call while the peer rings.
    virtual void StartReceive(const TCallRecord& record) = 0;
    // Incoming call while it rings here (ring-back goes to the caller).
    virtual void StartSend(const TCallRecord& record) = 0;
    virtual void StartTalk(const TCallRecord& record) = 0;
    virtual void StopMedia() = 0;
    // Codec switch while talking; the Srtp byte of mode is not used.
    virtual void ChangeMode(const TCodecEntry& mode) = 0;

    virtual void SetRingbackFile(const std::string& fileName) = 0;
    virtual void SetCName(const std::string& cname) = 0;
    virtual void SetMicDevice(int32_t device) = 0;
    virtual void SetSpeakerDevice(int32_t device) = 0;
    virtual void SetMicVolume(uint8_t percent) = 0;
    virtual void SetSpeakerVolume(uint8_t percent) = 0;
    // 0 VAD, 1 echo cancellation, 2 AGC, 3 noise reduction; on when value is 1.
    virtual void SetEngineSwitch(int32_t sw, int32_t value) = 0;
};

using RTPCtrlFactory = std::function<std::unique_ptr<IRTPCtrl>(const RTPCtrlParams&)>;

// The factory the line pool uses for new lines. Until one is installed the
// pool gives its lines a media control that does nothing.
void SetRTPCtrlFactory(RTPCtrlFactory factory);
RTPCtrlFactory GetRTPCtrlFactory();

}  // namespace morvandel
