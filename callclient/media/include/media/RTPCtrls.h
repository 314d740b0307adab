// Media control of one call line: the line's engine channel and the two UDP
// relay sockets between the local engine and the network. It finds the
// addresses offered for a call, gates media while a call rings, carries the
// ring-back sound, follows the peer's real media source and starts and stops
// the engine in a fixed order.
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
#include "media/RTPExplorers.h"
#include "platform/sound/WavFile.h"
#include "turnclient/TurnClient.h"

namespace morvandel {

class TUDP2;
class TUdpBatch;

// Receives the relay library's events and sends for the channels of one line.
class ITurnChannelOwner {
public:
    virtual ~ITurnChannelOwner() = default;
    // Called with the routing lock held: must not attach or detach channels.
    virtual void OnTurnChannelEvent(uint32_t channel, int32_t code, int32_t value) = 0;
    virtual void OnTurnSend(uint32_t channel, const uint8_t* data, int32_t count) = 0;
};

enum TMediaMode : uint8_t {
    mmIdle = 0,
    mmAddressQuery = 1,
    mmCallerRinging = 2,
    mmCalleeRinging = 3,
    mmTalking = 4
};

// What a deployment or a test may change; the defaults are the service's.
// The built-in ring-back recording's file, shared by every line.
struct TToneFile;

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

// Watchdog thread: calls its check every interval until the total has passed
// or it is stopped.
class TRTPAlignCtrl : public jx::TJxThread {
public:
    using Check = std::function<void()>;
    TRTPAlignCtrl(uint32_t totalMs, uint32_t intervalMs, Check check);
    ~TRTPAlignCtrl() override;
    void Stop();

protected:
    void Execute() override;

private:
    uint32_t totalMs_, intervalMs_;
    Check check_;
    std::mutex checkMutex_;
    jx::TJxEvent stop_{true, false};
};

class TRTPCtrl : public IRTPCtrl, public jx::TJxObject, private ITurnChannelOwner {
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
    TGIPSVoiceEngine& Engine() { return *engine_; }
    // The destination the relay forwards outbound media to.
    std::string DestinationText() const;
    // Media goes through the TURN relay for the current call.
    bool RelayInUse() const { return relayInUse_.load(); }

    // The engine codec for a codec entry.
    bool ConvertToGIPSCodec(const TCodecEntry& entry, TGIPSCodec& codec);

private:
    struct Endpoint {
        std::string host;
        uint16_t port = 0;
        // host as an address, when it is written the way datagram sources are: a source
        // then matches by number, with no text made for it.
        uint32_t ip = 0;
        bool numeric = false;

        Endpoint() = default;
        Endpoint(std::string h, uint16_t p);
        bool operator==(const Endpoint& o) const { return host == o.host && port == o.port; }
        // The same as comparing with the source's dotted text and port.
        bool Matches(uint32_t srcIp, uint16_t srcPort) const {
            return numeric && ip == srcIp && port == srcPort;
        }
    };

    bool BindRelaySockets();
    bool BindPair(uint16_t p);
    void RunAddressQuery(const std::string& host, uint16_t port);
    void CommonStart(const TCallRecord& record);
    void HookRelayHandlers();
    void LogVolumes();
    void DoOpenRx();
    void DoOpenTx();
    void DoOpenTxWithFile();
    void DoCloseRxWithFile();
    void DoCloseTxWithFile();
    void StopEngine();
    void StartWatchdog();
    void StopWatchdog();
    void WatchdogCheck();
    void OnRtpRead(TUDP2& sock);
    // At the answer, until the caller's restarted coder is heard: whether this datagram from
    // the engine is the old coder's. relayReadMutex_ held.
    bool HoldsOldCoder(const uint8_t* buf, int n);
    // One datagram the relay socket received from ip:port (host order).
    void OnRtpDatagram(TUDP2& sock, uint8_t* buf, int n, uint32_t ip, uint16_t port);
    void OnRtcpRead(TUDP2& sock);
    void OnQueryAnswer(const uint8_t* data, int n, const std::string& host, uint16_t port);
    bool IsOwn(uint32_t ip, uint16_t port) const;
    void StopMediaLocked();
    // On a direct call the engine sends to the peer itself, on a duplicate of the relay socket
    // (so the peer still sees the advertised port) once the call may carry the microphone;
    // otherwise it sends to the relay socket, which forwards or holds back.
    void RouteEngine();
    void RouteThroughRelay();
    // Called when the relay socket may close or rebind: no route is set until the next start.
    void CloseRoute();
    // The engine sends to the relay socket again, its duplicate taken back (or refused).
    // routeMutex_ held.
    void LeaveDirect(bool takeBack);
    // Some media left for the peer since the send started: forwarded, or sent by the engine.
    bool OutboundSeen();
    bool GetRelayCredentials(TCallRecord& record);
    void OpenTurnChannels(const TCallRecord& record);
    void CloseTurnChannels();
    // Takes relay framing off a datagram from the relay; false when nothing is left.
    bool StripTurnFraming(uint32_t channel, uint8_t* buf, int& n);
    bool FromRelay(const std::string& host, uint16_t port) const;
    void OnTurnChannelEvent(uint32_t channel, int32_t code, int32_t value) override;
    void OnTurnSend(uint32_t channel, const uint8_t* data, int32_t count) override;

    RTPCtrlParams params_;
    TRTPCtrlOptions options_;
    std::unique_ptr<TGIPSVoiceEngine> engine_;
    std::unique_ptr<TRTPExplorer> explorer_;
    std::unique_ptr<TUDP2> rtpSock_, rtcpSock_;
    // Reused by every read of the relay socket; relayReadMutex_ is held for each read and
    // also guards the answer's hold-back.
    std::unique_ptr<TUdpBatch> rtpBatch_;
    std::mutex relayReadMutex_;
    bool awaitFreshCoder_ = false;  // relayReadMutex_
    int heldOldCoder_ = 0;          // relayReadMutex_
    static constexpr int kOldCoderPackets = 8;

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

    // external-address query
    std::string queryHost_;
    uint16_t queryPort_ = 0;
    uint8_t queryCounter_ = 0;
    std::string externalHost_;
    uint16_t externalPort_ = 0;
    uint8_t tunnelFlag_ = 0;
    jx::TJxEvent queryStop_{true, false};
    jx::TJxEvent queryAnswer_{true, false};

    std::string ringbackFile_;
    std::string builtinFile_;
    std::shared_ptr<const TToneFile> toneFile_;  // keeps builtinFile_ on disk
    std::atomic<int> localPlayMarker_{-1};
    std::atomic<int> micPlayMarker_{-1};

    int32_t micDevice_ = -1;
    int32_t speakerDevice_ = -1;
    uint8_t micVolume_ = 20;
    uint8_t speakerVolume_ = 50;
    TCodecEntry codec_;
    TGIPSCodec engineCodec_;
    TGIPSCodec sendCodec_;  // what the engine sends with since the last send start

    // TURN relay: the relay's IPv4 and port, resolved when the credentials
    // are taken; the channels; the wait for the first channel to open.
    std::atomic<bool> relayInUse_{false};
    mutable std::mutex turnMutex_;
    std::string turnHost_;
    uint16_t turnPort_ = 0;
    turn::Credentials turnCredentials_[2];
    std::atomic<uint32_t> rtpChannel_{0}, rtcpChannel_{0};
    bool channelsOpen_ = false;
    bool turnJoined_ = false;
    jx::TJxEvent turnClose_{true, false};
    jx::TJxEvent turnOpened_{true, false};

    // The engine's send route: routeOpen_ while the relay socket stays as it is for a call;
    // direct_ while the engine holds a duplicate of it; what it had sent by then.
    std::mutex routeMutex_;
    bool routeOpen_ = false;
    bool direct_ = false;
    Endpoint routeDest_;
    int sentBaseline_ = 0;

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
