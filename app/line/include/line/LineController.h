// The line controller: the program's only caller of the call client for
// registration, calls, touch tones and media settings. Call-client events are
// copied onto its queue thread, which turns them into line messages posted to
// the phone controller's target and hands every event but the first to the
// messaging host.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "callfacade/CallClient.h"
#include "callfacade/NuvPackageDecoderClasses.h"
#include "line/ListTrd.h"
#include "line/PhoneState.h"
#include "morvandel/Morvandel.h"
#include "platform/messages.h"

namespace ombrix {

enum : platform::MessageId {
    LINE_MSG_LOGIN_SUCCESS = 0xA401,
    LINE_MSG_LOGIN_FAIL = 0xA402,
    LINE_MSG_LOGOUT = 0xA403,
    LINE_MSG_INCOMING = 0xA404,
    LINE_MSG_REMOTE_RINGING = 0xA405,
    LINE_MSG_TALK_START = 0xA406,
    LINE_MSG_TALK_STOP = 0xA407,
    LINE_MSG_REMOTE_DTMF = 0xA408,
    LINE_MSG_CALLIN_NOTIFY = 0xA409,
    LINE_MSG_AFTER_CALLOUT = 0xA40A,
};

// The program's own reasons for failed logins, logouts and ended calls.
enum : int32_t {
    REASON_CALL_CAN_NOT_SELF = 1,
    REASON_CALL_NO_CAPABILITY,
    REASON_CALL_SECURITY_FAIL,
    REASON_CALL_NO_USER,
    REASON_CALL_REMOTE_BUSY,
    REASON_CALL_REMOTE_NOANSWER,
    REASON_CALL_REMOTE_HANGUP,
    REASON_CALL_REMOTE_REFUSAL,
    REASON_TALK_REMOTE_HANGUP,
    REASON_CALL_LOCAL_NOANSWER,
    REASON_CALL_LOCAL_HANGUP,
    REASON_CALL_LOCAL_REFUSAL,
    REASON_TALK_LOCAL_HANGUP,
    REASON_CALL_LOCAL_NOMONEY,
    REASON_CALL_REMOTE_NOMONEY,
    REASON_CALL_CODEC_NO_CAP,
    REASON_CALL_NO_ROUTE,
    REASON_CALL_TIMEOUT,
    REASON_CALL_NOT_RESOURCE,
    REASON_TRANSPORT_FAIL,
    REASON_INVALID_DEVICE,
    REASON_ACCOUNT_SUSPEND,
};

std::string ReasonText(int32_t reason);
int32_t MapLoginFailReason(int32_t reason);
int32_t MapLogoutReason(int32_t reason);
int32_t MapTalkEndReason(int32_t reason, PhoneState state, bool hangupSent);

// Fixed-size texts keep the records trivially copyable, so a posted message
// carries its own copy of the record it refers to.
template <size_t N>
void SetText(char (&dst)[N], std::string_view src) {
    const size_t n = src.size() < N - 1 ? src.size() : N - 1;
    std::memcpy(dst, src.data(), n);
    std::memset(dst + n, 0, N - n);
}

struct LineLoginRecord {
    int32_t Number = 0;
    char Alias[768] = {};  // UTF-8
    int32_t AccountValue = 0;
    char KeyHex[33] = {};
    char LoginHost[256] = {};
    char BindList[257] = {};  // one bound number a line
};

struct LineCallOutRecord {
    int32_t OwnNumber = 0;
    char CallerNumber[64] = {};
    int32_t PartyId = 0;
    char DialledNumber[256] = {};
    double CallTime = 0;
    uint8_t CallModel = 0;
};

struct LineCallInRecord {
    int32_t CallerId = 0;
    char CallerNumber[33] = {};
    int32_t OwnNumber = 0;
    char CalledNumber[33] = {};
    double CallTime = 0;
    uint8_t CallModel = 0;
};

// Payload of LINE_MSG_AFTER_CALLOUT.
struct LineAdmitRecord {
    LineCallOutRecord CallOut;
    int32_t AccountValue = 0;
};

static_assert(std::is_trivially_copyable_v<LineLoginRecord>);
static_assert(std::is_trivially_copyable_v<LineCallOutRecord>);
static_assert(std::is_trivially_copyable_v<LineCallInRecord>);
static_assert(std::is_trivially_copyable_v<LineAdmitRecord>);

// Reads a record out of a message payload; false when the size is wrong.
template <typename T>
bool ReadRecord(const platform::Message& msg, T& out) {
    if (msg.payload.size() != sizeof(T)) return false;
    std::memcpy(&out, msg.payload.data(), sizeof(T));
    return true;
}

class TimLineController : public TListTrd {
public:
    // Receives each event but event 1 on the queue thread, with the call client's receipt
    // of an event 51 (0 otherwise). True when it handed the event on: the receipt is then
    // theirs to name once to ChatMessageStored when the message is stored (or is not).
    using ForwardFn =
        std::function<bool(int32_t eventId, const void* data, int32_t len, uint32_t receipt)>;
    using StateFn = std::function<PhoneState()>;

    TimLineController(ICallClient& client, StateFn phoneState, jx::TLogMethod log,
                      platform::Handle window);
    ~TimLineController() override;

    // The messaging host's hook; set before events arrive.
    void SetForwardHandler(ForwardFn fn);
    // How a dialled number appears in the log (a secret in it masked); main thread.
    void SetNumberMask(std::function<std::string(const std::string&)> fn) {
        numberMask_ = std::move(fn);
    }

    // Any thread: copies the record and queues it; never blocks beyond the queue's lock.
    // A received chat message comes with its receipt, which travels with it to the
    // forward handler; one nobody takes is not acknowledged.
    void QueueEvent(int32_t eventType, const void* data, int32_t len, uint32_t receipt = 0);

    virtual bool MakeCall(int32_t partyId, const std::string& number);
    virtual void AnswerCall(bool accept);
    virtual void Hangup();
    virtual void SendDigit(uint8_t key);
    virtual void Login(bool useProxy, const std::string& host, uint16_t port, uint16_t ttl,
                       int32_t number, const std::u16string& alias, const std::string& keyHex);
    virtual void LoginWithSTunnel(const std::string& host, uint16_t port, uint16_t ttl,
                                  int32_t number, const std::u16string& alias,
                                  const std::string& keyHex);
    virtual void Logout();

    void SetCallerNumber(const std::string& text);
    void SetCodecs(int32_t mask, uint8_t packetTime, bool vad);
    void SetVoiceParams(bool vad, bool aec, bool agc, bool ns);
    void SetDevices(int32_t record, int32_t playback);
    void SetVolumes(int32_t speaker, int32_t microphone);
    void BindNumber(const std::string& number, bool enabled);

    bool LoggedIn() const { return loggedIn_.load(); }
    bool HangupSent() const { return hangupSent_.load(); }
    LineLoginRecord LoginRecord() const;
    LineCallOutRecord CallOutRecord() const;
    LineCallInRecord CallInRecord() const;
    TNuvPackageDecoderManager& DecoderManager() { return *decoders_; }
    ICallClient& CallClient() { return client_; }

    std::string ClassName() const override { return "TimLineController"; }

protected:
    void DoData(TListItem& item) override;
    // True when the event (and its receipt) went on to the forward handler.
    bool DispatchEvent(int32_t eventType, const uint8_t* data, int32_t len, uint32_t receipt);

private:
    void Post(platform::MessageId id, platform::WParam wParam, const void* record = nullptr,
              size_t size = 0);
    bool KeyBytes(const std::string& keyHex, uint8_t out[16]);
    void Fmt(uint8_t level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    ICallClient& client_;
    StateFn phoneState_;
    platform::Handle window_;
    std::unique_ptr<TNuvPackageDecoderManager> decoders_;
    std::mutex forwardMutex_;
    ForwardFn forward_;
    std::function<std::string(const std::string&)> numberMask_;

    mutable std::mutex recordMutex_;
    LineLoginRecord login_;
    LineCallOutRecord callOut_;
    LineCallInRecord callIn_;

    std::atomic<bool> hangupSent_{false};
    std::atomic<bool> loggedIn_{false};
};

}  // namespace ombrix
