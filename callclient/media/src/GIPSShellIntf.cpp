/*
 * Wraps the engine's C entry points in an object that drives one channel. Initialise runs Init,
 * SetTrace and SetNetworkStatus, then CreateChannel sets up touch tones and the audio-processing
 * defaults. StartReceive and StartSend enable SRTP with the engine's key before starting when
 * srtp_ is set, and the stop calls disable it. A process-wide default key, guarded by a mutex, is
 * copied into each engine when it is built. Volumes are taken and given as percentages over the
 * engine's 0 to 255 scale.
 */
#include "media/GIPSShellIntf.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "Format.h"

namespace morvandel {
namespace {

// One payload type is used for sending touch tones and for the telephone-event codec registered
// for receiving.
constexpr int kDtmfPayloadType = 106;
// When GetLastError gives this code, SetSoundDevices fails without logging it and PlayFileLocally
// carries on to play the file.
constexpr int kDeviceInUse = 8020;

// Guards the default key. Engines copy it in their constructor, so SetDefaultSrtpKey only reaches
// engines built afterwards.
std::mutex g_keyMutex;
// Value of our own choosing; media control writes the call's key before every start.
TSrtpKey g_defaultKey = {0x4f, 0x6d, 0x62, 0x72, 0x69, 0x78, 0x2d, 0x73, 0x72, 0x74,
                         0x70, 0x2d, 0x6b, 0x65, 0x79, 0x21, 0x5a, 0x17, 0x93, 0xc4,
                         0x08, 0xe1, 0x3b, 0x66, 0xd2, 0x41, 0x9f, 0x70, 0x2c, 0xb5};

// The receive codec record for touch tones: payload type 106, telephone-event, 8000 Hz, packet
// size 1600.
TGIPSCodec TouchToneRecord() {
    TGIPSCodec c;
    c.PayloadType = kDtmfPayloadType;
    std::strncpy(c.Name, "audio/telephone-event", sizeof c.Name - 1);
    c.Frequency = 8000;
    c.PacketSize = 1600;
    return c;
}

const char* OnOff(bool on) {
    return on ? "On" : "Off";
}

}  // namespace

TSrtpKey DefaultSrtpKey() {
    std::lock_guard lock(g_keyMutex);
    return g_defaultKey;
}

void SetDefaultSrtpKey(const TSrtpKey& key) {
    std::lock_guard lock(g_keyMutex);
    g_defaultKey = key;
}

// Clamps to 0..100 and scales with integer division: 150 gives 255, -5 gives 0, and 50 gives
// 12750/100 = 127.
int TGIPSVoiceEngine::PercentToVolume(int percent) {
    if (percent > 100) return 255;
    if (percent < 0) return 0;
    return percent * 255 / 100;
}

int TGIPSVoiceEngine::VolumeToPercent(int volume) {
    // Truncates, so 127 reads back as 12700/255 = 49, and a percentage may not survive a round
    // trip exactly.
    return volume * 100 / 255;
}

// With init false the engine stays unstarted until Initialise is called. With init true a failure
// throws, and the destructor does not run for the unfinished object.
TGIPSVoiceEngine::TGIPSVoiceEngine(jx::TLogMethod log, const TGIPSApi& api, bool init)
    : jx::TJxObject(std::move(log)), api_(api), key_(DefaultSrtpKey()) {
    if (init && !Initialise()) throw std::runtime_error("Init GIPS VoiceEngine fail!");
}

TGIPSVoiceEngine::~TGIPSVoiceEngine() {
    Destroy();
}

bool TGIPSVoiceEngine::Initialise() {
    // -1 is the failure value for these set-up calls, and the first failure stops the chain with
    // false.
    if (api_.Init(0, 0, 0, 0, 0, 1) == -1) {
        Err("GS_GIPSVE_Init fail.");
        return false;
    }
    Log(jx::LOG_DEBUG, "GS_GIPSVE_Init success.");
    if (api_.SetTrace(0) == -1) {
        Err("GS_GIPSVE_SetTrace fail.");
        return false;
    }
    Log(jx::LOG_DEBUG, "GS_GIPSVE_SetTrace success.");
    if (api_.SetNetworkStatus(0) == -1) {
        Err("GS_GIPSVE_SetNetworkStatus fail.");
        return false;
    }
    Log(jx::LOG_DEBUG, "GS_GIPSVE_SetNetworkStatus success.");
    return CreateChannel();
}

bool TGIPSVoiceEngine::CreateChannel() {
    // A positive channel_ means a channel already exists, so a second call throws rather than
    // creating another.
    if (channel_ > 0) throw std::runtime_error("DefaultChannel already exists!");
    channel_ = api_.CreateChannel();
    if (channel_ == -1) {
        Err("GS_GIPSVE_CreateChannel fail.");
        return false;
    }
    // The touch-tone type and receive codec are set first, then echo cancelling on, gain control
    // off, noise reduction on and VAD on; StartSend later logs what the engine reports for each.
    api_.SetDTMFPayloadType(channel_, kDtmfPayloadType);
    TGIPSCodec tones = TouchToneRecord();
    api_.SetRecPayloadType(channel_, &tones);
    SetEchoCancel(true);
    SetGainControl(false);
    SetNoiseReduction(true);
    SetVad(true);
    // The RTCP call's result only decides whether the greeting is logged; the channel counts as
    // created either way.
    if (api_.EnableRTCP(channel_, 1) > 0) Log(jx::LOG_DEBUG, "Welcome GIPS VoiceEngine Advanced.");
    return true;
}

bool TGIPSVoiceEngine::Destroy() {
    // The destructor calls Destroy as well, so after an explicit Destroy the destructor's call
    // returns true without touching the engine.
    if (!api_.Terminate) return true;
    bool ok = api_.Terminate() == 0;
    if (ok)
        Log(jx::LOG_DEBUG, "GS_GIPSVE_Terminate success.");
    else
        Err("GS_GIPSVE_Terminate fail.");
    api_.Terminate = nullptr;  // once per wrapper
    channel_ = -1;
    return ok;
}

int TGIPSVoiceEngine::CodecCount() {
    return api_.GetNofCodecs();
}

bool TGIPSVoiceEngine::CodecByIndex(int index, TGIPSCodec& codec) {
    return api_.GetCodec(index, &codec) == 0;
}

bool TGIPSVoiceEngine::CodecByPayloadType(int payloadType, TGIPSCodec& codec) {
    // Scans indexes 0 to count-1. Indexes that GetCodec fails on are skipped, the first match
    // wins, and codec stays unchanged when nothing matches.
    int n = CodecCount();
    for (int i = 0; i < n; ++i) {
        TGIPSCodec c;
        if (CodecByIndex(i, c) && c.PayloadType == payloadType) {
            codec = c;
            return true;
        }
    }
    return false;
}

bool TGIPSVoiceEngine::SetSoundDevices(int mic, int speaker) {
    // The last two arguments are always 0 here; any failure returns false.
    if (api_.SetSoundDevices(mic, speaker, 0, 0) == 0) return true;
    int last = api_.GetLastError();
    if (last != kDeviceInUse)
        Err(Fmt("GS_GIPSVE_SetSoundDevices MicDeviceID=%d, SpkDeviceID=%d fail, LastError=%d.", mic,
                speaker, last));
    return false;
}

int TGIPSVoiceEngine::SetSpeakerVolume(int percent) {
    return api_.SetSpeakerVolume(PercentToVolume(percent));
}

int TGIPSVoiceEngine::SetMicVolume(int percent) {
    return api_.SetMicVolume(PercentToVolume(percent));
}

int TGIPSVoiceEngine::GetSpeakerVolume() {
    return VolumeToPercent(api_.GetSpeakerVolume());
}

int TGIPSVoiceEngine::GetMicVolume() {
    return VolumeToPercent(api_.GetMicVolume());
}

void TGIPSVoiceEngine::SetEchoCancel(bool on) {
    // Echo cancelling is switched on with mode 2, and EchoCancel reads back either 1 or 2 as on.
    api_.SetECStatus(on ? 2 : 0);
}

bool TGIPSVoiceEngine::EchoCancel() {
    int s = api_.GetECStatus();
    // -1 logs the feature as unavailable and is reported as off.
    if (s == -1) Log(jx::LOG_WARN, "AEC(echo cancellation) functionality is not available.");
    return s == 1 || s == 2;
}

void TGIPSVoiceEngine::SetGainControl(bool on) {
    // Gain control, echo cancelling and noise reduction are set engine-wide, while VAD below takes
    // the channel.
    api_.SetAGCStatus(on ? 1 : 0);
}

bool TGIPSVoiceEngine::GainControl() {
    int s = api_.GetAGCStatus();
    if (s == -1) Log(jx::LOG_WARN, "AGC functionality is not available.");
    return s == 1;
}

void TGIPSVoiceEngine::SetNoiseReduction(bool on) {
    api_.SetNRStatus(on ? 1 : 0);
}

bool TGIPSVoiceEngine::NoiseReduction() {
    return api_.GetNRStatus() == 1;
}

void TGIPSVoiceEngine::SetVad(bool on) {
    api_.SetVADStatus(channel_, on ? 1 : 0, 0, 0);
}

bool TGIPSVoiceEngine::Vad() {
    int s = api_.GetVADStatus(channel_);
    if (s == -1) {
        Log(jx::LOG_WARN, "VoiceEngine not supported VAD!");
        return false;
    }
    return s == 1;
}

void TGIPSVoiceEngine::MuteMic(bool on) {
    // The flag is recorded before the engine call, whatever that call returns.
    micMuted_ = on;
    api_.MuteMic(channel_, on ? 1 : 0);
}

bool TGIPSVoiceEngine::StartReceive(int port, const std::string& localIp) {
    // An empty localIp passes a null address to the engine.
    int r =
        api_.SetRecPort(channel_, port, 0, localIp.empty() ? nullptr : localIp.c_str(), nullptr);
    if (r != 0) {
        // A taken port is the caller's to judge: it moves on to the next pair.
        Log(jx::LOG_DEBUG, Fmt("GS_GIPSVE_SetRecPort for channel %d, port %d fail, ErrorCode=%d.",
                               channel_, port, r));
        return false;
    }
    if (srtp_) {
        // SRTP receive is enabled after the port is set and before listening starts, using the key
        // copied at construction.
        r = api_.EnableSRTPReceive(channel_, 1, int(kSrtpKeySize), 0, 0, 0, 1, key_.data());
        if (r != 0) {
            Err(Fmt("GS_GIPSVE_EnableSRTPReceive for channel %d fail, ErrorCode=%d.", channel_, r));
            return false;
        }
    }
    r = api_.StartListen(channel_);
    if (r != 0) {
        Err(Fmt("GS_GIPSVE_StartListen for channel %d fail, ErrorCode=%d.", channel_, r));
        return false;
    }
    r = api_.StartPlayout(channel_);
    if (r != 0) {
        Err(Fmt("GS_GIPSVE_StartPlayout for channel %d fail, ErrorCode=%d, LastError=%d.", channel_,
                r, api_.GetLastError()));
        return false;
    }
    return true;
}

bool TGIPSVoiceEngine::StopReceive() {
    // A failed StopListen returns at once, leaving SRTP receive and playout as they were.
    int r = api_.StopListen(channel_);
    if (r != 0) {
        Err(Fmt("GS_GIPSVE_StopListen for channel %d fail, ErrorCode=%d.", channel_, r));
        return false;
    }
    if (srtp_) api_.DisableSRTPReceive(channel_);
    r = api_.StopPlayout(channel_);
    if (r != 0) {
        Err(Fmt("GS_GIPSVE_StopPlayout for channel %d fail, ErrorCode=%d.", channel_, r));
        return false;
    }
    return true;
}

bool TGIPSVoiceEngine::SetSendDestination(const std::string& ip, int port) {
    // The port is set before the IP, so a failed port leaves the IP unchanged.
    int r = api_.SetSendPort(channel_, port, 0);
    if (r != 0) {
        Err(Fmt("GS_GIPSVE_SetSendPort for channel %d, port %d fail, RetCode=%d.", channel_, port,
                r));
        return false;
    }
    r = api_.SetSendIP(channel_, ip.c_str());
    if (r != 0) {
        Err(Fmt("GS_GIPSVE_SetSendIP for channel %d, IP %s fail, RetCode=%d.", channel_, ip.c_str(),
                r));
        return false;
    }
    return true;
}

bool TGIPSVoiceEngine::SetSendCodec(const TGIPSCodec& codec) {
    int r = api_.SetSendCodec(channel_, &codec);
    if (r != 0) {
        // Name may fill its array with no terminator, so strnlen bounds the copy before it is
        // logged.
        std::string name(codec.Name, strnlen(codec.Name, sizeof codec.Name));
        Err(Fmt("GS_GIPSVE_SetSendCodec for channel %d, codec %s fail, ErrorCode=%d.", channel_,
                name.c_str(), r));
        return false;
    }
    return true;
}

bool TGIPSVoiceEngine::StartSend() {
    int r;
    if (srtp_) {
        // SRTP send is enabled before sending starts, so the first packets are already protected.
        r = api_.EnableSRTPSend(channel_, 1, int(kSrtpKeySize), 0, 0, 0, 1, key_.data());
        if (r != 0) {
            Err(Fmt("GS_GIPSVE_EnableSRTPSend for channel %d fail, ErrorCode=%d.", channel_, r));
            return false;
        }
    }
    r = api_.StartSend(channel_);
    if (r != 0) {
        Err(Fmt("GS_GIPSVE_StartSend for channel %d fail, ErrorCode=%d.", channel_, r));
        return false;
    }
    // The four settings are read back from the engine after the start. With CreateChannel's
    // defaults accepted, this logs "AEC: On, AGC: Off, NoiseSupress: On, VAD: On".
    bool aec = EchoCancel(), agc = GainControl(), nr = NoiseReduction(), vad = Vad();
    Log(jx::LOG_INFO, Fmt("StartTX, AEC: %s, AGC: %s, NoiseSupress: %s, VAD: %s", OnOff(aec),
                          OnOff(agc), OnOff(nr), OnOff(vad)));
    return true;
}

bool TGIPSVoiceEngine::StopSend() {
    int r = api_.StopSend(channel_);
    // SRTP send is disabled even when StopSend failed, so the next StartSend enables it afresh.
    if (srtp_) api_.DisableSRTPSend(channel_);
    if (r != 0) {
        Err(Fmt("GS_GIPSVE_StopSend for channel %d fail, ErrorCode=%d.", channel_, r));
        return false;
    }
    return true;
}

bool TGIPSVoiceEngine::PlayFileLocally(const std::string& file, int& marker) {
    marker = 0;
    // Playout may already be running for the call; the device-in-use error is taken as that, and
    // the file still plays.
    int r = api_.StartPlayout(channel_);
    if (r != 0) {
        int last = api_.GetLastError();
        if (last != kDeviceInUse) {
            Err(Fmt("GS_GIPSVE_StartPlayout for channel %d fail, ErrorCode=%d, LastError=%d.",
                    channel_, r, last));
            return false;
        }
    }
    r = api_.PlayPCM(channel_, file.c_str(), 1, 1, 1.0f, 0, 0);
    if (r != 0) {
        Err(Fmt("GS_GIPSVE_PlayPCM for channel %d fail, FileName=%s, RetCode=%d.", channel_,
                file.c_str(), r));
        return false;
    }
    return true;
}

bool TGIPSVoiceEngine::PlayFileAsMicrophone(const std::string& file, int repeat, int& marker,
                                            int flag) {
    // marker is always 0, and failure gives no log line here.
    marker = 0;
    return api_.PlayPCMAsMicrophone(channel_, file.c_str(), repeat, 0, flag, 1.0f) == 0;
}

bool TGIPSVoiceEngine::StopFileLocally() {
    return api_.StopPlayingFile(channel_) == 0;
}

bool TGIPSVoiceEngine::StopFileAsMicrophone() {
    return api_.StopPlayingFileAsMicrophone(channel_) == 0;
}

bool TGIPSVoiceEngine::SetRTCPCName(const std::string& name) {
    return api_.SetRTCPCNAME(channel_, name.c_str()) == 0;
}

bool TGIPSVoiceEngine::CarriesMedia() const {
    // True only when all three optional imports are present. SetSendSocket, ReceivedRtp and
    // SentPackets each check it before calling the engine.
    return api_.SetSendSocket && api_.ReceivedRTPPacket && api_.GetSentPackets;
}

bool TGIPSVoiceEngine::SetSendSocket(int fd, const std::string& ip, int port) {
    if (!CarriesMedia()) return false;
    // A negative fd passes no address; TDirectRoute::LeaveDirect uses this to take the socket back
    // from the engine.
    const int r = api_.SetSendSocket(channel_, fd, fd < 0 ? nullptr : ip.c_str(), port);
    if (r != 0) {
        Err(Fmt("GS_GIPSVE_SetSendSocket for channel %d fail, ErrorCode=%d, LastError=%d.",
                channel_, r, api_.GetLastError()));
        return false;
    }
    return true;
}

bool TGIPSVoiceEngine::ReceivedRtp(const uint8_t* data, int count, const std::string& fromIp,
                                   int fromPort) {
    // A line per datagram would flood the log: the engine drops what it cannot take.
    return CarriesMedia() &&
           api_.ReceivedRTPPacket(channel_, data, count, fromIp.c_str(), fromPort) == 0;
}

int TGIPSVoiceEngine::SentPackets() {
    // -1 stands for no count at all; TDirectRoute::EngineSent treats it as nothing sent.
    return CarriesMedia() ? api_.GetSentPackets(channel_) : -1;
}

}  // namespace morvandel
