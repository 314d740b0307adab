/*
 * Controls one line's media. A relay pair of UDP sockets sits between the voice engine and the
 * peer: it takes the engine's packets and sends them on through the chosen route, and hands the
 * peer's packets to the engine. A call runs PrepareAddresses, ExplorePath, then StartReceive for a
 * ringing caller or StartSend for a ringing callee, then StartTalk and StopMedia; ChangeMode
 * switches codec while talking. opMutex_ serialises these operations. stateMutex_ guards the
 * destination, the last seen source, the relay port and the stranger tally. relayReadMutex_ keeps
 * a batch of reads apart from the switch to talking.
 */
#include "media/RTPCtrls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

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
#include "foundation/Funbase.h"
#include "media/AddressQuery.h"
#include "media/DirectRoute.h"
#include "media/LineEngine.h"
#include "media/RTPAlignCtrl.h"
#include "media/RelayedRoute.h"

namespace morvandel {
namespace {

// Code page 936 full-width comma: these failure texts end in it.
constexpr const char* kWideComma = "\xA3\xAC";
constexpr int kRelayBufferSize = 1025;
// Datagrams one read of the relay socket may take.
constexpr size_t kRelayBatch = 8;

void Pause(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// Log lines of a line's media objects: level word, class, the line prefix, text.
jx::TLogMethod LineLog(const jx::TLogMethod& log, const char* className, uint16_t line) {
    if (!log) return {};
    return [log, className, line](uint8_t level, const std::string& text) {
        log(level,
            jx::FormatLogBody(level, className, Fmt("Line %3.3d, %s", int(line), text.c_str())));
    };
}

// Sets up both relay sockets and their handlers, then the explorer, address query, engine and
// direct route. The relayed route exists only when params.Relayed. direct_ is the route in force
// until a relay is taken.
TRTPCtrl::TRTPCtrl(const RTPCtrlParams& params, TRTPCtrlOptions options)
    : jx::TJxObject(LineLog(params.Log, "TRTPCtrl", params.LineIndex)),
      params_(params),
      options_(std::move(options)) {
    rtpSock_ = std::make_unique<TUDP2>();
    rtcpSock_ = std::make_unique<TUDP2>();
    for (TUDP2* s : {rtpSock_.get(), rtcpSock_.get()}) {
        if (!options_.BindAddress.empty()) {
            s->SetBindLocal(true);
            s->SetLocalAddress(options_.BindAddress);
        }
    }
    // The own address is the bind address, else what the RTP socket reports, else loopback; own_
    // keeps it with port 0 for IsOwn.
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
    query_ = std::make_unique<TAddressQuery>(GetLogMethod());
    engine_ = std::make_unique<TLineEngine>(
        GetLogMethod(), LineLog(params.Log, "TGIPSVoiceEngine", params.LineIndex),
        options_.Api ? *options_.Api : EngineFunctions());
    Log(jx::LOG_INFO, "Voice Engine is GIPS.");
    direct_ = std::make_unique<TDirectRoute>(engine_->Engine(), *rtpSock_, *rtcpSock_);
    route_ = direct_.get();
    if (params_.Relayed)
        relayed_ = std::make_unique<TRelayedRoute>(params_, GetLogMethod(), *rtpSock_, *rtcpSock_);
}

TRTPCtrl::~TRTPCtrl() {
    // Stopping media and the watchdog first means no check or relayed packet runs while members
    // are freed.
    StopMedia();
    StopWatchdog();
    // The sockets' threads end first: their handlers use everything else.
    rtpSock_.reset();
    rtcpSock_.reset();
    relayed_.reset();
    direct_.reset();
    explorer_.reset();
    engine_.reset();
}

// Installed again by PrepareAddresses and CommonStart, so the RTP socket's reads return to
// OnRtpRead whatever handler was set in between.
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
    return engine_->RingbackFile();
}

std::string TRTPCtrl::BuiltinRingbackFile() const {
    return engine_->BuiltinRingbackFile();
}

TGIPSVoiceEngine& TRTPCtrl::Engine() {
    return engine_->Engine();
}

bool TRTPCtrl::ConvertToGIPSCodec(const TCodecEntry& entry, TGIPSCodec& codec) {
    return engine_->ConvertToGIPSCodec(entry, codec);
}

std::string TRTPCtrl::DestinationText() const {
    std::lock_guard lock(stateMutex_);
    return destination_.host + ":" + std::to_string(destination_.port);
}

bool TRTPCtrl::RelayInUse() const {
    return route_.load() != direct_.get();
}

// Closes both sockets first, which lets go of any pair bound before. It binds RTP on p and RTCP on
// p + 1; if RTCP fails, RTP is closed again so no half pair stays open.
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

// On the first call, basePort_ becomes the first free pair from FirstPort; this pair is kept for
// the engine and let go when the next pair is tried. The relay sockets then take the first free
// pair above it. Example: FirstPort 10000 with all ports free gives basePort_ 10000 and relayPort_
// 10002. Later calls keep basePort_. p + 1 <= 65535 keeps the RTCP port in range.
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

// A datagram is the engine's when it comes from the numeric own address at the engine's port; with
// a non-numeric own address, nothing counts as own here.
bool TRTPCtrl::IsOwn(uint32_t ip, uint16_t port) const {
    return own_.numeric && ip == own_.ip && port == basePort_;
}

// The query runs with the operation lock released so StopMedia can end it. If stopGeneration_
// changed meanwhile, the call was stopped, and the record keeps its local candidates but gets no
// external address.
void TRTPCtrl::PrepareAddresses(TCallRecord& record, const std::string& signallingHost,
                                uint16_t queryPort) {
    std::unique_lock op(opMutex_);
    const uint64_t generation = stopGeneration_.load();
    explorer_->Disarm();
    HookRelayHandlers();
    CloseRoute();
    // In this mode, RTP datagrams go to the query as its answers.
    mode_ = mmAddressQuery;

    if (!BindRelaySockets()) Log(jx::LOG_ERROR, "No free RTP port pair.");
    const uint16_t p = RelayPort();
    // Answers come from an address: a server given by name is compared by its address.
    std::string queryHost = HostIPv4(signallingHost);
    if (queryHost.empty()) queryHost = signallingHost;

    // Candidates are the bind address alone, else every local address, else ownHost_, so
    // addresses.front() below always exists; all of them carry the relay port.
    std::vector<std::string> addresses;
    if (!options_.BindAddress.empty())
        addresses.push_back(options_.BindAddress);
    else if (!GetLocalAddresses(addresses) || addresses.empty())
        addresses.push_back(ownHost_);

    TCandidates& c = record.LocalCandidates;
    // Addresses past kMaxCandidates are dropped.
    c.Count = uint16_t(std::min<size_t>(addresses.size(), kMaxCandidates));
    for (int i = 0; i < c.Count; ++i) {
        c.Items[i] = {};
        c.Items[i].SetIpText(addresses[size_t(i)]);
        c.Items[i].Port = p;
    }

    query_->Begin(queryHost, queryPort, addresses.front(), p);
    op.unlock();
    query_->Run(*rtpSock_, options_.QueryTries, options_.QueryWaitMs);
    op.lock();
    if (stopGeneration_.load() != generation) return;

    const TAddressQuery::TResult external = query_->Result();
    c.External = {};
    c.External.SetIpText(external.host);
    c.External.Port = external.port;
    record.SelfTunnel = external.tunnel;
    mode_ = mmIdle;
    // The explorer watches the RTP socket with this record until the next prepare, start or stop
    // disarms it.
    explorer_->Arm(record, rtpSock_.get());
    Log(jx::LOG_DEBUG, Fmt("External RTP %s:%d, RTP Tunneling: %d", external.host.c_str(),
                           int(external.port), int(external.tunnel)));
}

// Picks how to probe a direct path. With the same external address, incoming waits and outgoing
// probes. If neither side tunnels, there is no probe. If only the peer tunnels, we probe; if only
// we tunnel, we wait; if both do, direction decides. CallModel 3 never probes.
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

    // Without a direct path, the relayed route is taken if it accepts the record; otherwise
    // CallModel 3 uses both external candidates as direct media addresses.
    std::lock_guard op(opMutex_);
    if (relayed_ && relayed_->Take(record)) {
        route_ = relayed_.get();
        return;
    }
    if (record.CallModel == 3) {
        record.LocalMediaAddress = record.LocalCandidates.External;
        record.RemoteMediaAddress = record.PeerCandidates.External;
        record.RTPpathState = RTP_PATH_DIRECT;
    }
}

// The first step of every start: it ends exploring, reclaims the RTP socket's handlers, sets the
// codec and SRTP, and opens the route, whose endpoint becomes the destination.
void TRTPCtrl::CommonStart(const TCallRecord& record) {
    explorer_->Disarm();
    HookRelayHandlers();
    engine_->UseCodec(record.Codec);
    TSrtpKey& key = Engine().SrtpKey();
    // The 30-byte key is the session id's first 16 bytes followed by its first 14 again; SessionId
    // must hold at least 16 bytes.
    std::memcpy(key.data(), record.SessionId.data(), 16);
    std::memcpy(key.data() + 16, record.SessionId.data(), 14);
    Engine().SetSrtp(record.Codec.Srtp == 1);
    const Endpoint dest = Route().Open(record);
    std::lock_guard lock(stateMutex_);
    destination_ = dest;
}

void TRTPCtrl::OpenRx() {
    // The engine may move to another pair if its port was taken; basePort_ follows it so IsOwn and
    // forwarding to the engine use the new port.
    basePort_ = engine_->OpenRx(basePort_, options_.BindAddress);
}

void TRTPCtrl::OpenTx() {
    // The engine sends only to the relay socket; outboundSeen_ is cleared so the watchdog judges
    // this start's sending afresh.
    outboundSeen_ = false;
    engine_->OpenTx(ownHost_, RelayPort());
}

// Caller side while ringing: the engine receives the peer's ring-back and sends, with its
// microphone held back by the relay until talking. For CallModel 3 or 4, or a relayed path, three
// empty datagrams go to the destination 50 ms apart, and only if its host parses as IPv4. Any
// exception stops the engine.
void TRTPCtrl::StartReceive(const TCallRecord& record) {
    std::lock_guard op(opMutex_);
    try {
        mode_ = mmCallerRinging;
        engine_->ForgetFiles();
        firstInboundLogged_ = false;
        CommonStart(record);
        OpenRx();
        OpenTx();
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
        Log(jx::LOG_INFO,
            Fmt("Start RX with Device: %d, CallModel: %d, VAD: %d", engine_->SpeakerDevice(),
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

// Callee side while ringing: the ring-back file plays as the microphone, and the relay forwards
// the engine's packets to the peer.
void TRTPCtrl::StartSend(const TCallRecord& record) {
    std::lock_guard op(opMutex_);
    try {
        mode_ = mmCalleeRinging;
        engine_->ForgetFiles();
        firstInboundLogged_ = false;
        CommonStart(record);
        OpenRx();
        engine_->OpenTxWithFile(ownHost_, RelayPort());
        Endpoint dest;
        {
            std::lock_guard lock(stateMutex_);
            dest = destination_;
        }
        Log(jx::LOG_INFO, Fmt("Start TX with Device: %d, CallModel: %d, VAD: %d",
                              engine_->MicDevice(), int(record.CallModel), int(record.Codec.Vad)));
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

// Moves to talking from the mode before. A ringing caller stops the local tone; a ringing callee
// stops the file and unmutes; from idle, both directions are opened.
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
            engine_->CloseRxWithFile();
            Log(jx::LOG_INFO, "Start TX Succ.");
        } else if (mode == mmCalleeRinging) {
            engine_->CloseTxWithFile();
            Log(jx::LOG_INFO, "Start RX Succ.");
        } else {
            OpenTx();
            OpenRx();
            Log(jx::LOG_INFO, "Start RX, TX Succ.");
        }
        // OpenTxWithFile never sets the mic volume, so both volumes are applied here.
        engine_->ApplyVolumes();
        {
            // Under the read lock, a batch in OnRtpRead sees the old-coder hold and mmTalking
            // change together.
            std::lock_guard read(relayReadMutex_);
            Route().HoldOldCoder(mode == mmCallerRinging);
            mode_ = mmTalking;
        }
        // The ringing caller's coder ran on the held-back microphone: the callee's decoder,
        // joining it there, lacks its history and smears a held sound for a quarter of a
        // second. Restarted (same codec) now, what the callee gets starts with the coder, whose
        // first packet is marked; the old coder's packets still on their way are held back.
        if (mode == mmCallerRinging) engine_->RestartCoder();
        RouteEngine();
        StartWatchdog();
    } catch (const std::exception& e) {
        StopEngine();
        Log(jx::LOG_ERROR, std::string("Start GIPS fail") + kWideComma + e.what());
    }
}

// Bumps stopGeneration_ and ends the explorer, the query and the relay's wait before taking the
// operation lock. ExplorePath and PrepareAddresses wait without that lock, and a relayed start
// waits while holding it, so locking first could block behind that start.
void TRTPCtrl::StopMedia() {
    ++stopGeneration_;
    explorer_->Disarm();
    query_->Stop();
    // Ends a start that waits for its relay channels.
    if (relayed_) relayed_->Abort();
    std::lock_guard op(opMutex_);
    StopMediaLocked();
}

void TRTPCtrl::StopMediaLocked() {
    // The engine lets go of the relay socket before it closes, and nothing hands it back;
    // the relay's allocations are given back through it.
    StopWatchdog();
    CloseRoute();
    if (rtpSock_->Active()) {
        query_->Stop();
        rtpSock_->Close();
    }
    if (rtcpSock_->Active()) rtcpSock_->Close();
    const TMediaMode mode = mode_;
    // The range mmCallerRinging to mmTalking covers both ringing modes and talking; only then is
    // the engine stopped.
    if (mode >= mmCallerRinging && mode <= mmTalking) StopEngine();
    std::vector<std::string> strangerLines;
    {
        std::lock_guard lock(stateMutex_);
        mode_ = mmIdle;
        seen_ = {};
        firstInboundLogged_ = false;
        // Stranger lines are gathered under the lock and logged after it.
        strangerLines = strangers_.Flush(TStrangerTally::Clock::now());
    }
    for (const std::string& line : strangerLines) Log(jx::LOG_DEBUG, line);
}

void TRTPCtrl::CloseRoute() {
    Route().Close();
    route_ = direct_.get();
}

// Acts only while talking and only for a different codec number; the numbers listed below are
// never switched away from. The running codec's SRTP flag is kept. Both directions stop and the
// route takes the socket back; after 100 ms, both reopen with the new codec.
void TRTPCtrl::ChangeMode(const TCodecEntry& mode) {
    std::lock_guard op(opMutex_);
    if (mode_ != mmTalking) return;
    const uint8_t current = engine_->Codec().CodecStyle;
    if (current == mode.CodecStyle) return;
    if (current == 238 || current == 239 || current == 251 || current == 253 || current == 254)
        return;
    try {
        TCodecEntry entry = mode;
        entry.Srtp = engine_->Codec().Srtp;
        engine_->UseCodec(entry);
        engine_->CloseRxWithFile();
        Engine().StopReceive();
        engine_->CloseTxWithFile();
        Route().RouteThroughRelaySocket();
        Engine().StopSend();
        Pause(100);
        OpenTx();
        OpenRx();
        // The watchdog may have handed the socket to the stopped send meanwhile: hand it anew.
        Route().RouteThroughRelaySocket();
        RouteEngine();
    } catch (const std::exception& e) {
        StopEngine();
        Log(jx::LOG_ERROR, std::string("ModeChange fail") + kWideComma + e.what());
    }
}

void TRTPCtrl::SetRingbackFile(const std::string& fileName) {
    std::lock_guard op(opMutex_);
    engine_->SetRingbackFile(fileName);
}

void TRTPCtrl::SetCName(const std::string& cname) {
    std::lock_guard op(opMutex_);
    Engine().SetRTCPCName(cname);
}

void TRTPCtrl::SetMicDevice(int32_t device) {
    std::lock_guard op(opMutex_);
    engine_->SetMicDevice(device);
}

void TRTPCtrl::SetSpeakerDevice(int32_t device) {
    std::lock_guard op(opMutex_);
    engine_->SetSpeakerDevice(device);
}

void TRTPCtrl::SetMicVolume(uint8_t percent) {
    std::lock_guard op(opMutex_);
    engine_->SetMicVolume(percent);
}

void TRTPCtrl::SetSpeakerVolume(uint8_t percent) {
    std::lock_guard op(opMutex_);
    engine_->SetSpeakerVolume(percent);
}

void TRTPCtrl::SetEngineSwitch(int32_t sw, int32_t value) {
    std::lock_guard op(opMutex_);
    engine_->SetEngineSwitch(sw, value);
}

void TRTPCtrl::StopEngine() {
    // The watchdog stops first so no check races the shutdown, and the route takes the relay
    // socket back before sending stops. mode_ becomes idle even when a step throws.
    StopWatchdog();
    try {
        Log(jx::LOG_DEBUG, "GIPS Stoping...");
        engine_->CloseRxWithFile();
        Engine().StopReceive();
        engine_->CloseTxWithFile();
        Route().RouteThroughRelaySocket();
        Engine().StopSend();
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

// The watchdog is taken out under its lock but stopped outside it, because Stop waits for its
// thread to end.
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

// For a ringing caller with no ring-back yet from the destination, it plays the built-in tone
// locally. For a ringing callee or while talking, it reports whether engine packets have gone out.
// While talking, if the destination differs from the one packets last came from, the destination
// returns to that one and the engine is re-routed after the lock.
void TRTPCtrl::WatchdogCheck() {
    try {
        const TMediaMode mode = mode_;
        if (mode == mmCallerRinging) {
            // Under the state lock, so that the peer's first ring-back datagram
            // either prevents this playback or sees it and stops it.
            std::lock_guard lock(stateMutex_);
            if (seen_.port == 0 && engine_->PlayLocalRingback())
                Log(jx::LOG_INFO, "No ringback data, Play local ringback file");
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

void TRTPCtrl::RouteEngine() {
    const TMediaMode mode = mode_;
    Endpoint dest;
    {
        std::lock_guard lock(stateMutex_);
        dest = destination_;
    }
    // A ringing caller's microphone is held back by the relay socket.
    Route().RouteEngine(mode == mmCalleeRinging || mode == mmTalking, dest);
}

// True once the relay has forwarded an engine packet to the peer, or when the route reports that
// the engine sent one.
bool TRTPCtrl::OutboundSeen() {
    return outboundSeen_ || Route().EngineSent();
}

// ------------------------------------------------------------------ relay sockets

void TRTPCtrl::OnRtpRead(TUDP2& sock) {
    // Reads up to kRelayBatch datagrams at a time and handles each under relayReadMutex_; those
    // not from the engine are counted in inboundHandled_.
    std::lock_guard read(relayReadMutex_);
    TUdpBatch& batch = *rtpBatch_;
    for (;;) {
        const int count = sock.ReceiveBatch(batch);
        for (int i = 0; i < count; ++i) {
            const TIPv4Endpoint from = batch.Source(size_t(i));
            OnRtpDatagram(sock, batch.Data(size_t(i)), batch.Length(size_t(i)), from.Ip, from.Port);
            if (!IsOwn(from.Ip, from.Port)) inboundHandled_.fetch_add(1, std::memory_order_relaxed);
        }
        // Fewer than asked: the socket was empty, and the next wait reports what follows.
        if (count < int(batch.Slots())) return;
    }
}

// Routes one RTP datagram by mode and source; one not from the engine is dropped unless the route
// unwraps it. In the address query, it is an answer. A ringing caller passes only the
// destination's ring-back to the engine, and the first one stops the local tone. A ringing callee
// sends the engine's packets to the peer. While talking, the engine's go to the peer unless held
// as the old coder's, the destination's go to the engine, and others are counted as strangers.
void TRTPCtrl::OnRtpDatagram(TUDP2& sock, uint8_t* buf, int n, uint32_t ip, uint16_t port) {
    IMediaRoute& route = Route();
    // The source's text is made only for the lines that name it.
    char host[INET_ADDRSTRLEN];
    if (!IsOwn(ip, port) && !route.Unwrap(msRtp, buf, n)) return;

    const TMediaMode mode = mode_;
    if (mode == mmAddressQuery) {
        query_->OnAnswer(buf, n, IPv4Text(ip, host), port);
        return;
    }
    if (mode == mmIdle) return;

    enum { kDrop, kToPeer, kToEngine } action = kDrop;
    std::vector<std::string> strangerLines;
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
                stopLocal = engine_->PlaysLocalRingback();
                // The relaxed load skips the exchange once logged; the exchange lets only one
                // reader log the first packet.
                logFirst = !stopLocal && !firstInboundLogged_.load(std::memory_order_relaxed) &&
                           !firstInboundLogged_.exchange(true);
                action = kToEngine;
            }
        } else if (mode == mmCalleeRinging) {
            if (own) action = kToPeer;
        } else if (mode == mmTalking) {
            if (own) {
                if (!route.HoldsOldCoder(buf, n)) action = kToPeer;
            } else if (fromDest) {
                logFirst = !firstInboundLogged_.load(std::memory_order_relaxed) &&
                           !firstInboundLogged_.exchange(true);
                if (!seen_.Matches(ip, port)) seen_ = destination_;
                action = kToEngine;
            } else {
                // A flood must cost neither the voice nor the log: counted, and logged per
                // source and interval after the lock.
                strangerLines = strangers_.Count(ip, port, TStrangerTally::Clock::now());
            }
        }
        if (action == kToPeer) dest = destination_;
    }
    for (const std::string& line : strangerLines) Log(jx::LOG_DEBUG, line);
    if (mode == mmCallerRinging && action == kToEngine) {
        if (stopLocal) {
            Log(jx::LOG_INFO, Fmt("received ringback data from %s:%d, frame ASize: %d, stop "
                                  "play local ringback file",
                                  IPv4Text(ip, host), int(port), n));
            engine_->CloseRxWithFile();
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
        route.ToPeer(msRtp, buf, n, dest);
    } else if (action == kToEngine) {
        // Handed over in the process where the engine takes it, as if the relay socket had
        // sent it: no second datagram.
        if (Engine().CarriesMedia())
            Engine().ReceivedRtp(buf, n, ownHost_, relayPort);
        else if (own_.numeric)
            sock.SendTo(buf, n, TIPv4Endpoint{own_.ip, basePort_});
        else
            sock.SendTo(buf, n, basePort_, ownHost_);
    }
}

// Relays RTCP until a read fails. Packets from ownHost_ at basePort_ + 1, the engine's RTCP, go to
// the peer. The peer's, once unwrapped and accepted by the route, go to the engine. Outside the
// ringing and talking modes, packets are read and dropped.
void TRTPCtrl::OnRtcpRead(TUDP2& sock) {
    uint8_t buf[kRelayBufferSize];
    for (;;) {
        uint16_t port = 0;
        std::string host;
        int n = sock.ReceiveFrom(buf, sizeof buf, port, host);
        if (n < 0) return;
        IMediaRoute& route = Route();
        const bool own = host == ownHost_ && port == uint16_t(basePort_ + 1);
        if (!own && !route.Unwrap(msRtcp, buf, n)) continue;
        const TMediaMode mode = mode_;
        if (mode < mmCallerRinging || mode > mmTalking) continue;
        Endpoint dest;
        {
            std::lock_guard lock(stateMutex_);
            dest = destination_;
        }
        if (own)
            route.ToPeer(msRtcp, buf, n, dest);
        else if (route.FromPeerRtcp(host, port, dest))
            sock.SendTo(buf, n, uint16_t(basePort_ + 1), ownHost_);
    }
}

}  // namespace morvandel
