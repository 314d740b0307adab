#include "media/RTPCtrls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "Format.h"
#include "Sockts2.h"
#include "TurnMediaProcs.h"
#include "foundation/Funbase.h"

namespace morvandel {
namespace {

// Code page 936 full-width comma: these failure texts end in it.
constexpr const char* kWideComma = "\xA3\xAC";
constexpr int kRelayBufferSize = 1025;
// Datagrams one read of the relay socket may take.
constexpr size_t kRelayBatch = 8;
// Pairs the engine tries when its port was taken by another socket.
constexpr int kEnginePortTries = 16;

// The service's codec numbers and the engine codec each is sent with: its payload
// type and its packet size in samples (0: the engine's own).
struct ServiceCodec {
    int codecStyle;
    int payloadType;
    int packetSize;
};
constexpr ServiceCodec kServiceCodecs[] = {
    {1, 102, 240}, {2, 102, 240}, {17, 102, 240}, {3, 18, 400},
    {4, 18, 400},  {5, 18, 400},  {6, 18, 400},   {16, 103, 0},
};
// What a codec number the table does not know is sent with.
constexpr ServiceCodec kFallbackCodec = {16, 103, 0};

void Pause(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ChannelData frames carry media; everything else the relay library sends is its own.
bool IsChannelData(const uint8_t* data, int32_t count) {
    return count > 0 && (data[0] & 0xC0) == 0x40;
}

}  // namespace

// The built-in ring-back recording: shared by every line while any exists, so that
// building a line pool makes no file per line, and written only when a call first plays
// it, so that logging in writes none. It lives in memory under a name that only this
// process can open: a program that is killed leaves nothing in the temporary folder.
struct TToneFile {
    std::string path;
    int fd = -1;
    mutable std::once_flag written;
    ~TToneFile() {
        if (fd >= 0) ::close(fd);
    }
    const std::string& Written() const {
        if (!path.empty()) std::call_once(written, [this] { WriteReturnTone(path); });
        return path;
    }
};

namespace {

std::shared_ptr<const TToneFile> SharedToneFile() {
    static std::mutex mutex;
    static std::weak_ptr<const TToneFile> current;
    std::lock_guard lock(mutex);
    if (auto file = current.lock()) return file;
    auto file = std::make_shared<TToneFile>();
    file->fd = ::memfd_create("ringback", MFD_CLOEXEC);
    if (file->fd >= 0) file->path = "/proc/self/fd/" + std::to_string(file->fd);
    current = file;
    return file;
}

}  // namespace

// ------------------------------------------------------------------ watchdog

TRTPAlignCtrl::TRTPAlignCtrl(uint32_t totalMs, uint32_t intervalMs, Check check)
    : totalMs_(totalMs), intervalMs_(intervalMs), check_(std::move(check)) {}

TRTPAlignCtrl::~TRTPAlignCtrl() {
    Stop();
}

void TRTPAlignCtrl::Stop() {
    {
        std::lock_guard lock(checkMutex_);
        check_ = nullptr;
    }
    stop_.Set();
    WaitFor();
}

void TRTPAlignCtrl::Execute() {
    uint32_t elapsed = 0;
    while (elapsed < totalMs_) {
        if (stop_.Wait(std::chrono::milliseconds(intervalMs_))) return;
        {
            std::lock_guard lock(checkMutex_);
            if (check_) check_();
        }
        elapsed += intervalMs_;
    }
}

// ------------------------------------------------------------------ TRTPCtrl

// Log lines of a line's media objects: level word, class, the line prefix, text.
jx::TLogMethod LineLog(const jx::TLogMethod& log, const char* className, uint16_t line) {
    if (!log) return {};
    return [log, className, line](uint8_t level, const std::string& text) {
        log(level,
            jx::FormatLogBody(level, className, Fmt("Line %3.3d, %s", int(line), text.c_str())));
    };
}

TRTPCtrl::TRTPCtrl(const RTPCtrlParams& params, TRTPCtrlOptions options)
    : jx::TJxObject(LineLog(params.Log, "TRTPCtrl", params.LineIndex)),
      params_(params),
      options_(std::move(options)) {
    auto tone = SharedToneFile();
    builtinFile_ = tone->path;
    toneFile_ = std::move(tone);
    ringbackFile_ = builtinFile_;

    rtpSock_ = std::make_unique<TUDP2>();
    rtcpSock_ = std::make_unique<TUDP2>();
    for (TUDP2* s : {rtpSock_.get(), rtcpSock_.get()}) {
        if (!options_.BindAddress.empty()) {
            s->SetBindLocal(true);
            s->SetLocalAddress(options_.BindAddress);
        }
    }
    ownHost_ = options_.BindAddress.empty() ? rtpSock_->LocalAddress() : options_.BindAddress;
    if (ownHost_.empty()) ownHost_ = "127.0.0.1";
    own_ = Endpoint(ownHost_, 0);
    rtpBatch_ = std::make_unique<TUdpBatch>(kRelayBatch, size_t(kRelayBufferSize));
    HookRelayHandlers();
    rtcpSock_->SetOnRead([this](TCoustmSockt2& s) { OnRtcpRead(static_cast<TUDP2&>(s)); });
    rtcpSock_->SetOnError([this](TCoustmSockt2&, int, const std::string& text, int code) {
        Log(jx::LOG_ERROR, Fmt("RTCP Error: %d, %s", code, text.c_str()));
    });

    explorer_ =
        std::make_unique<TRTPExplorer>(LineLog(params.Log, "TRTPExplorer", params.LineIndex));
    engine_ = std::make_unique<TGIPSVoiceEngine>(
        LineLog(params.Log, "TGIPSVoiceEngine", params.LineIndex),
        options_.Api ? *options_.Api : EngineFunctions(), false);
    engine_->Initialise();
    Log(jx::LOG_INFO, "Voice Engine is GIPS.");
    if (params_.Relayed) {
        turnmedia::Join();
        turnJoined_ = true;
    }
}

TRTPCtrl::~TRTPCtrl() {
    StopMedia();
    StopWatchdog();
    if (turnJoined_) turnmedia::Leave();
    // The sockets' threads end first: their handlers use everything else.
    rtpSock_.reset();
    rtcpSock_.reset();
    explorer_.reset();
    engine_.reset();
}

void TRTPCtrl::HookRelayHandlers() {
    rtpSock_->SetOnRead([this](TCoustmSockt2& s) { OnRtpRead(static_cast<TUDP2&>(s)); });
    rtpSock_->SetOnError([this](TCoustmSockt2&, int, const std::string& text, int code) {
        Log(jx::LOG_ERROR, Fmt("RTP Error: %d, %s", code, text.c_str()));
    });
}

uint16_t TRTPCtrl::RelayPort() const {
    std::lock_guard lock(stateMutex_);
    return relayPort_;
}

std::string TRTPCtrl::OwnAddress() const {
    std::lock_guard lock(stateMutex_);
    return ownHost_;
}

std::string TRTPCtrl::RingbackFile() const {
    return ringbackFile_;
}

std::string TRTPCtrl::BuiltinRingbackFile() const {
    return toneFile_->Written();
}

std::string TRTPCtrl::DestinationText() const {
    std::lock_guard lock(stateMutex_);
    return destination_.host + ":" + std::to_string(destination_.port);
}

bool TRTPCtrl::BindPair(uint16_t p) {
    rtpSock_->Close();
    rtcpSock_->Close();
    rtpSock_->SetLocalPort(p);
    if (!rtpSock_->Open()) return false;
    rtcpSock_->SetLocalPort(uint16_t(p + 1));
    if (!rtcpSock_->Open()) {
        rtpSock_->Close();
        return false;
    }
    return true;
}

bool TRTPCtrl::BindRelaySockets() {
    if (basePort_ == 0) {
        for (uint32_t p = options_.FirstPort; p + 1 <= 65535; p += 2) {
            if (BindPair(uint16_t(p))) {
                basePort_ = uint16_t(p);
                break;
            }
        }
        if (basePort_ == 0) return false;
    }
    for (uint32_t p = basePort_ + 2u; p + 1 <= 65535; p += 2) {
        if (BindPair(uint16_t(p))) {
            std::lock_guard lock(stateMutex_);
            relayPort_ = uint16_t(p);
            return true;
        }
    }
    return false;
}

TRTPCtrl::Endpoint::Endpoint(std::string h, uint16_t p) : host(std::move(h)), port(p) {
    numeric = ParseIPv4Text(host, ip);
}

bool TRTPCtrl::IsOwn(uint32_t ip, uint16_t port) const {
    return own_.numeric && ip == own_.ip && port == basePort_;
}

void TRTPCtrl::PrepareAddresses(TCallRecord& record, const std::string& signallingHost,
                                uint16_t queryPort) {
    std::unique_lock op(opMutex_);
    const uint64_t generation = stopGeneration_.load();
    explorer_->Disarm();
    HookRelayHandlers();
    CloseRoute();
    mode_ = mmAddressQuery;

    if (!BindRelaySockets()) Log(jx::LOG_ERROR, "No free RTP port pair.");
    const uint16_t p = RelayPort();
    // Answers come from an address: a server given by name is compared by its address.
    std::string queryHost = HostIPv4(signallingHost);
    if (queryHost.empty()) queryHost = signallingHost;

    std::vector<std::string> addresses;
    if (!options_.BindAddress.empty())
        addresses.push_back(options_.BindAddress);
    else if (!GetLocalAddresses(addresses) || addresses.empty())
        addresses.push_back(ownHost_);

    TCandidates& c = record.LocalCandidates;
    c.Count = uint16_t(std::min<size_t>(addresses.size(), kMaxCandidates));
    for (int i = 0; i < c.Count; ++i) {
        c.Items[i] = {};
        c.Items[i].SetIpText(addresses[size_t(i)]);
        c.Items[i].Port = p;
    }

    {
        std::lock_guard lock(stateMutex_);
        ++queryCounter_;
        tunnelFlag_ = 0;
        externalHost_ = addresses.front();
        externalPort_ = p;
        queryHost_ = queryHost;
        queryPort_ = queryPort;
    }
    queryStop_.Reset();
    queryAnswer_.Reset();
    const uint8_t counter = queryCounter_;

    op.unlock();
    for (int i = 0; i < options_.QueryTries; ++i) {
        rtpSock_->SendTo(&counter, 1, queryPort, queryHost);
        if (jx::WaitForEvents({&queryAnswer_, &queryStop_},
                              std::chrono::milliseconds(options_.QueryWaitMs)) >= 0)
            break;
    }
    op.lock();
    if (stopGeneration_.load() != generation) return;

    std::string extHost;
    uint16_t extPort;
    uint8_t tunnel;
    {
        std::lock_guard lock(stateMutex_);
        extHost = externalHost_;
        extPort = externalPort_;
        tunnel = tunnelFlag_;
    }
    c.External = {};
    c.External.SetIpText(extHost);
    c.External.Port = extPort;
    record.SelfTunnel = tunnel;
    mode_ = mmIdle;
    explorer_->Arm(record, rtpSock_.get());
    Log(jx::LOG_DEBUG,
        Fmt("External RTP %s:%d, RTP Tunneling: %d", extHost.c_str(), int(extPort), int(tunnel)));
}

void TRTPCtrl::OnQueryAnswer(const uint8_t* data, int n, const std::string& host, uint16_t port) {
    std::lock_guard lock(stateMutex_);
    if (n != 8 || host != queryHost_ || (port != queryPort_ && port != uint16_t(queryPort_ + 1)))
        return;
    if (data[0] != queryCounter_) {
        Log(jx::LOG_DEBUG, Fmt("received Tunnel explor data, but index %d is invalid.", data[0]));
        return;
    }
    TMediaAddress a;
    GetReversedIp(&data[2], a);
    externalHost_ = a.IpText();
    externalPort_ = uint16_t((data[6] << 8) | data[7]);
    if (data[1] == 1) {
        tunnelFlag_ = 1;
        queryAnswer_.Set();
    }
}

void TRTPCtrl::ExplorePath(TCallRecord& record, uint32_t waitMs) {
    enum { kNone, kPassive, kActive } how = kNone;
    if (record.CallModel != 3) {
        const bool dirIn = record.Direction == CALL_DIR_INCOMING;
        const bool dirOut = record.Direction == CALL_DIR_OUTGOING;
        if (record.LocalCandidates.External.Ip == record.PeerCandidates.External.Ip) {
            how = dirIn ? kPassive : dirOut ? kActive : kNone;
        } else if (record.SelfTunnel == 0 && record.PeerTunnel == 0) {
            how = kNone;
        } else if (record.SelfTunnel == 0 && record.PeerTunnel == 1) {
            how = kActive;
        } else if (record.SelfTunnel == 1 && record.PeerTunnel == 0) {
            how = kPassive;
        } else {
            how = dirIn ? kPassive : dirOut ? kActive : kNone;
        }
    }
    bool found = false;
    // Not under the operation lock: StopMedia ends this wait.
    if (how != kNone) found = explorer_->Explore(record, how == kActive, waitMs);
    if (found) return;

    std::lock_guard op(opMutex_);
    if (params_.Relayed && GetRelayCredentials(record)) return;
    if (record.CallModel == 3) {
        record.LocalMediaAddress = record.LocalCandidates.External;
        record.RemoteMediaAddress = record.PeerCandidates.External;
        record.RTPpathState = RTP_PATH_DIRECT;
    }
}

bool TRTPCtrl::ConvertToGIPSCodec(const TCodecEntry& entry, TGIPSCodec& codec) {
    codec_ = entry;
    const ServiceCodec* known = nullptr;
    for (const ServiceCodec& c : kServiceCodecs)
        if (c.codecStyle == entry.CodecStyle) known = &c;
    if (!known) {
        Log(jx::LOG_DEBUG, Fmt("ConvertToGIPSCodec, Unknown CodecStyle %d, Use ISAC Codec",
                               int(entry.CodecStyle)));
        known = &kFallbackCodec;
    }
    const int payloadType = known->payloadType;
    const int packetSize = known->packetSize;
    TGIPSCodec found;
    if (!engine_->CodecByPayloadType(payloadType, found)) {
        codec = {};
        codec.PayloadType = payloadType;
        codec.PacketSize = packetSize;
        return false;
    }
    if (packetSize) found.PacketSize = packetSize;
    codec = found;
    return true;
}

void TRTPCtrl::CommonStart(const TCallRecord& record) {
    explorer_->Disarm();
    HookRelayHandlers();
    ConvertToGIPSCodec(record.Codec, engineCodec_);
    TSrtpKey& key = engine_->SrtpKey();
    std::memcpy(key.data(), record.SessionId.data(), 16);
    std::memcpy(key.data() + 16, record.SessionId.data(), 14);
    engine_->SetSrtp(record.Codec.Srtp == 1);
    Endpoint dest{record.RemoteMediaAddress.IpText(), record.RemoteMediaAddress.Port};
    if (relayInUse_) {
        OpenTurnChannels(record);
        std::lock_guard lock(turnMutex_);
        dest = {turnHost_, turnPort_};
    }
    {
        std::lock_guard lock(stateMutex_);
        destination_ = dest;
    }
    std::lock_guard route(routeMutex_);
    routeOpen_ = true;
}

void TRTPCtrl::StartReceive(const TCallRecord& record) {
    std::lock_guard op(opMutex_);
    try {
        mode_ = mmCallerRinging;
        localPlayMarker_ = -1;
        micPlayMarker_ = -1;
        firstInboundLogged_ = false;
        CommonStart(record);
        DoOpenRx();
        DoOpenTx();
        Endpoint dest;
        {
            std::lock_guard lock(stateMutex_);
            dest = destination_;
        }
        if (record.CallModel == 3 || record.CallModel == 4 ||
            record.RTPpathState == RTP_PATH_RELAYED) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(dest.port);
            if (inet_pton(AF_INET, dest.host.c_str(), &to.sin_addr) == 1) {
                for (int i = 0; i < 3; ++i) {
                    if (i) Pause(50);
                    // Empty datagrams open the way through address translators.
                    int fd = rtpSock_->Handle();
                    if (fd >= 0)
                        (void)::sendto(fd, "", 0, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                                       sizeof to);
                }
            }
            Log(jx::LOG_DEBUG, Fmt("Sent hint data to %s:%d", dest.host.c_str(), int(dest.port)));
        }
        Log(jx::LOG_INFO, Fmt("Start RX with Device: %d, CallModel: %d, VAD: %d", speakerDevice_,
                              int(record.CallModel), int(record.Codec.Vad)));
        Log(jx::LOG_INFO, Fmt("Start RX: Local: %d, Remote: %s:%d", int(RelayPort()),
                              dest.host.c_str(), int(dest.port)));
        RouteEngine();
        StartWatchdog();
        Log(jx::LOG_INFO, "Start RX Succ.");
    } catch (const std::exception& e) {
        StopEngine();
        Log(jx::LOG_ERROR, std::string("Start GIPS RX fail") + kWideComma + e.what());
    }
}

void TRTPCtrl::StartSend(const TCallRecord& record) {
    std::lock_guard op(opMutex_);
    try {
        mode_ = mmCalleeRinging;
        localPlayMarker_ = -1;
        micPlayMarker_ = -1;
        firstInboundLogged_ = false;
        CommonStart(record);
        DoOpenRx();
        DoOpenTxWithFile();
        Endpoint dest;
        {
            std::lock_guard lock(stateMutex_);
            dest = destination_;
        }
        Log(jx::LOG_INFO, Fmt("Start TX with Device: %d, CallModel: %d, VAD: %d", micDevice_,
                              int(record.CallModel), int(record.Codec.Vad)));
        Log(jx::LOG_INFO, Fmt("Start TX: Local: %d, Remote: %s:%d", int(RelayPort()),
                              dest.host.c_str(), int(dest.port)));
        RouteEngine();
        StartWatchdog();
        Log(jx::LOG_INFO, "Start GIPS TX Succ.");
    } catch (const std::exception& e) {
        StopEngine();
        Log(jx::LOG_ERROR, std::string("Start GIPS TX fail") + kWideComma + e.what());
    }
}

void TRTPCtrl::StartTalk(const TCallRecord& record) {
    std::lock_guard op(opMutex_);
    try {
        CommonStart(record);
        const TMediaMode mode = mode_;
        if (mode == mmTalking) {
            RouteEngine();  // the answer may name another destination
            return;
        }
        if (mode == mmCallerRinging) {
            DoCloseRxWithFile();
            Log(jx::LOG_INFO, "Start TX Succ.");
        } else if (mode == mmCalleeRinging) {
            DoCloseTxWithFile();
            Log(jx::LOG_INFO, "Start RX Succ.");
        } else {
            DoOpenTx();
            DoOpenRx();
            Log(jx::LOG_INFO, "Start RX, TX Succ.");
        }
        engine_->SetMicVolume(micVolume_);
        engine_->SetSpeakerVolume(speakerVolume_);
        {
            std::lock_guard read(relayReadMutex_);
            awaitFreshCoder_ = mode == mmCallerRinging;
            heldOldCoder_ = 0;
            mode_ = mmTalking;
        }
        // The ringing caller's coder ran on the held-back microphone: the callee's decoder,
        // joining it there, lacks its history and smears a held sound for a quarter of a
        // second. Restarted (same codec) now, what the callee gets starts with the coder, whose
        // first packet is marked; the old coder's packets still on their way are held back.
        if (mode == mmCallerRinging) engine_->SetSendCodec(sendCodec_);
        RouteEngine();
        StartWatchdog();
    } catch (const std::exception& e) {
        StopEngine();
        Log(jx::LOG_ERROR, std::string("Start GIPS fail") + kWideComma + e.what());
    }
}

void TRTPCtrl::StopMedia() {
    ++stopGeneration_;
    explorer_->Disarm();
    queryStop_.Set();
    turnClose_.Set();  // ends a start that waits for its relay channels
    std::lock_guard op(opMutex_);
    StopMediaLocked();
}

void TRTPCtrl::StopMediaLocked() {
    // The engine lets go of the relay socket before it closes, and nothing hands it back.
    StopWatchdog();
    CloseRoute();
    // Before the sockets close: the relay's allocations are given back through them.
    CloseTurnChannels();
    if (rtpSock_->Active()) {
        queryStop_.Set();
        rtpSock_->Close();
    }
    if (rtcpSock_->Active()) rtcpSock_->Close();
    const TMediaMode mode = mode_;
    if (mode >= mmCallerRinging && mode <= mmTalking) StopEngine();
    std::lock_guard lock(stateMutex_);
    mode_ = mmIdle;
    seen_ = {};
    firstInboundLogged_ = false;
}

void TRTPCtrl::ChangeMode(const TCodecEntry& mode) {
    std::lock_guard op(opMutex_);
    if (mode_ != mmTalking) return;
    const uint8_t current = codec_.CodecStyle;
    if (current == mode.CodecStyle) return;
    if (current == 238 || current == 239 || current == 251 || current == 253 || current == 254)
        return;
    try {
        TCodecEntry entry = mode;
        entry.Srtp = codec_.Srtp;
        ConvertToGIPSCodec(entry, engineCodec_);
        DoCloseRxWithFile();
        engine_->StopReceive();
        DoCloseTxWithFile();
        RouteThroughRelay();
        engine_->StopSend();
        Pause(100);
        DoOpenTx();
        DoOpenRx();
        // The watchdog may have handed the socket to the stopped send meanwhile: hand it anew.
        RouteThroughRelay();
        RouteEngine();
    } catch (const std::exception& e) {
        StopEngine();
        Log(jx::LOG_ERROR, std::string("ModeChange fail") + kWideComma + e.what());
    }
}

void TRTPCtrl::SetRingbackFile(const std::string& fileName) {
    std::lock_guard op(opMutex_);
    if (!fileName.empty() && ::access(fileName.c_str(), R_OK) == 0)
        ringbackFile_ = fileName;
    else
        ringbackFile_ = builtinFile_;
}

void TRTPCtrl::SetCName(const std::string& cname) {
    std::lock_guard op(opMutex_);
    engine_->SetRTCPCName(cname);
}

void TRTPCtrl::SetMicDevice(int32_t device) {
    std::lock_guard op(opMutex_);
    micDevice_ = device;
}

void TRTPCtrl::SetSpeakerDevice(int32_t device) {
    std::lock_guard op(opMutex_);
    speakerDevice_ = device;
}

void TRTPCtrl::SetMicVolume(uint8_t percent) {
    std::lock_guard op(opMutex_);
    if (percent == micVolume_) return;
    micVolume_ = percent;
    engine_->SetMicVolume(percent);
}

void TRTPCtrl::SetSpeakerVolume(uint8_t percent) {
    std::lock_guard op(opMutex_);
    if (percent == speakerVolume_) return;
    speakerVolume_ = percent;
    engine_->SetSpeakerVolume(percent);
}

void TRTPCtrl::SetEngineSwitch(int32_t sw, int32_t value) {
    std::lock_guard op(opMutex_);
    const bool on = value == 1;
    switch (sw) {
        case 0:
            engine_->SetVad(on);
            break;
        case 1:
            engine_->SetEchoCancel(on);
            break;
        case 2:
            engine_->SetGainControl(on);
            break;
        case 3:
            engine_->SetNoiseReduction(on);
            break;
        default:
            break;
    }
}

// ------------------------------------------------------------------ engine steps

void TRTPCtrl::LogVolumes() {
    const int mic = engine_->GetMicVolume();
    const int speaker = engine_->GetSpeakerVolume();
    Log(jx::LOG_DEBUG, Fmt("MicVolume = %d, SpkVolume = %d", mic, speaker));
}

void TRTPCtrl::DoOpenRx() {
    Log(jx::LOG_DEBUG, "DoOpenRx begin...");
    try {
        engine_->SetSoundDevices(micDevice_, speakerDevice_);
        engine_->SetSpeakerVolume(speakerVolume_);
        LogVolumes();
        // With a bind address the engine listens there too, so that lines on
        // different local addresses may use the same ports.
        // The pair was only found free when the call was prepared, and was let go: another
        // program or line may have bound it since. Its packets would then go to that one, so
        // the engine moves on to a pair it can bind; the relay forwards to wherever it is.
        uint16_t port = basePort_;
        bool started = engine_->StartReceive(port, options_.BindAddress);
        for (int tries = 0; !started && tries < kEnginePortTries && port <= 65533; ++tries) {
            port = uint16_t(port + 2);
            started = engine_->StartReceive(port, options_.BindAddress);
        }
        if (!started) {
            Log(jx::LOG_ERROR, Fmt("Engine could not receive on ports %d to %d", int(basePort_),
                                   int(port)));
        } else if (port != basePort_) {
            Log(jx::LOG_WARN, Fmt("Engine port %d taken, using %d", int(basePort_), int(port)));
            basePort_ = port;
        }
    } catch (const std::exception& e) {
        Log(jx::LOG_ERROR, std::string("DoOpenRx fail, ") + e.what());
    }
    Log(jx::LOG_DEBUG, "DoOpenRx end.");
}

void TRTPCtrl::DoOpenTx() {
    Log(jx::LOG_DEBUG, "DoOpenTx begin...");
    try {
        outboundSeen_ = false;
        engine_->SetSoundDevices(micDevice_, speakerDevice_);
        engine_->MuteMic(false);
        engine_->SetMicVolume(micVolume_);
        LogVolumes();
        engine_->SetSendCodec(engineCodec_);
        sendCodec_ = engineCodec_;
        engine_->SetSendDestination(ownHost_, RelayPort());
        engine_->StartSend();
    } catch (const std::exception& e) {
        Log(jx::LOG_ERROR, std::string("DoOpenTx fail, ") + e.what());
    }
    Log(jx::LOG_DEBUG, "DoOpenTx end.");
}

void TRTPCtrl::DoOpenTxWithFile() {
    Log(jx::LOG_DEBUG, "DoOpenTxWithFile begin...");
    try {
        engine_->SetSoundDevices(micDevice_, speakerDevice_);
        engine_->MuteMic(true);
        LogVolumes();
        engine_->SetSendCodec(engineCodec_);
        sendCodec_ = engineCodec_;
        engine_->SetSendDestination(ownHost_, RelayPort());
        engine_->StartSend();
        Log(5, Fmt("RingbackFile is %s", ringbackFile_.c_str()));
        if (ringbackFile_ == builtinFile_) toneFile_->Written();
        int marker = -1;
        engine_->PlayFileAsMicrophone(ringbackFile_, 1, marker, 1);
        micPlayMarker_ = marker;
    } catch (const std::exception& e) {
        Log(jx::LOG_ERROR, std::string("Start RTP Tx fail, ") + e.what());
    }
    Log(jx::LOG_DEBUG, "DoOpenTxWithFile end.");
}

void TRTPCtrl::DoCloseRxWithFile() {
    try {
        if (localPlayMarker_.exchange(-1) >= 0) engine_->StopFileLocally();
    } catch (const std::exception& e) {
        Log(jx::LOG_ERROR, std::string("DoCloseRxWithFile fail, ") + e.what());
    }
}

void TRTPCtrl::DoCloseTxWithFile() {
    try {
        engine_->MuteMic(false);
        if (micPlayMarker_.exchange(-1) >= 0) engine_->StopFileAsMicrophone();
    } catch (const std::exception& e) {
        Log(jx::LOG_ERROR, std::string("DoCloseTxWithFile fail, ") + e.what());
    }
}

void TRTPCtrl::StopEngine() {
    StopWatchdog();
    try {
        Log(jx::LOG_DEBUG, "GIPS Stoping...");
        DoCloseRxWithFile();
        engine_->StopReceive();
        DoCloseTxWithFile();
        RouteThroughRelay();
        engine_->StopSend();
        Log(jx::LOG_DEBUG, "GIPS Stoped");
    } catch (const std::exception& e) {
        Log(jx::LOG_ERROR, std::string("Stop GIPS Error: ") + e.what());
    }
    mode_ = mmIdle;
}

// ------------------------------------------------------------------ watchdog

void TRTPCtrl::StartWatchdog() {
    StopWatchdog();
    firstOutboundReport_ = true;
    const bool ringing = mode_ == mmCallerRinging;
    auto w = std::make_unique<TRTPAlignCtrl>(ringing ? 1000 : 3000, ringing ? 1000 : 500,
                                             [this] { WatchdogCheck(); });
    w->Start();
    std::lock_guard lock(watchdogMutex_);
    watchdog_ = std::move(w);
}

void TRTPCtrl::StopWatchdog() {
    std::unique_ptr<TRTPAlignCtrl> w;
    {
        std::lock_guard lock(watchdogMutex_);
        w = std::move(watchdog_);
    }
    if (!w) return;
    Log(jx::LOG_DEBUG, "RTPAlignCtr Stoping...");
    w->Stop();
}

void TRTPCtrl::WatchdogCheck() {
    try {
        const TMediaMode mode = mode_;
        if (mode == mmCallerRinging) {
            // Under the state lock, so that the peer's first ring-back datagram
            // either prevents this playback or sees it and stops it.
            std::lock_guard lock(stateMutex_);
            if (seen_.port == 0 && !builtinFile_.empty()) {
                int marker = -1;
                engine_->PlayFileLocally(toneFile_->Written(), marker);
                localPlayMarker_ = marker;
                Log(jx::LOG_INFO, "No ringback data, Play local ringback file");
            }
        }
        if (mode == mmCalleeRinging || mode == mmTalking) {
            if (OutboundSeen()) {
                if (firstOutboundReport_.exchange(false)) Log(jx::LOG_INFO, "Local RTP Tx succ.");
            } else {
                Log(jx::LOG_WARN, "NO Local RTP Tx data...");
            }
        }
        if (mode == mmTalking) {
            bool moved = false;
            {
                std::lock_guard lock(stateMutex_);
                if (seen_.port == 0) {
                    Log(jx::LOG_INFO, "No RTP Data In...");
                } else if (!(seen_ == destination_)) {
                    Log(jx::LOG_DEBUG,
                        Fmt("RTP Destination Changed: %s:%d -> %s:%d", destination_.host.c_str(),
                            int(destination_.port), seen_.host.c_str(), int(seen_.port)));
                    destination_ = seen_;
                    moved = true;
                }
            }
            if (moved) RouteEngine();
        }
    } catch (const std::exception& e) {
        Log(jx::LOG_ERROR, std::string("Try Change RTP Destination Fail: ") + e.what());
    }
}

// ------------------------------------------------------------------ relay

void TRTPCtrl::OnRtpRead(TUDP2& sock) {
    std::lock_guard read(relayReadMutex_);
    TUdpBatch& batch = *rtpBatch_;
    for (;;) {
        const int count = sock.ReceiveBatch(batch);
        for (int i = 0; i < count; ++i) {
            const TIPv4Endpoint from = batch.Source(size_t(i));
            OnRtpDatagram(sock, batch.Data(size_t(i)), batch.Length(size_t(i)), from.Ip, from.Port);
        }
        // Fewer than asked: the socket was empty, and the next wait reports what follows.
        if (count < int(batch.Slots())) return;
    }
}

bool TRTPCtrl::HoldsOldCoder(const uint8_t* buf, int n) {
    if (!awaitFreshCoder_) return false;
    // An unmarked RTP packet is the old coder's; anything else, or an engine that never marks
    // within a few packets, starts the talk.
    const bool oldCoder = n >= 12 && (buf[0] & 0xC0) == 0x80 && !(buf[1] & 0x80) &&
                          ++heldOldCoder_ <= kOldCoderPackets;
    if (!oldCoder) awaitFreshCoder_ = false;
    return oldCoder;
}

void TRTPCtrl::OnRtpDatagram(TUDP2& sock, uint8_t* buf, int n, uint32_t ip, uint16_t port) {
    // The source's text is made only for the lines that name it.
    char host[INET_ADDRSTRLEN];
    if (relayInUse_ && !IsOwn(ip, port) && !StripTurnFraming(rtpChannel_, buf, n)) return;

    const TMediaMode mode = mode_;
    if (mode == mmAddressQuery) {
        OnQueryAnswer(buf, n, IPv4Text(ip, host), port);
        return;
    }
    if (mode == mmIdle) return;

    enum { kDrop, kToPeer, kToEngine } action = kDrop;
    Endpoint dest;
    uint16_t relayPort = 0;
    bool stopLocal = false, logFirst = false;
    {
        std::lock_guard lock(stateMutex_);
        relayPort = relayPort_;
        const bool own = IsOwn(ip, port);
        const bool fromDest = destination_.Matches(ip, port);
        // A source that matches the destination has its text: seen_ takes that.
        if (mode == mmCallerRinging) {
            if (fromDest) {
                if (!seen_.Matches(ip, port)) seen_ = destination_;
                stopLocal = localPlayMarker_ >= 0;
                logFirst = !stopLocal && !firstInboundLogged_.load(std::memory_order_relaxed) &&
                           !firstInboundLogged_.exchange(true);
                action = kToEngine;
            }
        } else if (mode == mmCalleeRinging) {
            if (own) action = kToPeer;
        } else if (mode == mmTalking) {
            if (own) {
                if (!HoldsOldCoder(buf, n)) action = kToPeer;
            } else if (fromDest) {
                logFirst = !firstInboundLogged_.load(std::memory_order_relaxed) &&
                           !firstInboundLogged_.exchange(true);
                if (!seen_.Matches(ip, port)) seen_ = destination_;
                action = kToEngine;
            } else if (GetLogMethod()) {
                Log(jx::LOG_DEBUG, Fmt("received rtp data from invalid address %s:%d.",
                                       IPv4Text(ip, host), int(port)));
            }
        }
        if (action == kToPeer) dest = destination_;
    }
    if (mode == mmCallerRinging && action == kToEngine) {
        if (stopLocal) {
            Log(jx::LOG_INFO, Fmt("received ringback data from %s:%d, frame ASize: %d, stop "
                                  "play local ringback file",
                                  IPv4Text(ip, host), int(port), n));
            DoCloseRxWithFile();
        } else if (logFirst) {
            Log(jx::LOG_INFO, Fmt("received ringback data from %s:%d, frame ASize: %d",
                                  IPv4Text(ip, host), int(port), n));
        }
    } else if (mode == mmTalking && logFirst) {
        Log(jx::LOG_INFO, Fmt("received first remote RTP data from %s:%d, frame ASize: %d",
                              IPv4Text(ip, host), int(port), n));
    }
    if (action == kToPeer) {
        outboundSeen_ = true;
        if (relayInUse_) {
            if (const uint32_t channel = rtpChannel_) turn::SendChannelData(channel, buf, n);
        } else if (dest.numeric && dest.port != 0) {
            sock.SendTo(buf, n, TIPv4Endpoint{dest.ip, dest.port});
        } else if (dest.port != 0) {
            sock.SendTo(buf, n, dest.port, dest.host);
        }
    } else if (action == kToEngine) {
        // Handed over in the process where the engine takes it, as if the relay socket had
        // sent it: no second datagram.
        if (engine_->CarriesMedia())
            engine_->ReceivedRtp(buf, n, ownHost_, relayPort);
        else if (own_.numeric)
            sock.SendTo(buf, n, TIPv4Endpoint{own_.ip, basePort_});
        else
            sock.SendTo(buf, n, basePort_, ownHost_);
    }
}

// ------------------------------------------------------------------ engine route

void TRTPCtrl::RouteEngine() {
    const TMediaMode mode = mode_;
    Endpoint dest;
    {
        std::lock_guard lock(stateMutex_);
        dest = destination_;
    }
    // The relayed path keeps the forwarding (it wraps every datagram); a ringing caller's
    // microphone is held back by the relay socket.
    const bool want = engine_->CarriesMedia() && !relayInUse_ && dest.port != 0 &&
                      (mode == mmCalleeRinging || mode == mmTalking);
    std::lock_guard lock(routeMutex_);
    if (want && direct_ && dest == routeDest_) return;
    const int fd = routeOpen_ && want ? rtpSock_->Handle() : -1;
    if (fd < 0) {
        LeaveDirect(true);
        return;
    }
    const int before = engine_->SentPackets();
    if (!engine_->SetSendSocket(fd, dest.host, dest.port)) {
        LeaveDirect(false);  // the engine sends to the relay socket again
        return;
    }
    if (!direct_) sentBaseline_ = before;
    direct_ = true;
    routeDest_ = dest;
}

void TRTPCtrl::RouteThroughRelay() {
    std::lock_guard lock(routeMutex_);
    LeaveDirect(true);
}

void TRTPCtrl::CloseRoute() {
    std::lock_guard lock(routeMutex_);
    routeOpen_ = false;
    LeaveDirect(true);
}

void TRTPCtrl::LeaveDirect(bool takeBack) {
    if (!direct_) return;
    if (takeBack) engine_->SetSendSocket(-1, {}, 0);
    direct_ = false;
    // The answer's hold waits for a marked packet that went straight to the peer: what the
    // engine sends through the relay from now on is its current coder's.
    std::lock_guard read(relayReadMutex_);
    awaitFreshCoder_ = false;
}

bool TRTPCtrl::OutboundSeen() {
    if (outboundSeen_) return true;
    std::lock_guard lock(routeMutex_);
    if (!direct_) return false;
    const int sent = engine_->SentPackets();
    return sent >= 0 && sent != sentBaseline_;
}

void TRTPCtrl::OnRtcpRead(TUDP2& sock) {
    uint8_t buf[kRelayBufferSize];
    for (;;) {
        uint16_t port = 0;
        std::string host;
        int n = sock.ReceiveFrom(buf, sizeof buf, port, host);
        if (n < 0) return;
        const bool own = host == ownHost_ && port == uint16_t(basePort_ + 1);
        const bool relayed = relayInUse_;
        if (relayed && !own && !StripTurnFraming(rtcpChannel_, buf, n)) continue;
        const TMediaMode mode = mode_;
        if (mode < mmCallerRinging || mode > mmTalking) continue;
        Endpoint dest;
        {
            std::lock_guard lock(stateMutex_);
            dest = destination_;
        }
        if (own) {
            if (relayed) {
                if (const uint32_t channel = rtcpChannel_) turn::SendChannelData(channel, buf, n);
            } else if (dest.port != 0) {
                sock.SendTo(buf, n, uint16_t(dest.port + 1), dest.host);
            }
        } else if (relayed ? FromRelay(host, port)
                           : host == dest.host && port == uint16_t(dest.port + 1)) {
            sock.SendTo(buf, n, uint16_t(basePort_ + 1), ownHost_);
        }
    }
}

// ------------------------------------------------------------------ TURN relay

bool TRTPCtrl::GetRelayCredentials(TCallRecord& record) {
    int r = turn::GetOneTimeCredentials(params_.RelayHost.c_str(), params_.RelayCredentialPort,
                                        params_.RelayUser.c_str(), params_.RelayPassword.c_str(),
                                        turnCredentials_[0], 2);
    if (r == turn::kOk)
        r = turn::GetOneTimeCredentials(params_.RelayHost.c_str(), params_.RelayCredentialPort,
                                        params_.RelayUser.c_str(), params_.RelayPassword.c_str(),
                                        turnCredentials_[1], 2);
    const std::string ip = r == turn::kOk ? HostIPv4(params_.RelayHost) : std::string();
    if (r == turn::kOk && ip.empty()) r = turn::kBadArgument;
    if (r != turn::kOk) {
        Log(jx::LOG_WARN, Fmt("GetOneTimeCredentials FAIL, ERROR ID %d", r));
        return false;
    }
    Log(jx::LOG_DEBUG, "GetOneTimeCredentials SUCC");
    TMediaAddress relay;
    relay.SetIpText(ip);
    relay.Port = params_.RelayPort;
    record.RTPpathState = RTP_PATH_RELAYED;
    record.LocalMediaAddress = relay;
    record.RemoteMediaAddress = relay;
    {
        std::lock_guard lock(turnMutex_);
        turnHost_ = ip;
        turnPort_ = params_.RelayPort;
    }
    relayInUse_ = true;
    return true;
}

void TRTPCtrl::OpenTurnChannels(const TCallRecord& record) {
    if (channelsOpen_) return;
    turnClose_.Reset();
    turnOpened_.Reset();
    const std::string peer = record.RemoteMediaAddress.IpText();
    const uint16_t port = record.RemoteMediaAddress.Port;
    auto open = [&](std::atomic<uint32_t>& channel, uint16_t peerPort,
                    const turn::Credentials& creds, const char* what) {
        uint32_t handle = 0;
        if (turn::CreateChannel(handle, turn::kDatagramChannel) != turn::kOk) return;
        turnmedia::Attach(handle, this);
        channel = handle;
        Log(jx::LOG_DEBUG, Fmt("Open %s Channel %s:%d", what, peer.c_str(), int(peerPort)));
        turn::OpenChannel(handle, peer.c_str(), peerPort, creds);
    };
    open(rtpChannel_, port, turnCredentials_[0], "RTP");
    open(rtcpChannel_, uint16_t(port + 1), turnCredentials_[1], "RTCP");
    jx::WaitForEvents({&turnOpened_, &turnClose_}, std::chrono::milliseconds(3000));
    channelsOpen_ = true;
}

void TRTPCtrl::CloseTurnChannels() {
    turnClose_.Set();
    if (channelsOpen_) {
        auto close = [&](std::atomic<uint32_t>& channel, const char* text) {
            const uint32_t handle = channel;
            Log(jx::LOG_DEBUG, text);
            if (!handle) return;
            // Still known as ours here: the allocation is given back through our socket.
            turn::CloseChannel(handle);
            turn::DestroyChannel(handle);
            turnmedia::Detach(handle);
            channel = 0;
        };
        close(rtpChannel_, "Close RTP Channel.");
        close(rtcpChannel_, "Close RTCP Channel.");
    }
    channelsOpen_ = false;
    relayInUse_ = false;
}

bool TRTPCtrl::FromRelay(const std::string& host, uint16_t port) const {
    std::lock_guard lock(turnMutex_);
    return host == turnHost_ && port == turnPort_;
}

bool TRTPCtrl::StripTurnFraming(uint32_t channel, uint8_t* buf, int& n) {
    int offset = 0;
    if (!channel || turn::CheckTurnMessage(channel, buf, n, offset) != turn::kOk || offset <= 0)
        return true;
    if (offset >= n) {
        Log(jx::LOG_INFO, "Received TURN data.");
        return false;
    }
    std::memmove(buf, buf + offset, size_t(n - offset));
    n -= offset;
    return true;
}

void TRTPCtrl::OnTurnChannelEvent(uint32_t, int32_t code, int32_t value) {
    if (code == turn::kEventOpenResult && value == 0) {
        Log(jx::LOG_DEBUG, "Turn Channel opened.");
        turnOpened_.Set();
    }
    Log(jx::LOG_DEBUG, "Get Event TurnChannelEventProc.");
}

void TRTPCtrl::OnTurnSend(uint32_t channel, const uint8_t* data, int32_t count) {
    std::string host;
    uint16_t port;
    {
        std::lock_guard lock(turnMutex_);
        host = turnHost_;
        port = turnPort_;
    }
    TUDP2* sock = channel == rtpChannel_    ? rtpSock_.get()
                  : channel == rtcpChannel_ ? rtcpSock_.get()
                                            : nullptr;
    if (!sock || port == 0) return;
    sock->SendTo(data, count, port, host);
    // Media goes this way too, wrapped; a line per datagram would flood the log.
    if (!IsChannelData(data, count)) Log(jx::LOG_INFO, "Get Event TurnReqDataSendProc.");
}

// ------------------------------------------------------------------ factory

TRTPCtrlOptions TRTPCtrlOptions::FromEnvironment() {
    TRTPCtrlOptions o;
    if (const char* bind = std::getenv("MORVANDEL_MEDIA_BIND")) {
        in_addr a{};
        if (inet_pton(AF_INET, bind, &a) == 1) o.BindAddress = bind;
    }
    if (const char* first = std::getenv("MORVANDEL_MEDIA_FIRST_PORT")) {
        char* end = nullptr;
        long v = std::strtol(first, &end, 10);
        if (end && *end == 0 && v >= 1024 && v <= 65000) o.FirstPort = uint16_t(v);
    }
    return o;
}

void InstallRTPCtrlFactory(TRTPCtrlOptions options) {
    SetRTPCtrlFactory([options](const RTPCtrlParams& params) -> std::unique_ptr<IRTPCtrl> {
        return std::make_unique<TRTPCtrl>(params, options);
    });
}

void InstallCallMedia() {
    if (GetRTPCtrlFactory()) return;
    InstallRTPCtrlFactory(TRTPCtrlOptions::FromEnvironment());
    PrepareEngine();
}

}  // namespace morvandel
