// The call-client operations the program's core uses, behind an interface so
// that the controllers can be driven without a network in unit tests. The
// real implementation calls Morvandel's JX_ functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix {

using LineEventProc = void (*)(int32_t eventId, const void* data, int32_t len);
using LineLogProc = void (*)(int32_t level, const char* text);
using PackageDecoderProc = void (*)(const void* packet, uint16_t len, uint8_t* cont);
// A received chat message (event 51's record) with its receipt, which whoever stores the
// message names once to ChatMessageStored.
using ChatMessageProc = void (*)(const void* data, int32_t len, uint32_t receipt);

// A chat session's 16-byte id.
using ChatSessionId = std::array<uint8_t, 16>;
using KeyDigest = std::array<uint8_t, 16>;

// How a chat message's text is drawn at the other end.
struct ChatFont {
    std::string Name;
    uint16_t Size = 9;
    int32_t Color = 0;  // 0x00BBGGRR
    uint8_t Style = 0;  // bit 0 bold, 1 italic, 2 underline, 3 strike-out
};

class ICallClient {
public:
    virtual ~ICallClient() = default;
    // Received chat messages go to messages (not to events) and are acknowledged only
    // once stored; null: they are events, acknowledged at once.
    virtual int32_t ClientCallInit(LineEventProc events, LineLogProc log,
                                   ChatMessageProc messages) = 0;
    virtual void ClientCallUninit() = 0;
    virtual int32_t RASLogin2(bool useProxy, const std::string& host, uint16_t port, uint16_t ttl,
                              int32_t number, const uint8_t key16[16],
                              const std::u16string& alias) = 0;
    virtual int32_t RASLoginWithSTunnel(const std::string& host, uint16_t port, uint16_t ttl,
                                        int32_t number, const std::u16string& alias,
                                        const uint8_t key16[16]) = 0;
    virtual int32_t RASLogout() = 0;
    virtual int32_t MakeCall(const std::string& caller, const std::string& called) = 0;
    virtual int32_t AnswerCall(bool accept) = 0;
    virtual int32_t HangupCall() = 0;
    virtual int32_t UserInput(uint8_t key) = 0;
    virtual void SetCodecOn(uint8_t codec, uint16_t packetTime, bool vad, bool srtp) = 0;
    virtual void SetCodecOff(uint8_t codec) = 0;
    virtual void SetVoiceEngineParam(int32_t index, int32_t value, int32_t extra) = 0;
    virtual void SetMicrophoneDevice(int32_t device) = 0;
    virtual void SetSpeakerDevice(int32_t device) = 0;
    virtual void SetMicrophoneVolume(int32_t volume) = 0;
    virtual void SetSpeakerVolume(int32_t volume) = 0;
    virtual void BindNumber(bool add, const std::string& number) = 0;
    virtual int32_t RegisterPackageDecoder(PackageDecoderProc proc) = 0;
    virtual int32_t UnregisterPackageDecoder(PackageDecoderProc proc) = 0;
    virtual int32_t SendEncodedBuffer(const void* buffer, uint16_t len) = 0;

    // The 16-byte login key of a password (its MD5); works without an endpoint.
    virtual KeyDigest ConvertKey(std::string_view bytes) = 0;

    // Presence, chat sessions and friend requests. Each answers 0 when sent,
    // 80 for an unknown session and 257 while not logged in.
    virtual int32_t StatusNotify(uint8_t state, int32_t target, bool replyWanted) = 0;
    virtual int32_t CreateSession(ChatSessionId& sessionId) = 0;
    virtual int32_t InviteFriend(const ChatSessionId& sessionId, int32_t number) = 0;
    virtual int32_t SecedeSession(const ChatSessionId& sessionId) = 0;
    virtual int32_t SendChatMessage(const ChatSessionId& sessionId, uint8_t kind, int32_t codePage,
                                    const ChatFont& font, const std::u16string& text) = 0;
    // The same with 8-bit text in the given code page.
    virtual int32_t SendChatMessageA(const ChatSessionId& sessionId, uint8_t kind, int32_t codePage,
                                     const ChatFont& font, const std::string& text) = 0;
    virtual int32_t SendFile(const ChatSessionId& sessionId, const std::string& fileName) = 0;
    virtual int32_t AddAsFriendReq(int32_t number, const std::u16string& text) = 0;
    virtual int32_t AnswerAddAsFriendReq(bool accept, int32_t askerNumber) = 0;
    // A received message's acknowledgement goes out once stored (stored), or is dropped.
    virtual int32_t ChatMessageStored(uint32_t receipt, bool stored) = 0;
};

// The process's Morvandel.
ICallClient& MorvandelCallClient();

}  // namespace ombrix
