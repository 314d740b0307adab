// A call client that records each call as a line of text, for tests that look
// at exactly what the controllers ask of the call client.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "callfacade/CallClient.h"
#include "foundation/JxMD5.h"
#include "morvandel/Morvandel.h"

namespace ombrix::testing {

// A test can play the call client's side: the public fields set what some calls answer and hold
// the callbacks handed in by the code under test.
class FakeCallClient : public ICallClient {
public:
    // Returns a copy taken under the lock, so a test can read while decoder threads still record.
    std::vector<std::string> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void ClearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    std::vector<std::vector<uint8_t>> Sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }

    // The line reports a call from 10002 to 10001 that waits for the local answer.
    void ReportIncomingCall() {
        // Zero-initialised, so fields not set below are 0 and the copied strings stay terminated.
        TCallInfo info{};
        info.CallerId = 10002;
        std::strcpy(info.CallerNumber, "10002");
        std::strcpy(info.CalledNumber, "10001");
        info.CallModel = 1;
        // The first event passes only the bytes before CallModel, the second the whole record.
        // events must have been set by ClientCallInit first, since it is called without a null
        // check.
        events(LE_NotifyCallin, &info, offsetof(TCallInfo, CallModel));
        events(LE_WaitLocalAnswer, &info, sizeof(info));
    }

    // Returned by MakeCall and RASLogout, so a test can script a failure.
    int32_t makeCallResult = 0;
    int32_t logoutResult = 0;
    // Callbacks kept from ClientCallInit, so a test can fire them as the call client would.
    LineEventProc events = nullptr;
    ChatMessageProc messages = nullptr;
    LineLogProc logProc = nullptr;
    // Set by RegisterPackageDecoder and cleared by UnregisterPackageDecoder whatever procedure
    // that call names; tests call it to offer packets.
    PackageDecoderProc decoder = nullptr;
    std::string lastKey;  // hex of the last login key

    int32_t ClientCallInit(LineEventProc e, LineLogProc l, ChatMessageProc m) override {
        events = e;
        logProc = l;
        messages = m;
        Rec("ClientCallInit");
        return 0;
    }
    void ClientCallUninit() override { Rec("ClientCallUninit"); }
    int32_t RASLogin2(bool useProxy, const std::string& host, uint16_t port, uint16_t ttl,
                      int32_t number, const uint8_t key16[16], const std::u16string&) override {
        // The key is kept as hex before the call is recorded; the alias is not recorded.
        KeepKey(key16);
        Rec("RASLogin2(" + std::to_string(useProxy) + "," + host + "," + std::to_string(port) +
            "," + std::to_string(ttl) + "," + std::to_string(number) + ")");
        return 0;
    }
    int32_t RASLoginWithSTunnel(const std::string& host, uint16_t port, uint16_t ttl,
                                int32_t number, const std::u16string&,
                                const uint8_t key16[16]) override {
        KeepKey(key16);
        Rec("RASLoginWithSTunnel(" + host + "," + std::to_string(port) + "," + std::to_string(ttl) +
            "," + std::to_string(number) + ")");
        return 0;
    }
    int32_t RASLogout() override {
        Rec("RASLogout");
        return logoutResult;
    }
    int32_t MakeCall(const std::string& caller, const std::string& called) override {
        Rec("MakeCall(" + caller + "," + called + ")");
        return makeCallResult;
    }
    int32_t AnswerCall(bool accept) override {
        Rec("AnswerCall(" + std::to_string(accept) + ")");
        return 0;
    }
    int32_t HangupCall() override {
        Rec("HangupCall");
        return 0;
    }
    int32_t UserInput(uint8_t key) override {
        // The key byte is recorded as a character, so UserInput('5') gives "UserInput(5)".
        Rec(std::string("UserInput(") + static_cast<char>(key) + ")");
        return 0;
    }
    void SetCodecOn(uint8_t codec, uint16_t pt, bool vad, bool srtp) override {
        Rec("SetCodecOn(" + std::to_string(codec) + "," + std::to_string(pt) + "," +
            std::to_string(vad) + "," + std::to_string(srtp) + ")");
    }
    void SetCodecOff(uint8_t codec) override { Rec("SetCodecOff(" + std::to_string(codec) + ")"); }
    void SetVoiceEngineParam(int32_t i, int32_t v, int32_t x) override {
        Rec("SetVoiceEngineParam(" + std::to_string(i) + "," + std::to_string(v) + "," +
            std::to_string(x) + ")");
    }
    void SetMicrophoneDevice(int32_t d) override {
        Rec("SetMicrophoneDevice(" + std::to_string(d) + ")");
    }
    void SetSpeakerDevice(int32_t d) override {
        Rec("SetSpeakerDevice(" + std::to_string(d) + ")");
    }
    void SetMicrophoneVolume(int32_t v) override {
        Rec("SetMicrophoneVolume(" + std::to_string(v) + ")");
    }
    void SetSpeakerVolume(int32_t v) override {
        Rec("SetSpeakerVolume(" + std::to_string(v) + ")");
    }
    void BindNumber(bool add, const std::string& n) override {
        Rec("BindNumber(" + std::to_string(add) + "," + n + ")");
    }
    int32_t RegisterPackageDecoder(PackageDecoderProc p) override {
        // Only the latest procedure is kept.
        decoder = p;
        Rec("RegisterPackageDecoder");
        return 0;
    }
    int32_t UnregisterPackageDecoder(PackageDecoderProc) override {
        decoder = nullptr;
        Rec("UnregisterPackageDecoder");
        return 0;
    }
    int32_t SendEncodedBuffer(const void* buffer, uint16_t len) override {
        // One lock covers both lists, so Sent and Calls never disagree on how many buffers went
        // out.
        std::lock_guard lock(mutex_);
        auto* p = static_cast<const uint8_t*>(buffer);
        sent_.emplace_back(p, p + len);
        calls_.push_back("SendEncodedBuffer(" + std::to_string(len) + ")");
        return 0;
    }

    int32_t chatResult = 0;  // what the presence, chat and friend-request calls answer
    // First byte 1, the others 0; every CreateSession hands out this same id.
    ChatSessionId nextSession{1};

    KeyDigest ConvertKey(std::string_view bytes) override {
        KeyDigest out{};
        // Computes a real MD5, so the result can be compared with the real client's and with known
        // digests.
        jx::MD5Digest(out.data(), bytes.data(), bytes.size());
        return out;
    }
    int32_t StatusNotify(uint8_t state, int32_t target, bool reply) override {
        Rec("StatusNotify(" + std::to_string(state) + "," + std::to_string(target) + "," +
            std::to_string(reply) + ")");
        // Every presence, chat and friend-request call answers chatResult, so one field scripts
        // them all.
        return chatResult;
    }
    int32_t CreateSession(ChatSessionId& id) override {
        id = nextSession;
        Rec("CreateSession");
        return chatResult;
    }
    int32_t InviteFriend(const ChatSessionId&, int32_t number) override {
        Rec("InviteFriend(" + std::to_string(number) + ")");
        return chatResult;
    }
    int32_t SecedeSession(const ChatSessionId&) override {
        Rec("SecedeSession");
        return chatResult;
    }
    int32_t SendChatMessage(const ChatSessionId&, uint8_t kind, int32_t, const ChatFont&,
                            const std::u16string& text) override {
        // Only the text's length in UTF-16 units is recorded, not its content.
        Rec("SendChatMessage(" + std::to_string(kind) + "," + std::to_string(text.size()) + ")");
        return chatResult;
    }
    int32_t SendChatMessageA(const ChatSessionId&, uint8_t kind, int32_t, const ChatFont&,
                             const std::string& text) override {
        // The 8-bit text is recorded as it is.
        Rec("SendChatMessageA(" + std::to_string(kind) + "," + text + ")");
        return chatResult;
    }
    int32_t SendFile(const ChatSessionId&, const std::string& name) override {
        Rec("SendFile(" + name + ")");
        return chatResult;
    }
    int32_t AddAsFriendReq(int32_t number, const std::u16string& text) override {
        Rec("AddAsFriendReq(" + std::to_string(number) + "," + std::to_string(text.size()) + ")");
        return chatResult;
    }
    int32_t AnswerAddAsFriendReq(bool accept, int32_t asker) override {
        Rec("AnswerAddAsFriendReq(" + std::to_string(accept) + "," + std::to_string(asker) + ")");
        return chatResult;
    }
    // A message arrives as the call client hands it on: to the message proc with its
    // receipt, or without one as event 51 (acknowledged already).
    void ReceiveChatMessage(const TChatMessageInfo& rec, uint32_t receipt) {
        // Mirrors the two ways ClientCallInit can be set up: the message goes to the message proc
        // with its receipt if one was given, otherwise it becomes a CE_ChatMessage event; with
        // neither callback, nothing happens.
        if (messages)
            messages(&rec, int32_t(sizeof rec), receipt);
        else if (events)
            events(CE_ChatMessage, &rec, int32_t(sizeof rec));
    }
    int32_t ChatMessageStored(uint32_t receipt, bool stored) override {
        Rec("ChatMessageStored(" + std::to_string(receipt) + "," + std::to_string(stored) + ")");
        return 0;
    }

private:
    // Takes the line by value and moves it into the list under the lock.
    void Rec(std::string s) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(s));
    }
    void KeepKey(const uint8_t* k) {
        static const char* hex = "0123456789abcdef";
        std::string s;
        for (int i = 0; i < 16; ++i) {
            // High nibble first, two lowercase digits per byte: byte 0xA5 gives "a5", so the 16
            // key bytes give 32 characters.
            s += hex[k[i] >> 4];
            s += hex[k[i] & 15];
        }
        std::lock_guard lock(mutex_);
        lastKey = s;
    }

    // Guards calls_, sent_ and the writes to lastKey, since calls can come from decoder threads.
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::vector<uint8_t>> sent_;
};

}  // namespace ombrix::testing
