/*
 * Adapts the morvandel C entry points to ICallClient. Each override forwards its arguments to the
 * matching JX_ function, turning bools into 1 or 0, strings into c_str() pointers and fixed arrays
 * into data() pointers, and returns the result unchanged. One instance, built on the first call to
 * MorvandelCallClient, is shared by every caller, and the class keeps no state of its own.
 */
#include "callfacade/CallClient.h"

#include "morvandel/Morvandel.h"

namespace ombrix {
namespace {

class Morvandel final : public ICallClient {
public:
    // The chat message handler is set before JX_ClientCallInit, and only the init call's result is
    // returned.
    int32_t ClientCallInit(LineEventProc events, LineLogProc log,
                           ChatMessageProc messages) override {
        JX_SetChatMessageProc(messages);
        return JX_ClientCallInit(events, log);
    }
    void ClientCallUninit() override { JX_ClientCallUninit(); }
    // useProxy is passed as 1 or 0, and the alias as a UTF-16 pointer.
    int32_t RASLogin2(bool useProxy, const std::string& host, uint16_t port, uint16_t ttl,
                      int32_t number, const uint8_t key16[16],
                      const std::u16string& alias) override {
        return JX_RASLogin2(useProxy ? 1 : 0, host.c_str(), port, ttl, number, key16,
                            alias.c_str());
    }
    // Unlike in RASLogin2, the alias is passed before the key.
    int32_t RASLoginWithSTunnel(const std::string& host, uint16_t port, uint16_t ttl,
                                int32_t number, const std::u16string& alias,
                                const uint8_t key16[16]) override {
        return JX_RASLoginWithSTunnel(host.c_str(), port, ttl, number, alias.c_str(), key16);
    }
    int32_t RASLogout() override { return JX_RASLogout(); }
    int32_t MakeCall(const std::string& caller, const std::string& called) override {
        return JX_MakeCall(caller.c_str(), called.c_str());
    }
    int32_t AnswerCall(bool accept) override { return JX_AnswerCall(accept ? 1 : 0); }
    int32_t HangupCall() override { return JX_HangupCall(); }
    int32_t UserInput(uint8_t key) override { return JX_UserInput(key); }
    void SetCodecOn(uint8_t codec, uint16_t packetTime, bool vad, bool srtp) override {
        JX_SetCodecOn(codec, packetTime, vad ? 1 : 0, srtp ? 1 : 0);
    }
    void SetCodecOff(uint8_t codec) override { JX_SetCodecOff(codec); }
    void SetVoiceEngineParam(int32_t index, int32_t value, int32_t extra) override {
        JX_SetVoiceEngineParam(index, value, extra);
    }
    void SetMicrophoneDevice(int32_t device) override { JX_SetMicrophoneDevice(device); }
    void SetSpeakerDevice(int32_t device) override { JX_SetSpeakerDevice(device); }
    void SetMicrophoneVolume(int32_t volume) override { JX_SetMicrophoneVolume(volume); }
    void SetSpeakerVolume(int32_t volume) override { JX_SetSpeakerVolume(volume); }
    void BindNumber(bool add, const std::string& number) override {
        JX_BindNumber(add ? 1 : 0, number.c_str());
    }
    int32_t RegisterPackageDecoder(PackageDecoderProc proc) override {
        return JX_RegisterPackageDecoder(proc);
    }
    int32_t UnregisterPackageDecoder(PackageDecoderProc proc) override {
        return JX_UnregisterPackageDecoder(proc);
    }
    // len is 16 bits, so one call carries at most 65535 bytes.
    int32_t SendEncodedBuffer(const void* buffer, uint16_t len) override {
        return JX_SendEncodedBuffer(buffer, len);
    }
    // The digest starts zeroed and JX_ConvertKey fills it from the bytes. The length is passed
    // explicitly because a string_view need not end in a zero, and it is narrowed to int32_t.
    KeyDigest ConvertKey(std::string_view bytes) override {
        KeyDigest out{};
        JX_ConvertKey(bytes.data(), out.data(), static_cast<int32_t>(bytes.size()));
        return out;
    }
    int32_t StatusNotify(uint8_t state, int32_t target, bool replyWanted) override {
        return JX_StatusNotify(state, target, replyWanted ? 1 : 0);
    }
    // The library writes the new session id into sessionId's storage.
    int32_t CreateSession(ChatSessionId& sessionId) override {
        return JX_CreateSession(sessionId.data());
    }
    int32_t InviteFriend(const ChatSessionId& sessionId, int32_t number) override {
        return JX_InviteFriend(sessionId.data(), number);
    }
    int32_t SecedeSession(const ChatSessionId& sessionId) override {
        return JX_SecedeSession(sessionId.data());
    }
    // Both chat senders share JX_SendChatMessage. The fourth argument is 1 for this UTF-16 text
    // and 0 in SendChatMessageA for narrow text, followed by the font's name, size, color and
    // style.
    int32_t SendChatMessage(const ChatSessionId& sessionId, uint8_t kind, int32_t codePage,
                            const ChatFont& font, const std::u16string& text) override {
        return JX_SendChatMessage(sessionId.data(), kind, codePage, 1, font.Name.c_str(), font.Size,
                                  font.Color, font.Style, text.c_str());
    }
    int32_t SendChatMessageA(const ChatSessionId& sessionId, uint8_t kind, int32_t codePage,
                             const ChatFont& font, const std::string& text) override {
        return JX_SendChatMessage(sessionId.data(), kind, codePage, 0, font.Name.c_str(), font.Size,
                                  font.Color, font.Style, text.c_str());
    }
    int32_t SendFile(const ChatSessionId& sessionId, const std::string& fileName) override {
        return JX_SendFile(sessionId.data(), fileName.c_str());
    }
    int32_t AddAsFriendReq(int32_t number, const std::u16string& text) override {
        return JX_AddAsFriendReq(number, text.c_str());
    }
    int32_t AnswerAddAsFriendReq(bool accept, int32_t askerNumber) override {
        return JX_AnswerAddAsFriendReq(accept ? 1 : 0, askerNumber);
    }
    int32_t ChatMessageStored(uint32_t receipt, bool stored) override {
        return JX_ChatMessageStored(receipt, stored ? 1 : 0);
    }
};

}  // namespace

// A function-local static: it is constructed once on the first call, initialized only once even if
// first calls race, and destroyed at program exit.
ICallClient& MorvandelCallClient() {
    static Morvandel instance;
    return instance;
}

}  // namespace ombrix
