// What the endpoint needs of the line pool and the chat manager. Those parts
// install a factory; until one is installed, no pool or manager exists and the
// call and chat functions answer 257.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace jx {
class TTimerIRQ;
}

namespace morvandel {

class TEndpoint;

struct LinePoolParams {
    bool relayed = false;
    std::array<uint8_t, 16> key{};
    uint16_t lineCount = 1;
    std::string relayUser;
    std::string relayPassword;
    uint16_t relayPort = 0;
    std::string serverHost;
    uint16_t serverPort = 0;
    int32_t endpointId = 0;
    int32_t terminalId = 0;
    // The endpoint's tick service, for the lines' time-outs.
    jx::TTimerIRQ* ticks = nullptr;
};

class ILinePool {
public:
    virtual ~ILinePool() = default;
    // A received call packet (codes 21-26, 31-48, 128), copied.
    virtual void Enqueue(const uint8_t* packet, size_t len) = 0;
    // After every registration confirm: key, endpoint id, server host, number.
    virtual void Update(const LinePoolParams&) {}
    virtual void HangupAll(int32_t reason) = 0;
    // Stops the pool's thread and waits for it.
    virtual void Stop() = 0;

    // Operations on line 0; a pool answers what its lines can do.
    virtual int MakeCall(const std::string& caller, const std::string& called) = 0;
    virtual int AnswerCall(bool accept) = 0;
    virtual int HangupCall() = 0;
    virtual int AcceptModeChange(uint8_t codec, uint16_t param, uint8_t flag) = 0;
    virtual int RefusedModeChange(int32_t reason) = 0;
    virtual int RequestModeChange(uint8_t codec, uint16_t param, uint8_t flag) = 0;
    virtual int UserInput(uint8_t key) = 0;
    virtual void SetCodecOn(uint8_t codec, uint8_t packetTime, bool vad, bool srtp) = 0;
    virtual void SetCodecOff(uint8_t codec) = 0;
    virtual void SetVoiceEngineParam(int32_t index, int32_t value, int32_t extra) = 0;
    virtual void SetMicrophoneDevice(int32_t device) = 0;
    virtual void SetMicrophoneVolume(int32_t volume) = 0;
    virtual void SetSpeakerDevice(int32_t device) = 0;
    virtual void SetSpeakerVolume(int32_t volume) = 0;
    virtual void SetRingbackFile(const std::string& file) = 0;
    virtual void BindNumber(bool add, const std::string& number) = 0;
};

class IChatMgmt {
public:
    virtual ~IChatMgmt() = default;
    // A received chat packet (codes 60-73, 75-80), copied.
    virtual void AddPacket(const uint8_t* packet, size_t len) = 0;
    virtual void SecedeAll() = 0;
    // Stops the manager's thread and waits for it.
    virtual void Stop() = 0;

    virtual int StatusNotify(uint8_t state, int32_t target, bool replyWanted) = 0;
    virtual int CreateSession(uint8_t sessionId[16]) = 0;
    virtual int InviteFriend(const uint8_t sessionId[16], int32_t number) = 0;
    virtual int SecedeSession(const uint8_t sessionId[16]) = 0;
    virtual int SendChatMessage(const uint8_t sessionId[16], uint8_t kind, int32_t codePage,
                                bool isWide, const std::string& fontName, uint16_t fontSize,
                                int32_t fontColor, uint8_t fontStyle, const std::string& text8,
                                const std::u16string& text16, uint32_t tick) = 0;
    virtual int SendFile(const uint8_t sessionId[16], const std::string& fileName) = 0;
    virtual int AddAsFriendReq(int32_t number, const std::u16string& text) = 0;
    virtual int AnswerAddAsFriendReq(bool accept, int32_t askerNumber) = 0;
    // A keep-alive goes out on the link, and the service answered the oldest one: what the
    // link carried before that keep-alive reached the service. Any thread; never waits.
    virtual void KeepAliveSent() {}
    virtual void KeepAliveAnswered() {}
};

using LinePoolFactory =
    std::function<std::shared_ptr<ILinePool>(TEndpoint&, const LinePoolParams&)>;
using ChatMgmtFactory = std::function<std::shared_ptr<IChatMgmt>(
    TEndpoint&, int32_t terminalId, const std::array<uint8_t, 16>& key)>;

void SetLinePoolFactory(LinePoolFactory f);
void SetChatMgmtFactory(ChatMgmtFactory f);
LinePoolFactory GetLinePoolFactory();
ChatMgmtFactory GetChatMgmtFactory();

}  // namespace morvandel
