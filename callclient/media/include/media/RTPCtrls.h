// Media control of one call line: the line's engine channel and the two UDP
// relay sockets between the local engine and the network. It finds the
// addresses offered for a call, gates media while a call rings, carries the
// ring-back sound, follows the peer's real media source and starts and stops
// the engine in a fixed order; the call's route carries the media to the peer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/JxSysUtils.h"
#include "lines/IRTPCtrl.h"
#include "media/GIPSShellIntf.h"
#include "media/MediaRoute.h"
#include "media/RTPExplorers.h"
#include "media/StrangerTally.h"
#include "platform/sound/WavFile.h"

namespace morvandel {

class TUDP2;
class TUdpBatch;
class TAddressQuery;
class TDirectRoute;
class TLineEngine;
class TRTPAlignCtrl;
class TRelayedRoute;

enum TMediaMode : uint8_t {
    mmIdle = 0,
    mmAddressQuery = 1,
    mmCallerRinging = 2,
    mmCalleeRinging = 3,
    mmTalking = 4
};

// What a deployment or a test may change; the defaults are the service's.
struct TRTPCtrlOptions {
    const TGIPSApi* Api = nullptr;  // null: the linked engine
    uint16_t FirstPort = 5000;
    // Address the relay sockets bind to; empty: any, with the host's primary
    // address as the own address.
    std::string BindAddress;
    uint32_t QueryWaitMs = 300;
    int QueryTries = 5;

    // MORVANDEL_MEDIA_BIND (bind address), MORVANDEL_MEDIA_FIRST_PORT.
    static TRTPCtrlOptions FromEnvironment();
};

// Drives the line's engine and the route the call's media takes (direct, or through the
// TURN relay): it prepares the addresses, gates what the relay sockets read by the call's
// mode and follows the peer's real media source.
class TRTPCtrl : public IRTPCtrl, public jx::TJxObject {
public:
    TRTPCtrl(const RTPCtrlParams& params, TRTPCtrlOptions options = {});
    ~TRTPCtrl() override;

    void PrepareAddresses(TCallRecord& record, const std::string& signallingHost,
                          uint16_t queryPort) override;
    void ExplorePath(TCallRecord& record, uint32_t waitMs) override;
    void StartReceive(const TCallRecord& record) override;
    void StartSend(const TCallRecord& record) override;
    void StartTalk(const TCallRecord& record) override;
    void StopMedia() override;
    void ChangeMode(const TCodecEntry& mode) override;
    void SetRingbackFile(const std::string& fileName) override;
    void SetCName(const std::string& cname) override;
    void SetMicDevice(int32_t device) override;
    void SetSpeakerDevice(int32_t device) override;
    void SetMicVolume(uint8_t percent) override;
    void SetSpeakerVolume(uint8_t percent) override;
    void SetEngineSwitch(int32_t sw, int32_t value) override;

    // For tests and logs.
    TMediaMode Mode() const { return mode_.load(); }
    uint16_t EnginePort() const { return basePort_; }
    uint16_t RelayPort() const;
    std::string OwnAddress() const;
    std::string RingbackFile() const;
    // The built-in recording, written to disk on first use.
    std::string BuiltinRingbackFile() const;
    TGIPSVoiceEngine& Engine();
    // The destination the relay forwards outbound media to.
    std::string DestinationText() const;
    // Media goes through the TURN relay for the current call.
    bool RelayInUse() const;
    // Datagrams from others than the engine that the RTP relay socket has dealt with.
    uint64_t InboundHandled() const { return inboundHandled_.load(); }

    // The engine codec for a codec entry.
    bool ConvertToGIPSCodec(const TCodecEntry& entry, TGIPSCodec& codec);

private:
    using Endpoint = TMediaEndpoint;

    IMediaRoute& Route() const { return *route_.load(); }
    bool BindRelaySockets();
    bool BindPair(uint16_t p);
    void CommonStart(const TCallRecord& record);
    void HookRelayHandlers();
    void OpenRx();
    void OpenTx();
    void StopEngine();
    void StartWatchdog();
    void StopWatchdog();
    void WatchdogCheck();
    void OnRtpRead(TUDP2& sock);
    // One datagram the relay socket received from ip:port (host order).
    void OnRtpDatagram(TUDP2& sock, uint8_t* buf, int n, uint32_t ip, uint16_t port);
    void OnRtcpRead(TUDP2& sock);
    bool IsOwn(uint32_t ip, uint16_t port) const;
    void StopMediaLocked();
    // Hands the engine its send path for the mode: see IMediaRoute::RouteEngine.
    void RouteEngine();
    // Before the relay sockets close or rebind: the route ends, the next call starts direct.
    void CloseRoute();
    // Some media left for the peer since the send started: forwarded, or sent by the engine.
    bool OutboundSeen();

    RTPCtrlParams params_;
    TRTPCtrlOptions options_;
    std::unique_ptr<TLineEngine> engine_;
    std::unique_ptr<TRTPExplorer> explorer_;
    std::unique_ptr<TAddressQuery> query_;
    std::unique_ptr<TUDP2> rtpSock_, rtcpSock_;
    // Reused by every read of the relay socket; relayReadMutex_ is held for each read, so
    // that a change of mode falls between two datagrams.
    std::unique_ptr<TUdpBatch> rtpBatch_;
    std::mutex relayReadMutex_;
    std::atomic<uint64_t> inboundHandled_{0};

    // The routes live as long as the line (the relayed one on a relayed line only): the
    // relay sockets' handlers use the current one.
    std::unique_ptr<TDirectRoute> direct_;
    std::unique_ptr<TRelayedRoute> relayed_;
    std::atomic<IMediaRoute*> route_{nullptr};

    std::mutex opMutex_;  // the line's operations
    std::atomic<uint64_t> stopGeneration_{0};

    // Read by the relay handlers and the watchdog: one snapshot per datagram.
    mutable std::mutex stateMutex_;
    std::atomic<TMediaMode> mode_{mmIdle};
    Endpoint destination_;
    Endpoint seen_;  // port 0: nothing from the peer yet
    std::string ownHost_;
    Endpoint own_;  // ownHost_ as a number, for matching sources; set once
    uint16_t relayPort_ = 0;

    // The engine's own port pair; it moves when another socket took it first.
    std::atomic<uint16_t> basePort_{0};

    // Datagrams from strangers while the call talks: counted, a log line per source and
    // interval. Under stateMutex_.
    TStrangerTally strangers_;

    std::atomic<bool> firstInboundLogged_{false};
    std::atomic<bool> outboundSeen_{false};
    std::atomic<bool> firstOutboundReport_{false};

    std::mutex watchdogMutex_;
    std::unique_ptr<TRTPAlignCtrl> watchdog_;
};

// Fills the list with the host's IPv4 interface addresses, dotted and sorted,
// without loopback and unnumbered interfaces; false when none.
bool GetLocalAddresses(std::vector<std::string>& list);

// Writes the built-in ring-back recording (a WAV file) to path; false on a write error.
bool WriteReturnTone(const std::string& path);

// Installs the factory that gives every new line a TRTPCtrl.
void InstallRTPCtrlFactory(TRTPCtrlOptions options = {});
// The same with the options from the environment, unless a factory is installed.
void InstallCallMedia();

}  // namespace morvandel
