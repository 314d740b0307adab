/*
 * Connects the call client to the rest of the program. Call-client callbacks arrive on any thread
 * and copy their records onto the controller's queue through the global `g_line`. The queue thread
 * then runs `DispatchEvent`, which checks each record's size and updates the login, call-out and
 * call-in records under `recordMutex_`. It posts a copy of the relevant record to the window and
 * offers the event to the forward handler. Chat-message receipts are acknowledged with false
 * wherever nobody takes them over. Main-thread methods such as `Login`, `MakeCall` and the
 * settings calls go straight to the client.
 */
#include "line/LineController.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "appdb/UserAccount.h"
#include "foundation/Funbase.h"
#include "helpers/AppHelpers.h"
#include "morvandel/Morvandel.h"
#include "options/VoiceCodecs.h"

namespace ombrix {
namespace {

// Longest font name copied out of a chat record; the copy stops here even when the sender's text
// has no terminator.
constexpr size_t kMaxFontName = 1024;

// Event 16 carries the call record without its last byte, the call model.
constexpr int32_t kCallInfoNoModelSize = offsetof(TCallInfo, CallModel);

struct LineEventItem : TListItem {
    int32_t EventType = 0;
    // The event's record bytes, copied so the queue owns them after the callback returns.
    std::vector<uint8_t> Data;
    // Private texts of an event 51, which the copied record points at.
    std::string FontName;
    std::vector<uint8_t> Text;
    // The call client's receipt of an event 51: it acknowledges the message only once
    // whoever stores it names the receipt.
    uint32_t Receipt = 0;
};

// The callbacks reach the one line controller through this reference.
std::mutex g_lineMutex;
// Set by the constructor and cleared by the destructor under `g_lineMutex`, so a callback either
// finishes queuing before the controller goes or finds null and does nothing.
TimLineController* g_line = nullptr;

void LineEventCallback(int32_t eventId, const void* data, int32_t len) {
    std::lock_guard lock(g_lineMutex);
    if (g_line) g_line->QueueEvent(eventId, data, len);
}

// Received chat messages: the call client holds each acknowledgement until the receipt
// comes back. Without a line controller (being freed) nobody stores it: not acknowledged.
void LineChatMessageCallback(const void* data, int32_t len, uint32_t receipt) {
    std::lock_guard lock(g_lineMutex);
    if (g_line) g_line->QueueEvent(CE_ChatMessage, data, len, receipt);
}

void LineLogCallback(int32_t level, const char* text) {
    std::lock_guard lock(g_lineMutex);
    if (g_line && text) g_line->Log(static_cast<uint8_t>(level & 0xFF), std::string(text));
}

// A copy of an event's record; bytes the event leaves out stay zero.
template <class Record>
Record ReadRecord(const uint8_t* data, int32_t len) {
    // Value-initialised so that a record shorter than `Record` leaves its tail fields zero.
    Record rec{};
    std::memcpy(&rec, data, std::min(sizeof(rec), static_cast<size_t>(len)));
    return rec;
}

int32_t ReadReason(const uint8_t* data, int32_t len) {
    return ReadRecord<TTalkEndRec>(data, len).Reason;
}

template <size_t N>
std::string FixedText(const char (&field)[N]) {
    // Stops at the first NUL, or takes all N chars when the field has none.
    return std::string(field, strnlen(field, N));
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 marks a non-hex character, which `KeyBytes` rejects.
    return -1;
}

}  // namespace

std::string ReasonText(int32_t reason) {
    static const char* const kNames[] = {
        "REASON_CALL_CAN_NOT_SELF",   "REASON_CALL_NO_CAPABILITY",  "REASON_CALL_SECURITY_FAIL",
        "REASON_CALL_NO_USER",        "REASON_CALL_REMOTE_BUSY",    "REASON_CALL_REMOTE_NOANSWER",
        "REASON_CALL_REMOTE_HANGUP",  "REASON_CALL_REMOTE_REFUSAL", "REASON_TALK_REMOTE_HANGUP",
        "REASON_CALL_LOCAL_NOANSWER", "REASON_CALL_LOCAL_HANGUP",   "REASON_CALL_LOCAL_REFUSAL",
        "REASON_TALK_LOCAL_HANGUP",   "REASON_CALL_LOCAL_NOMONEY",  "REASON_CALL_REMOTE_NOMONEY",
        "REASON_CALL_CODEC_NO_CAP",   "REASON_CALL_NO_ROUTE",       "REASON_CALL_TIMEOUT",
        "REASON_CALL_NOT_RESOURCE",   "REASON_TRANSPORT_FAIL",      "REASON_INVALID_DEVICE",
        "REASON_ACCOUNT_SUSPEND"};
    // Only the program's reasons 1 to 22 have names, e.g. 5 gives "REASON_CALL_REMOTE_BUSY";
    // negated unmapped codes such as -40 give "unknown_reason: -40".
    if (reason >= 1 && reason <= 22) return kNames[reason - 1];
    return "unknown_reason: " + std::to_string(reason);
}

// Turns a call-client login-fail code into a program reason, e.g. 6 or 7 give 2
// (`REASON_CALL_NO_CAPABILITY`); unmapped codes come back negated so they cannot collide with the
// positive program reasons.
int32_t MapLoginFailReason(int32_t r) {
    switch (r) {
        case 1:
            return 1;
        case 3:
            return 4;
        case 6:
        case 7:
            return 2;
        case 27:
            return 3;
        case 35:
            return 6;
        case 36:
            return 21;
        default:
            return -r;
    }
}

int32_t MapLogoutReason(int32_t r) {
    switch (r) {
        case 27:
            return 12;
        case 30:
            return 10;
        case 31:
            return 11;
        case 33:
            return 13;
        case 36:
            return 21;
        // A logout with code 254 maps to 5, which `DispatchEvent` posts as a login failure rather
        // than a logout.
        case 254:
            return 5;
        default:
            return -r;
    }
}

// Some codes depend on the phone state and on whether `Hangup` reached the client. For example, 18
// while `psTalking` gives 13 (`REASON_TALK_LOCAL_HANGUP`) after a local hangup and 9
// (`REASON_TALK_REMOTE_HANGUP`) otherwise. States with no case give the negated code.
int32_t MapTalkEndReason(int32_t r, PhoneState state, bool hangupSent) {
    switch (r) {
        case 2:
        case 4:
        case 10:
        case 17:
        case 20:
            return 4;
        case 8:
            return 14;
        case 11:
            return 22;
        case 23:
            return 5;
        case 26:
            return 20;
        case 27:
            return 18;
        case 28:
            return 16;
        case 32:
            return 17;
        case 34:
            return 19;
        case 36:
            return 21;
        case 18:
            switch (state) {
                case psReady:
                    return 11;
                case psCallingOut:
                    return hangupSent ? 11 : 18;
                case psRemoteRinging:
                    return hangupSent ? 11 : 8;
                case psTalking:
                    return hangupSent ? 13 : 9;
                case psIncoming:
                    return 7;
                default:
                    return -18;
            }
        case 24:
            if (state == psRemoteRinging) return 6;
            if (state == psIncoming) return 10;
            return -24;
        case 25:
            if (state == psCallingOut || state == psRemoteRinging) return 8;
            if (state == psIncoming) return 12;
            return -25;
        default:
            return -r;
    }
}

TimLineController::TimLineController(ICallClient& client, StateFn phoneState, jx::TLogMethod log,
                                     platform::Handle window)
    : TListTrd(std::move(log)),
      client_(client),
      phoneState_(std::move(phoneState)),
      window_(window) {
    {
        std::lock_guard lock(g_lineMutex);
        // Registered before the callbacks are handed over, so an event fired during init is
        // already queued rather than lost.
        g_line = this;
    }
    // Without an endpoint every later call answers 257: say why once, here.
    if (const int32_t r =
            client_.ClientCallInit(&LineEventCallback, &LineLogCallback, &LineChatMessageCallback);
        r != 0)
        Fmt(1, "JX_ClientCallInit fail, ErrCode: %d", r);
    // Created after init and before `Start`, so the queue thread never runs before the decoder
    // manager exists.
    decoders_ = std::make_unique<TNuvPackageDecoderManager>(client_);
    Start();
}

TimLineController::~TimLineController() {
    // The client is still initialised here, so logout can reach it; a failed logout only queues an
    // item, which `Clear` disposes below.
    if (LoggedIn()) Logout();
    decoders_.reset();
    client_.ClientCallUninit();
    {
        std::lock_guard lock(g_lineMutex);
        // Taking the lock waits out any callback that is mid-call before the pointer is cleared.
        if (g_line == this) g_line = nullptr;
    }
    // Joins the queue thread while the derived members it uses still exist; `Clear` then disposes
    // whatever was left queued.
    StopThread();
    Clear();
}

void TimLineController::SetForwardHandler(ForwardFn fn) {
    std::lock_guard lock(forwardMutex_);
    forward_ = std::move(fn);
}

void TimLineController::Fmt(uint8_t level, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are truncated to 1023 characters.
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    LogFmt(level, buf);
}

void TimLineController::QueueEvent(int32_t eventType, const void* data, int32_t len,
                                   uint32_t receipt) {
    auto item = std::make_unique<LineEventItem>();
    item->EventType = eventType;
    if (len > 0 && data) {
        auto* p = static_cast<const uint8_t*>(data);
        item->Data.assign(p, p + len);
    }
    if (eventType == CE_ChatMessage) {
        // The record points at the sender's buffers: keep private copies of
        // both texts and point the copied record at them.
        if (item->Data.size() < sizeof(TChatMessageInfo)) {
            // Refused at once: a short record has no text pointers to copy.
            Fmt(jx::LOG_WARN, "Event %d dropped, record of %d bytes", eventType, len);
            if (receipt) client_.ChatMessageStored(receipt, false);
            return;
        }
        TChatMessageInfo rec;
        std::memcpy(&rec, item->Data.data(), sizeof(rec));
        // The font name stops at its first NUL or at `kMaxFontName` characters.
        if (rec.FontName) item->FontName.assign(rec.FontName, strnlen(rec.FontName, kMaxFontName));
        if (rec.Text) {
            auto* text = static_cast<const uint8_t*>(rec.Text);
            item->Text.assign(text, text + rec.TextLen);
        }
        // Appended even when there is no text, so `rec.Text` always points at a terminated buffer.
        item->Text.resize(item->Text.size() + 2, 0);  // two-byte terminator
        // The item is heap-allocated and only its pointer moves through the queue, so these
        // addresses stay valid until the item is removed.
        rec.FontName = item->FontName.c_str();
        rec.Text = item->Text.data();
        std::memcpy(item->Data.data(), &rec, sizeof(rec));
        // The acknowledgement waits until the message is stored, not until it is queued.
        item->Receipt = receipt;
    }
    Add(std::move(item));
}

void TimLineController::DoData(TListItem& base) {
    auto& item = static_cast<LineEventItem&>(base);
    const int32_t len = static_cast<int32_t>(item.Data.size());
    // An event with no bytes is dispatched with null data and length 0.
    const uint8_t* data = len ? item.Data.data() : nullptr;
    bool handedOn = false;
    try {
        handedOn = DispatchEvent(item.EventType, data, len, item.Receipt);
    } catch (...) {
        // The receipt is refused before the exception leaves, so it is never left unanswered.
        if (item.Receipt) client_.ChatMessageStored(item.Receipt, false);
        throw;
    }
    // Nobody took it over to store the message: the sender is not told it arrived.
    if (item.Receipt && !handedOn) {
        Fmt(jx::LOG_WARN, "Event %d not stored, not acknowledged", item.EventType);
        client_.ChatMessageStored(item.Receipt, false);
    }
}

void TimLineController::Post(platform::MessageId id, platform::WParam wParam, const void* record,
                             size_t size) {
    // A null record posts an empty payload whatever `size` says.
    platform::PostMessage(
        window_, id, wParam, 0,
        std::span<const uint8_t>(static_cast<const uint8_t*>(record), record ? size : 0));
}

bool TimLineController::DispatchEvent(int32_t eventType, const uint8_t* data, int32_t len,
                                      uint32_t receipt) {
    // A record shorter than its event's layout is dropped before any field is read.
    int32_t need = 0;
    switch (eventType) {
        case LE_LoginSuccess:
            need = static_cast<int32_t>(sizeof(TLoginInfo));
            break;
        case LE_LoginFail:
        case LE_Logout:
        case LE_TalkEnd:
            need = static_cast<int32_t>(sizeof(TTalkEndRec));
            break;
        case LE_WaitLocalAnswer:
            need = static_cast<int32_t>(sizeof(TCallInfo));
            break;
        case LE_NotifyCallin:
            need = kCallInfoNoModelSize;
            break;
        case LE_WaitRemoteAnswer:
            need = static_cast<int32_t>(sizeof(TWaitRemoteAnswerRec));
            break;
        case LE_RemoteDtmf:
            need = static_cast<int32_t>(sizeof(TRemoteDtmfRec));
            break;
        case LE_CallAdmitted:
            need = static_cast<int32_t>(sizeof(TCallAdmittedRec));
            break;
        default:
            break;
    }
    if (len < need) {
        Fmt(jx::LOG_WARN, "Event %d dropped, record of %d bytes, %d expected", eventType, len,
            need);
        return false;
    }

    switch (eventType) {
        case LE_LoginSuccess: {
            const auto info = ReadRecord<TLoginInfo>(data, len);
            std::u16string alias;
            size_t n = 0;
            while (n < 256 && info.Alias[n]) ++n;
            alias.assign(info.Alias, n);
            const std::string alias8 = jx::Utf16ToUtf8(alias);
            LineLoginRecord copy;
            {
                std::lock_guard lock(recordMutex_);
                login_.Number = info.Number;
                SetText(login_.Alias, alias8);
                login_.AccountValue = info.AccountValue;
                SetText(login_.BindList, FixedText(info.BindList));
                callOut_.OwnNumber = info.Number;
                // The own number also becomes the default caller number, e.g. 1234 gives "1234",
                // until `SetCallerNumber` replaces it.
                SetText(callOut_.CallerNumber, std::to_string(info.Number));
                // The copy is taken under the lock, so the posted record is never a mix of old and
                // new fields.
                copy = login_;
            }
            loggedIn_ = true;
            Fmt(jx::LOG_DEBUG, "LE_LoginSuccess, NUV: %d, AliasKey: %s", info.Number,
                alias8.c_str());
            Post(LINE_MSG_LOGIN_SUCCESS, 0, &copy, sizeof(copy));
            break;
        }
        case LE_LoginFail: {
            const int32_t reason = MapLoginFailReason(ReadReason(data, len));
            loggedIn_ = false;
            Fmt(jx::LOG_DEBUG, "LE_LoginFail, Reason: %s", ReasonText(reason).c_str());
            Post(LINE_MSG_LOGIN_FAIL, static_cast<platform::WParam>(reason));
            break;
        }
        case LE_Logout: {
            const int32_t reason = MapLogoutReason(ReadReason(data, len));
            loggedIn_ = false;
            Fmt(jx::LOG_DEBUG, "LE_Logout, Reason: %s", ReasonText(reason).c_str());
            // Logout code 254, mapped to 5, reaches the window as a login failure.
            Post(reason == 5 ? LINE_MSG_LOGIN_FAIL : LINE_MSG_LOGOUT,
                 static_cast<platform::WParam>(reason));
            break;
        }
        case LE_WaitLocalAnswer:
        case LE_NotifyCallin: {
            const auto info = ReadRecord<TCallInfo>(data, len);
            LineCallInRecord copy;
            {
                std::lock_guard lock(recordMutex_);
                callIn_.CallerId = info.CallerId;
                SetText(callIn_.CallerNumber, FixedText(info.CallerNumber));
                // Taken from the login record, so it is 0 when no login has succeeded.
                callIn_.OwnNumber = login_.Number;
                SetText(callIn_.CalledNumber, FixedText(info.CalledNumber));
                callIn_.CallTime = appdb::nowAsDateTime();
                if (eventType == LE_WaitLocalAnswer) callIn_.CallModel = info.CallModel;
                copy = callIn_;
            }
            Fmt(jx::LOG_DEBUG, "%s, CallerID: %d, CallerNumber: %s, CalledNumber: %s",
                eventType == LE_WaitLocalAnswer ? "LE_WaitLocalAnswer" : "LE_NotifyCallin",
                copy.CallerId, copy.CallerNumber, copy.CalledNumber);
            Post(eventType == LE_WaitLocalAnswer ? LINE_MSG_INCOMING : LINE_MSG_CALLIN_NOTIFY, 0,
                 &copy, sizeof(copy));
            break;
        }
        case LE_WaitRemoteAnswer: {
            LineCallOutRecord copy;
            {
                std::lock_guard lock(recordMutex_);
                callOut_.CallModel = ReadRecord<TWaitRemoteAnswerRec>(data, len).CallModel;
                copy = callOut_;
            }
            LogFmt(jx::LOG_DEBUG, "LE_WaitRemoteAnswer");
            Post(LINE_MSG_REMOTE_RINGING, 0, &copy, sizeof(copy));
            break;
        }
        case LE_TalkEnd: {
            // Without a state source the state is `psOffline`, which has no case in
            // `MapTalkEndReason`, so codes 18, 24 and 25 come out negated.
            const PhoneState state = phoneState_ ? phoneState_() : psOffline;
            const int32_t reason = MapTalkEndReason(ReadReason(data, len), state, HangupSent());
            Fmt(jx::LOG_DEBUG, "LE_TalkEnd, Reason: %s", ReasonText(reason).c_str());
            Post(LINE_MSG_TALK_STOP, static_cast<platform::WParam>(reason));
            break;
        }
        case LE_TalkStart:
            LogFmt(jx::LOG_DEBUG, "LE_TalkStart ");
            Post(LINE_MSG_TALK_START, 0);
            break;
        case LE_RemoteDtmf:
            // The touch-tone key travels as the message's `WParam`, with no payload.
            Post(LINE_MSG_REMOTE_DTMF, ReadRecord<TRemoteDtmfRec>(data, len).Key);
            break;
        case LE_CallAdmitted: {
            LineAdmitRecord copy;
            {
                std::lock_guard lock(recordMutex_);
                // The admitted call's account value replaces the one from login, and the posted
                // record pairs it with the current call-out record.
                login_.AccountValue = ReadRecord<TCallAdmittedRec>(data, len).AccountValue;
                copy.CallOut = callOut_;
                copy.AccountValue = login_.AccountValue;
            }
            Post(LINE_MSG_AFTER_CALLOUT, 0, &copy, sizeof(copy));
            break;
        }
        default:
            break;
    }

    // Login success is never forwarded.
    if (eventType == LE_LoginSuccess) return false;
    ForwardFn forward;
    {
        std::lock_guard lock(forwardMutex_);
        // Copied under the lock and called outside it, so the handler may call `SetForwardHandler`
        // without deadlocking and a slow handler never blocks a setter.
        forward = forward_;
    }
    return forward && forward(eventType, data, len, receipt);
}

bool TimLineController::MakeCall(int32_t partyId, const std::string& number) {
    // Resetting the flag lets `Hangup` reach the client again for this call; `MapTalkEndReason`
    // also reads it.
    hangupSent_ = false;
    std::string caller;
    {
        std::lock_guard lock(recordMutex_);
        callOut_.PartyId = partyId;
        SetText(callOut_.DialledNumber, number);
        callOut_.CallTime = appdb::nowAsDateTime();
        callOut_.CallModel = 1;
        caller = callOut_.CallerNumber;
    }
    const std::string called = NormalizeCalledNumber(number);
    const int32_t result = client_.MakeCall(caller, called);
    // The mask only changes the log line; the unmasked number is the one dialled.
    const std::string shown = numberMask_ ? numberMask_(called) : called;
    Fmt(jx::LOG_DEBUG, "JX_MakeCall CallerNumber: %s, CalledNumber: %s, ErrCode: %d",
        caller.c_str(), shown.c_str(), result);
    return result == 0;
}

void TimLineController::AnswerCall(bool accept) {
    hangupSent_ = false;
    const int32_t result = client_.AnswerCall(accept);
    Fmt(jx::LOG_DEBUG, "JX_AnswerCall Accept: %d, ErrCode: %d", accept ? 1 : 0, result);
}

void TimLineController::Hangup() {
    // Only the first hangup per call reaches the client; repeats are ignored until `MakeCall` or
    // `AnswerCall` reset the flag.
    if (hangupSent_.exchange(true)) return;
    const int32_t result = client_.HangupCall();
    Fmt(jx::LOG_DEBUG, "JX_HangupCall , ErrCode: %d", result);
}

void TimLineController::SendDigit(uint8_t key) {
    client_.UserInput(key);
}

bool TimLineController::KeyBytes(const std::string& keyHex, uint8_t out[16]) {
    // Needs exactly 32 hex digits in either case; each pair becomes one byte, e.g. "0A" gives
    // 0x0A. On failure `out` may be partly written.
    if (keyHex.size() != 32) return false;
    for (int i = 0; i < 16; ++i) {
        const int hi = HexValue(keyHex[2 * i]);
        const int lo = HexValue(keyHex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

void TimLineController::Login(bool useProxy, const std::string& host, uint16_t port, uint16_t ttl,
                              int32_t number, const std::u16string& alias,
                              const std::string& keyHex) {
    uint8_t key[16];
    if (!KeyBytes(keyHex, key)) {
        // A bad key fails the login locally with `REASON_CALL_NO_CAPABILITY`, and the client is
        // never called.
        Post(LINE_MSG_LOGIN_FAIL, REASON_CALL_NO_CAPABILITY);
        return;
    }
    {
        std::lock_guard lock(recordMutex_);
        SetText(login_.KeyHex, keyHex);
        SetText(login_.LoginHost, host);
    }
    client_.RASLogin2(useProxy, host, port, ttl, number, key, alias);
}

void TimLineController::LoginWithSTunnel(const std::string& host, uint16_t port, uint16_t ttl,
                                         int32_t number, const std::u16string& alias,
                                         const std::string& keyHex) {
    uint8_t key[16];
    if (!KeyBytes(keyHex, key)) {
        Post(LINE_MSG_LOGIN_FAIL, REASON_CALL_NO_CAPABILITY);
        return;
    }
    {
        std::lock_guard lock(recordMutex_);
        SetText(login_.KeyHex, keyHex);
        SetText(login_.LoginHost, host);
    }
    // This call takes the alias before the key, unlike `RASLogin2`.
    const int32_t result = client_.RASLoginWithSTunnel(host, port, ttl, number, alias, key);
    Fmt(jx::LOG_DEBUG, "JX_RASLoginWithSTunnel STunnelClientAddr: %s, NUV: %d, ErrCode: %d",
        host.c_str(), number, result);
}

void TimLineController::Logout() {
    const int32_t result = client_.RASLogout();
    Fmt(jx::LOG_DEBUG, "JX_RASLogout , ErrCode: %d", result);
    if (result != 0) {
        const int32_t reason = 30;
        // A failed logout still yields a logout message: the queued code 30 goes through
        // `DispatchEvent`, which maps it to 10 and posts `LINE_MSG_LOGOUT`.
        QueueEvent(LE_Logout, &reason, sizeof(reason));
    }
}

void TimLineController::SetCallerNumber(const std::string& text) {
    std::lock_guard lock(recordMutex_);
    SetText(callOut_.CallerNumber, text);
}

void TimLineController::SetCodecs(int32_t mask, uint8_t packetTime, bool vad) {
    // Every codec in the table is set explicitly on or off by its mask bit.
    for (const VoiceCodec& c : kVoiceCodecs) {
        if (mask & int32_t(c.bit))
            client_.SetCodecOn(c.codec, c.tenMsFrames ? packetTime / 10 : packetTime, vad, true);
        else
            client_.SetCodecOff(c.codec);
    }
}

void TimLineController::SetVoiceParams(bool vad, bool aec, bool agc, bool ns) {
    client_.SetVoiceEngineParam(0, vad, -1);
    client_.SetVoiceEngineParam(1, aec, -1);
    client_.SetVoiceEngineParam(2, agc, -1);
    client_.SetVoiceEngineParam(3, ns, -1);
}

void TimLineController::SetDevices(int32_t record, int32_t playback) {
    // Ignored while logged out; the devices are not remembered for a later login.
    if (!LoggedIn()) return;
    client_.SetMicrophoneDevice(record);
    client_.SetSpeakerDevice(playback);
}

void TimLineController::SetVolumes(int32_t speaker, int32_t microphone) {
    if (!LoggedIn()) return;
    client_.SetSpeakerVolume(speaker);
    client_.SetMicrophoneVolume(microphone);
}

void TimLineController::BindNumber(const std::string& number, bool enabled) {
    if (!LoggedIn()) return;
    // Numbers not starting with '0' get "00" in front, e.g. "4412" becomes "004412"; "0412" is
    // unchanged.
    const std::string n = number.rfind('0', 0) == 0 ? number : "00" + number;
    client_.BindNumber(enabled, n);
}

// Each getter returns a copy taken under the lock.
LineLoginRecord TimLineController::LoginRecord() const {
    std::lock_guard lock(recordMutex_);
    return login_;
}

LineCallOutRecord TimLineController::CallOutRecord() const {
    std::lock_guard lock(recordMutex_);
    return callOut_;
}

LineCallInRecord TimLineController::CallInRecord() const {
    std::lock_guard lock(recordMutex_);
    return callIn_;
}

}  // namespace ombrix
