// The voice-engine wrapper: one engine channel of one call line. Each operation
// calls the engine's functions in a fixed order, logs failures in the engine's
// own words and returns whether it worked.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "foundation/JxSysUtils.h"

namespace morvandel {

// Codec record exchanged with the engine: 52 bytes, little-endian.
struct TGIPSCodec {
    int32_t PayloadType = 0;
    char Name[32]{};
    int32_t Frequency = 0;
    int32_t PacketSize = 0;  // samples
    int32_t Channels = 0;
    int32_t Rate = 0;
};
static_assert(sizeof(TGIPSCodec) == 52, "engine codec record is 52 bytes");

constexpr size_t kSrtpKeySize = 30;  // 16-byte master key, then 14-byte master salt
using TSrtpKey = std::array<uint8_t, kSrtpKeySize>;

// The engine's functions, imported by name. Production fills it from the
// linked engine (EngineFunctions()); tests hand in a recording fake.
struct TGIPSApi {
    int (*Init)(int, int, int, int, int, int) = nullptr;
    int (*Terminate)() = nullptr;
    int (*SetTrace)(int) = nullptr;
    int (*SetNetworkStatus)(int) = nullptr;
    int (*GetLastError)() = nullptr;
    int (*CreateChannel)() = nullptr;
    int (*GetNofCodecs)() = nullptr;
    int (*GetCodec)(int, TGIPSCodec*) = nullptr;
    int (*SetSendCodec)(int, const TGIPSCodec*) = nullptr;
    int (*SetRecPayloadType)(int, const TGIPSCodec*) = nullptr;
    int (*SetDTMFPayloadType)(int, int) = nullptr;
    int (*SetECStatus)(int) = nullptr;
    int (*GetECStatus)() = nullptr;
    int (*SetAGCStatus)(int) = nullptr;
    int (*GetAGCStatus)() = nullptr;
    int (*SetNRStatus)(int) = nullptr;
    int (*GetNRStatus)() = nullptr;
    int (*SetVADStatus)(int, int, int, int) = nullptr;
    int (*GetVADStatus)(int) = nullptr;
    int (*SetSoundDevices)(int, int, int, int) = nullptr;
    int (*SetSpeakerVolume)(int) = nullptr;
    int (*GetSpeakerVolume)() = nullptr;
    int (*SetMicVolume)(int) = nullptr;
    int (*GetMicVolume)() = nullptr;
    int (*MuteMic)(int, int) = nullptr;
    int (*SetRecPort)(int, int, int, const char*, const char*) = nullptr;
    int (*StartListen)(int) = nullptr;
    int (*StopListen)(int) = nullptr;
    int (*StartPlayout)(int) = nullptr;
    int (*StopPlayout)(int) = nullptr;
    int (*SetSendPort)(int, int, int) = nullptr;
    int (*SetSendIP)(int, const char*) = nullptr;
    int (*StartSend)(int) = nullptr;
    int (*StopSend)(int) = nullptr;
    int (*EnableRTCP)(int, int) = nullptr;
    int (*SetRTCPCNAME)(int, const char*) = nullptr;
    int (*EnableSRTPSend)(int, int, int, int, int, int, int, const unsigned char*) = nullptr;
    int (*DisableSRTPSend)(int) = nullptr;
    int (*EnableSRTPReceive)(int, int, int, int, int, int, int, const unsigned char*) = nullptr;
    int (*DisableSRTPReceive)(int) = nullptr;
    int (*PlayPCM)(int, const char*, int, int, float, int, int) = nullptr;
    int (*StopPlayingFile)(int) = nullptr;
    int (*PlayPCMAsMicrophone)(int, const char*, int, int, int, float) = nullptr;
    int (*StopPlayingFileAsMicrophone)(int) = nullptr;
    // The in-process media path; an engine without it gets its media through the relay sockets.
    int (*SetSendSocket)(int, int, const char*, int) = nullptr;
    int (*ReceivedRTPPacket)(int, const void*, int, const char*, int) = nullptr;
    int (*GetSentPackets)(int) = nullptr;
};

// The functions of the linked voice engine.
const TGIPSApi& EngineFunctions();
// Starts the engine's once-per-process set-up in the background, so that neither a
// login nor a call waits for it later.
void PrepareEngine();

// The key the wrapper starts with until media control writes the call's key.
// A setting: SetDefaultSrtpKey replaces it for wrappers created afterwards.
TSrtpKey DefaultSrtpKey();
void SetDefaultSrtpKey(const TSrtpKey& key);

class TGIPSVoiceEngine : public jx::TJxObject {
public:
    // With init set, initialises at once and throws "Init GIPS VoiceEngine fail!"
    // when that fails.
    TGIPSVoiceEngine(jx::TLogMethod log, const TGIPSApi& api, bool init);
    ~TGIPSVoiceEngine() override;

    bool Initialise();
    // Throws "DefaultChannel already exists!" when a channel above 0 exists.
    bool CreateChannel();
    bool Destroy();

    int Channel() const { return channel_; }
    bool Srtp() const { return srtp_; }
    void SetSrtp(bool on) { srtp_ = on; }
    TSrtpKey& SrtpKey() { return key_; }
    bool MicMuted() const { return micMuted_; }

    int CodecCount();
    bool CodecByIndex(int index, TGIPSCodec& codec);
    bool CodecByPayloadType(int payloadType, TGIPSCodec& codec);

    bool SetSoundDevices(int mic, int speaker);
    int SetSpeakerVolume(int percent);
    int SetMicVolume(int percent);
    int GetSpeakerVolume();
    int GetMicVolume();

    void SetEchoCancel(bool on);
    bool EchoCancel();
    void SetGainControl(bool on);
    bool GainControl();
    void SetNoiseReduction(bool on);
    bool NoiseReduction();
    void SetVad(bool on);
    bool Vad();
    void MuteMic(bool on);

    // localIp: address to receive on; empty: every address.
    bool StartReceive(int port, const std::string& localIp = {});
    bool StopReceive();
    bool SetSendDestination(const std::string& ip, int port);
    bool SetSendCodec(const TGIPSCodec& codec);
    bool StartSend();
    bool StopSend();

    bool PlayFileLocally(const std::string& file, int& marker);
    bool PlayFileAsMicrophone(const std::string& file, int repeat, int& marker, int flag);
    bool StopFileLocally();
    bool StopFileAsMicrophone();
    bool SetRTCPCName(const std::string& name);

    // The in-process media path: the engine sends RTP on a duplicate of the line's socket fd
    // to ip:port (fd -1: back to its send destination) and takes datagrams the line received.
    bool CarriesMedia() const;
    bool SetSendSocket(int fd, const std::string& ip, int port);
    bool ReceivedRtp(const uint8_t* data, int count, const std::string& fromIp, int fromPort);
    // RTP packets the channel has sent (modulo 2^31); -1 when unknown.
    int SentPackets();

    // percent -> engine volume 0..255 and back, with the fraction cut off.
    static int PercentToVolume(int percent);
    static int VolumeToPercent(int volume);

private:
    void Err(const std::string& text) { Log(jx::LOG_ERROR, text); }

    TGIPSApi api_;
    int channel_ = -1;
    bool micMuted_ = false;
    bool srtp_ = false;
    TSrtpKey key_{};
};

}  // namespace morvandel
