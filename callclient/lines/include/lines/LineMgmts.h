// The line pool: owns the call lines, decodes received call packets on its
// own thread and hands each to the line of its session.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/MemoryDBs.h"
#include "lines/LineCtrls.h"

namespace morvandel {

struct TLinesParams {
    uint16_t LineCount = 1;
    jx::TTimerIRQ* Ticks = nullptr;
    bool Relayed = false;
    std::string RelayUser;
    std::string RelayPassword;
    uint16_t RelayPort = 0;
    std::string ServerHost;
    uint16_t ServerPort = 0;
    jx::TLogMethod Log;
    // Media control of each line; empty: the installed factory, else none.
    RTPCtrlFactory MediaFactory;
};

// What the pool needs of the endpoint.
struct TLinesHost {
    // A host event with its record (nullptr and 0 for records without data).
    std::function<void(int32_t id, const void* data, int32_t len)> RaiseEvent;
    std::function<void(const uint8_t* packet, size_t len)> SendPacket;
};

constexpr const char* kDefaultRingbackFile = "C:\\Ringback.dat";

class TLines : public jx::TMessageTrd {
public:
    TLines(TLinesParams params, TLinesHost host);
    ~TLines() override;

    int MakeCall(const std::string& caller, const std::string& called,
                 uint16_t* lineIndex = nullptr);
    int Hangup(uint16_t index, int32_t reason);
    int Answer(uint16_t index, uint8_t accept, int32_t reason);
    int Proceed(uint16_t index, uint8_t flag, int32_t reason);
    int UserInput(uint16_t index, uint8_t key);
    int AcceptModeChange(uint16_t index, uint8_t codec, uint16_t param, uint8_t vad);
    int RefuseModeChange(uint16_t index, int32_t reason);
    int RequestModeChange(uint16_t index, uint8_t codec, uint16_t param, uint8_t vad);
    void SetCodecOn(uint8_t codec, uint16_t param, uint8_t vad, uint8_t srtp);
    void SetCodecOff(uint8_t codec);
    std::vector<TCodecEntry> Codecs();
    void BindNumber(uint16_t index, uint8_t add, const std::string& number);
    void SetMicDevice(uint16_t index, int32_t v);
    void SetMicVolume(uint16_t index, int32_t v);
    void SetSpeakerDevice(uint16_t index, int32_t v);
    void SetSpeakerVolume(uint16_t index, int32_t v);
    void SetRingbackFile(uint16_t index, const std::string& file);
    void SetVoiceEngineParam(uint16_t index, int32_t sw, int32_t value, int32_t spare);
    void SetSecret(const uint8_t key[16]);
    void SetEndpointId(int32_t id);
    void SetServerHost(const std::string& host);
    void SetTerminalId(int32_t id);
    // A received call packet; copied.
    void Enqueue(const uint8_t* packet, size_t len);
    void HangupAll();
    // Stop (inherited) ends the thread; WaitFor joins it.

    uint16_t LineCount() const { return static_cast<uint16_t>(lines_.size()); }
    TLine* Line(uint16_t index) { return index < lines_.size() ? lines_[index].get() : nullptr; }
    int SessionCount();
    std::string ClassName() const override { return "TLines"; }

protected:
    void ProcessMessage(jx::TThreadMsg& msg) override;
    void HandleException(const std::string& message) override;

private:
    void HandlePacket(const std::vector<uint8_t>& packet);
    void HandleOffer(const uint8_t* packet, size_t len);
    TLine* FindLine(const TSessionId& sid);
    void Bind(uint16_t line, const TSessionId& sid);
    void Unbind(uint16_t line);
    TLineEvents MakeEvents();
    void ApplyPendingSecret();
    void SendOwn(jx::TPackageCtrl& codec, int len);

    TLinesHost host_;
    jx::TTimerIRQ* ticks_;

    // The session index: a leaf lock, never held while a line runs.
    std::mutex indexMutex_;
    jx::TPointerKey index_;
    std::vector<TSessionId> indexKeys_;
    std::vector<bool> indexed_;

    std::mutex codecsMutex_;
    std::vector<TCodecEntry> codecs_;

    std::mutex packetsMutex_;
    std::deque<std::vector<uint8_t>> packets_;

    std::mutex settingsMutex_;
    bool secretPending_ = false;
    std::array<uint8_t, 16> secret_{};
    int32_t endpointId_ = 0;
    std::string serverHost_;
    int32_t terminalId_ = 0;

    // Decoding codecs, used on the pool's thread only.
    TConnectionARQ arq_;
    TConnectionCRQ crq_;
    TConnectionDRQ drq_;
    TConnectionUserInput userInput_;
    TConnectionIRQ irq_;
    TConnectionSetup setup_;
    TConnectionSetup2 setup2_;
    TConnectionAlerting alerting_;
    TConnectionStart start_;
    TConnectionModeChange modeChange_;

    std::vector<std::unique_ptr<TLine>> lines_;
};

}  // namespace morvandel
