// The voice engine channel of one call line as the media control drives it: the line's
// sound devices, volumes and codec, the ring-back file played to the peer while the callee
// rings, and the built-in recording played locally while a caller hears nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/JxSysUtils.h"
#include "lines/CallRecord.h"
#include "media/GIPSShellIntf.h"

namespace morvandel {

struct TToneFile;

class TLineEngine : public jx::TJxObject {
public:
    // log: the media control's; engineLog: the engine wrapper's.
    TLineEngine(jx::TLogMethod log, jx::TLogMethod engineLog, const TGIPSApi& api);
    ~TLineEngine() override;

    TGIPSVoiceEngine& Engine() { return *engine_; }

    // The engine codec for a codec entry.
    bool ConvertToGIPSCodec(const TCodecEntry& entry, TGIPSCodec& codec);
    // The codec the next send starts with.
    void UseCodec(const TCodecEntry& entry) { ConvertToGIPSCodec(entry, engineCodec_); }
    const TCodecEntry& Codec() const { return codec_; }

    // Receives on port, or on the next pair it can bind when another socket took it;
    // returns the port it receives on (port when none could be bound).
    uint16_t OpenRx(uint16_t port, const std::string& bindAddress);
    // Sends the microphone to host:port.
    void OpenTx(const std::string& host, uint16_t port);
    // Sends the ring-back file as the microphone to host:port.
    void OpenTxWithFile(const std::string& host, uint16_t port);
    // Stops the local ring-back.
    void CloseRxWithFile();
    // Ends the ring-back file as the microphone.
    void CloseTxWithFile();
    // The send starts afresh with the codec it started with.
    void RestartCoder() { engine_->SetSendCodec(sendCodec_); }
    // Sets the engine's volumes to the line's.
    void ApplyVolumes();
    // A new call plays no file yet.
    void ForgetFiles();

    // Plays the built-in recording locally; false when there is none.
    bool PlayLocalRingback();
    bool PlaysLocalRingback() const { return localPlayMarker_ >= 0; }

    int32_t MicDevice() const { return micDevice_; }
    int32_t SpeakerDevice() const { return speakerDevice_; }
    void SetMicDevice(int32_t device) { micDevice_ = device; }
    void SetSpeakerDevice(int32_t device) { speakerDevice_ = device; }
    void SetMicVolume(uint8_t percent);
    void SetSpeakerVolume(uint8_t percent);
    void SetEngineSwitch(int32_t sw, int32_t value);
    void SetRingbackFile(const std::string& fileName);
    std::string RingbackFile() const { return ringbackFile_; }
    // The built-in recording, written on first use.
    std::string BuiltinRingbackFile() const;

private:
    void LogVolumes();

    std::unique_ptr<TGIPSVoiceEngine> engine_;
    std::string ringbackFile_;
    std::string builtinFile_;
    std::shared_ptr<const TToneFile> toneFile_;  // keeps builtinFile_ open
    std::atomic<int> localPlayMarker_{-1};
    std::atomic<int> micPlayMarker_{-1};

    int32_t micDevice_ = -1;
    int32_t speakerDevice_ = -1;
    uint8_t micVolume_ = 20;
    uint8_t speakerVolume_ = 50;
    TCodecEntry codec_;
    TGIPSCodec engineCodec_;
    TGIPSCodec sendCodec_;  // what the engine sends with since the last send start
};

}  // namespace morvandel
