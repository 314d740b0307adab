/*
 * Wraps one line's voice engine: it turns the service's codec numbers into engine codecs, opens
 * receiving and sending with the cached sound devices and volumes, and plays ring-back tones
 * either to the local speaker or in place of the microphone. OpenRx binds the engine's receive
 * port, and OpenTx or OpenTxWithFile start sending. CloseRxWithFile and CloseTxWithFile stop
 * whichever playback a marker records, exchanging it to -1, so each close stops a given playback
 * at most once. The ring-back file falls back to the shared built-in tone.
 */
#include "media/LineEngine.h"

#include <unistd.h>

#include <exception>

#include "Format.h"
#include "ToneFile.h"

namespace morvandel {
namespace {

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

}  // namespace

TLineEngine::TLineEngine(jx::TLogMethod log, jx::TLogMethod engineLog, const TGIPSApi& api)
    : jx::TJxObject(std::move(log)) {
    // The path is read before the shared tone is moved into toneFile_, because tone is empty after
    // the move; the built-in path is also the first ring-back file.
    auto tone = SharedToneFile();
    builtinFile_ = tone->path;
    toneFile_ = std::move(tone);
    ringbackFile_ = builtinFile_;
    engine_ = std::make_unique<TGIPSVoiceEngine>(std::move(engineLog), api, false);
    engine_->Initialise();
}

TLineEngine::~TLineEngine() = default;

// Records the entry in codec_ whether or not the lookup succeeds. A scan of the table finds the
// entry for entry.CodecStyle, and unknown numbers use the fallback. Example: CodecStyle 3 gives
// payload type 18, and the engine's codec for 18 is returned with its packet size set to 400.
// CodecStyle 16, or an unknown 9, gives payload type 103 with the engine's own packet size.
bool TLineEngine::ConvertToGIPSCodec(const TCodecEntry& entry, TGIPSCodec& codec) {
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
    // With no engine codec for the payload type, the caller still gets the payload type and packet
    // size in an otherwise zeroed codec, and false.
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

void TLineEngine::LogVolumes() {
    const int mic = engine_->GetMicVolume();
    const int speaker = engine_->GetSpeakerVolume();
    Log(jx::LOG_DEBUG, Fmt("MicVolume = %d, SpkVolume = %d", mic, speaker));
}

// Returns the port the engine really receives on, which the caller keeps as the engine's base
// port; on failure or exception, basePort comes back unchanged.
uint16_t TLineEngine::OpenRx(uint16_t basePort, const std::string& bindAddress) {
    Log(jx::LOG_DEBUG, "DoOpenRx begin...");
    uint16_t port = basePort;
    try {
        engine_->SetSoundDevices(micDevice_, speakerDevice_);
        engine_->SetSpeakerVolume(speakerVolume_);
        LogVolumes();
        // With a bind address the engine listens there too, so that lines on
        // different local addresses may use the same ports.
        // The pair was only found free when the call was prepared, and was let go: another
        // program or line may have bound it since. Its packets would then go to that one, so
        // the engine moves on to a pair it can bind; the relay forwards to wherever it is.
        bool started = engine_->StartReceive(port, bindAddress);
        // Steps by 2 so the pair stays even. port <= 65533 stops before port + 2 would pass 65535
        // and wrap. Example: with 5000 taken, the tries run 5002, 5004 and on, up to 5032.
        for (int tries = 0; !started && tries < kEnginePortTries && port <= 65533; ++tries) {
            port = uint16_t(port + 2);
            started = engine_->StartReceive(port, bindAddress);
        }
        if (!started) {
            Log(jx::LOG_ERROR,
                Fmt("Engine could not receive on ports %d to %d", int(basePort), int(port)));
            port = basePort;
        } else if (port != basePort) {
            Log(jx::LOG_WARN, Fmt("Engine port %d taken, using %d", int(basePort), int(port)));
        }
    } catch (const std::exception& e) {
        port = basePort;
        Log(jx::LOG_ERROR, std::string("DoOpenRx fail, ") + e.what());
    }
    Log(jx::LOG_DEBUG, "DoOpenRx end.");
    return port;
}

// Sends from the unmuted microphone at the cached volume, using engineCodec_, to host:port;
// sendCodec_ records it. Failures are logged, not thrown.
void TLineEngine::OpenTx(const std::string& host, uint16_t port) {
    Log(jx::LOG_DEBUG, "DoOpenTx begin...");
    try {
        engine_->SetSoundDevices(micDevice_, speakerDevice_);
        engine_->MuteMic(false);
        engine_->SetMicVolume(micVolume_);
        LogVolumes();
        engine_->SetSendCodec(engineCodec_);
        sendCodec_ = engineCodec_;
        engine_->SetSendDestination(host, port);
        engine_->StartSend();
    } catch (const std::exception& e) {
        Log(jx::LOG_ERROR, std::string("DoOpenTx fail, ") + e.what());
    }
    Log(jx::LOG_DEBUG, "DoOpenTx end.");
}

// Like OpenTx, but the microphone is muted and its volume is not set. The ring-back file plays in
// its place, and the engine's marker goes to micPlayMarker_ for CloseTxWithFile.
void TLineEngine::OpenTxWithFile(const std::string& host, uint16_t port) {
    Log(jx::LOG_DEBUG, "DoOpenTxWithFile begin...");
    try {
        engine_->SetSoundDevices(micDevice_, speakerDevice_);
        engine_->MuteMic(true);
        LogVolumes();
        engine_->SetSendCodec(engineCodec_);
        sendCodec_ = engineCodec_;
        engine_->SetSendDestination(host, port);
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

// Stops only if a marker was recorded; after the exchange, a second call or a call after
// ForgetFiles does nothing.
void TLineEngine::CloseRxWithFile() {
    try {
        if (localPlayMarker_.exchange(-1) >= 0) engine_->StopFileLocally();
    } catch (const std::exception& e) {
        Log(jx::LOG_ERROR, std::string("DoCloseRxWithFile fail, ") + e.what());
    }
}

// Unmutes the microphone whether or not a file was playing into it.
void TLineEngine::CloseTxWithFile() {
    try {
        engine_->MuteMic(false);
        if (micPlayMarker_.exchange(-1) >= 0) engine_->StopFileAsMicrophone();
    } catch (const std::exception& e) {
        Log(jx::LOG_ERROR, std::string("DoCloseTxWithFile fail, ") + e.what());
    }
}

void TLineEngine::ApplyVolumes() {
    engine_->SetMicVolume(micVolume_);
    engine_->SetSpeakerVolume(speakerVolume_);
}

// Drops the markers without stopping anything in the engine, so later closes leave an earlier
// call's playback alone.
void TLineEngine::ForgetFiles() {
    localPlayMarker_ = -1;
    micPlayMarker_ = -1;
}

// Plays the built-in tone, not the chosen ring-back file; returns false only when there is no
// built-in path.
bool TLineEngine::PlayLocalRingback() {
    if (builtinFile_.empty()) return false;
    int marker = -1;
    engine_->PlayFileLocally(toneFile_->Written(), marker);
    localPlayMarker_ = marker;
    return true;
}

// Unchanged values are not sent again; ApplyVolumes pushes both regardless.
void TLineEngine::SetMicVolume(uint8_t percent) {
    if (percent == micVolume_) return;
    micVolume_ = percent;
    engine_->SetMicVolume(percent);
}

void TLineEngine::SetSpeakerVolume(uint8_t percent) {
    if (percent == speakerVolume_) return;
    speakerVolume_ = percent;
    engine_->SetSpeakerVolume(percent);
}

// Only value 1 turns a switch on; any other value turns it off. Switch numbers outside 0 to 3 are
// ignored.
void TLineEngine::SetEngineSwitch(int32_t sw, int32_t value) {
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

// Takes the name only if it is non-empty and readable now; otherwise the built-in tone is used.
void TLineEngine::SetRingbackFile(const std::string& fileName) {
    if (!fileName.empty() && ::access(fileName.c_str(), R_OK) == 0)
        ringbackFile_ = fileName;
    else
        ringbackFile_ = builtinFile_;
}

std::string TLineEngine::BuiltinRingbackFile() const {
    return toneFile_->Written();
}

}  // namespace morvandel
