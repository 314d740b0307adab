// The exported API. No exception leaves these functions.
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "Endpoints.h"
#include "chat/ChatGlue.h"
#include "foundation/Protocols.h"
#include "lines/LinePoolGlue.h"
#ifdef MORVANDEL_WITH_MEDIA
#include "media/RTPCtrls.h"
#endif
#include "morvandel/Morvandel.h"

namespace morvandel {
namespace {

// g_mu guards the globals below and is held only to copy, swap or hand on a pointer; building an
// endpoint and shutting it down both run outside it.
std::mutex g_mu;
// The one endpoint that exported calls work on. Callers take a shared_ptr copy, so a call in
// progress keeps its endpoint alive even if Uninit clears this pointer meanwhile.
std::shared_ptr<TEndpoint> g_endpoint;
// Read only when JX_ClientCallInit builds an endpoint, so changing it later does not reach an
// endpoint that already exists.
std::shared_ptr<jx::TTickSource> g_tickSource;
// Changed only under g_mu. While it is set, a concurrent JX_ClientCallInit returns 0 instead of
// building a second endpoint.
bool g_building = false;                       // an endpoint is being built, outside the lock
// Kept here so that a handler set before Init, or before a new Init after Uninit, is passed to
// each endpoint when it is stored.
TChatMessageProc g_chatMessageProc = nullptr;  // every endpoint's from its start

// Copies the pointer under the lock so callers can use the endpoint without holding g_mu; the
// result is empty before Init and after Uninit.
std::shared_ptr<TEndpoint> Current() {
    std::lock_guard lk(g_mu);
    return g_endpoint;
}

// Texts are copied on entry up to a limit; a longer one is refused, never cut.
constexpr size_t kTextLimit = 4096;
// Chat texts are split into as many messages as they need, so they may be longer.
constexpr size_t kChatTextLimit = 65536;

// Counts at most limit+1 units, so an unterminated buffer is never scanned without end; a null
// pointer gives an empty string.
std::u16string Text16(const char16_t* s, size_t limit = kTextLimit) {
    if (!s) return {};
    size_t n = 0;
    while (s[n]) {
        // With limit 4096, a 4096-unit text ends the loop with n = 4096 and is accepted; a 4097th
        // unit makes ++n 4097 > 4096, and the call throws, which the Guard wrappers turn into an
        // error code.
        if (++n > limit)
            throw std::length_error("text of more than " + std::to_string(limit) +
                                    " characters refused");
    }
    return std::u16string(s, n);
}

std::string Text8(const char* s, size_t limit = kTextLimit) {
    if (!s) return {};
    // strnlen reads at most limit+1 bytes, so a result of limit+1 means no terminator lies within
    // the limit; exactly limit bytes are still accepted.
    const size_t n = strnlen(s, limit + 1);
    if (n > limit)
        throw std::length_error("text of more than " + std::to_string(limit) +
                                " characters refused");
    return std::string(s, n);
}

// An unexpected error inside an exported call is logged and answered with a
// result code; it never reaches the host.
void LogApiError(const char* what) {
    // Runs inside Guard's catch handlers, where a new exception would escape to the host, so any
    // failure while logging is swallowed.
    try {
        if (auto ep = Current()) ep->LogFmt(0, std::string("API call failed: ") + what);
    } catch (...) {
    }
}

// No endpoint exists to log through when building it failed.
void LogInitError(TLineLogProc logProc, const char* what) {
    // No endpoint exists yet, so the message goes straight to the host's callback; a null callback
    // drops it.
    if (!logProc) return;
    try {
        logProc(0, (std::string("API call failed: JX_ClientCallInit, ") + what).c_str());
    } catch (...) {
    }
}

// Runs fn and turns any exception into a log line plus onError (257 unless given). Most exported
// calls that return a code go through it.
template <typename Fn>
int32_t Guard(Fn&& fn, int32_t onError = 257) {
    try {
        return fn();
    } catch (const std::exception& e) {
        LogApiError(e.what());
    } catch (...) {
        LogApiError("unknown error");
    }
    return onError;
}

// The same as Guard, for calls without a result: an error is only logged.
template <typename Fn>
void GuardVoid(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        LogApiError(e.what());
    } catch (...) {
        LogApiError("unknown error");
    }
}

// Looks up the endpoint and its line pool on each call; if either is missing, it returns 257
// without running fn. The local endpoint copy keeps the endpoint alive until fn returns.
template <typename Fn>
int32_t WithLines(Fn&& fn) {
    return Guard([&]() -> int32_t {
        auto ep = Current();
        if (!ep) return 257;
        auto lines = ep->Lines();
        if (!lines) return 257;
        return fn(*lines);
    });
}

// Form used by setters: with no endpoint or no line pool, the setting is dropped, not kept for
// later.
template <typename Fn>
void SetOnLines(Fn&& fn) {
    GuardVoid([&] {
        auto ep = Current();
        if (!ep) return;
        if (auto lines = ep->Lines()) fn(*lines);
    });
}

// Like WithLines, but for the chat manager.
template <typename Fn>
int32_t WithChat(Fn&& fn) {
    return Guard([&]() -> int32_t {
        auto ep = Current();
        if (!ep) return 257;
        auto chat = ep->Chat();
        if (!chat) return 257;
        return fn(*chat);
    });
}

// Shared by every login entry. Host and alias are copied and length-checked before Login runs, so
// an overlong text fails the call with 257 before Login is reached.
int32_t DoLogin(bool proxy, bool tunnel, const char* host, uint16_t port, uint16_t ttl,
                int32_t number, const uint8_t* key16, const char16_t* alias) {
    return Guard([&]() -> int32_t {
        auto ep = Current();
        if (!ep) return 257;
        return ep->Login(proxy, tunnel, Text8(host), port, ttl, number, key16, Text16(alias));
    });
}

}  // namespace

// For tests: the tick source of the next endpoint (nullptr: the steady clock).
void SetTickSource(std::shared_ptr<jx::TTickSource> source) {
    // Read only by JX_ClientCallInit, so it must be set before Init; a running endpoint keeps its
    // source.
    std::lock_guard lk(g_mu);
    g_tickSource = std::move(source);
}

std::shared_ptr<TEndpoint> CurrentEndpoint() {
    return Current();
}

}  // namespace morvandel

using namespace morvandel;

extern "C" {

JX_API int32_t JX_ClientCallInit(TLineEventProc eventProc, TLineLogProc logProc) {
    try {
        // The install calls run before the check below, so they run again on a repeated Init that
        // then returns 0.
        InstallCallLines();
#ifdef MORVANDEL_WITH_MEDIA
        InstallCallMedia();
#endif
        InstallChat();
        std::shared_ptr<jx::TTickSource> ticks;
        {
            std::lock_guard lk(g_mu);
            // A second call, or one while another is building, changes nothing.
            if (g_endpoint || g_building) return 0;
            // Claims the build under the lock. BuildDone's destructor clears the flag on every
            // exit, including a throw from the constructor, so a failed Init can be tried again.
            g_building = true;
            ticks = g_tickSource;
        }
        struct BuildDone {
            ~BuildDone() {
                std::lock_guard lk(g_mu);
                g_building = false;
            }
        } done;
        // Built outside the lock: building logs through the host's callback,
        // which may call back into the library.
        auto ep = std::make_shared<TEndpoint>(eventProc, logProc, 1, CurrentSettings(), ticks);
        // Stores the endpoint and gives it the chat handler in one locked step, so a racing
        // JX_SetChatMessageProc, which takes the same lock, cannot slip in between and be lost.
        std::lock_guard lk(g_mu);
        ep->SetChatMessageProc(g_chatMessageProc);
        g_endpoint = std::move(ep);
        return 0;
    } catch (const std::exception& e) {
        // The endpoint was never stored, so the error goes to the host's log callback directly.
        LogInitError(logProc, e.what());
    } catch (...) {
        LogInitError(logProc, "unknown error");
    }
    return 257;
}

// The endpoint is taken out under the lock but shut down outside it, so callbacks made during
// shutdown can call into the library again; calls that already hold a copy finish on the old
// endpoint.
JX_API void JX_ClientCallUninit(void) {
    GuardVoid([] {
        std::shared_ptr<TEndpoint> ep;
        {
            std::lock_guard lk(g_mu);
            ep = std::move(g_endpoint);
        }
        if (ep) ep->Shutdown();
    });
}

// host and port are ignored: this entry logs in with no proxy, tunnel, host or alias.
JX_API int32_t JX_RASLogin(const char* host, uint16_t port, uint16_t ttl, int32_t number,
                           const uint8_t* key16) {
    (void)host;
    (void)port;
    return DoLogin(false, false, nullptr, 0, ttl, number, key16, nullptr);
}

JX_API int32_t JX_RASLogin1(uint8_t useTcpProxy, const char* host, uint16_t port, uint16_t ttl,
                            int32_t number, const uint8_t* key16) {
    // Host and port are passed only when the TCP proxy is requested; otherwise Login gets an empty
    // host and port 0.
    return DoLogin(useTcpProxy != 0, false, useTcpProxy ? host : nullptr, useTcpProxy ? port : 0,
                   ttl, number, key16, nullptr);
}

JX_API int32_t JX_RASLogin2(uint8_t useTcpProxy, const char* host, uint16_t port, uint16_t ttl,
                            int32_t number, const uint8_t* key16, const char16_t* alias) {
    return DoLogin(useTcpProxy != 0, false, useTcpProxy ? host : nullptr, useTcpProxy ? port : 0,
                   ttl, number, key16, alias);
}

// Tunnel login. Here the alias comes before the key, unlike JX_RASLogin2.
JX_API int32_t JX_RASLoginWithSTunnel(const char* host, uint16_t port, uint16_t ttl, int32_t number,
                                      const char16_t* alias, const uint8_t* key16) {
    return DoLogin(false, true, host, port, ttl, number, key16, alias);
}

JX_API int32_t JX_RASLogout(void) {
    return Guard([]() -> int32_t {
        auto ep = Current();
        // Returns 257 if Init has not run or Uninit already has.
        return ep ? ep->Logout() : 257;
    });
}

JX_API int32_t JX_MakeCall(const char* callerNumber, const char* calledNumber) {
    // A null number becomes an empty string; one longer than 4096 characters fails the call with
    // 257.
    return WithLines(
        [&](ILinePool& l) { return l.MakeCall(Text8(callerNumber), Text8(calledNumber)); });
}

JX_API int32_t JX_AnswerCall(uint8_t accept) {
    return WithLines([&](ILinePool& l) { return l.AnswerCall(accept != 0); });
}

JX_API int32_t JX_HangupCall(void) {
    return WithLines([&](ILinePool& l) { return l.HangupCall(); });
}

JX_API int32_t JX_AcceptModeChange(uint8_t codec, uint16_t param, uint8_t flag) {
    return WithLines([&](ILinePool& l) { return l.AcceptModeChange(codec, param, flag); });
}

JX_API int32_t JX_RefusedModeChange(int32_t reason) {
    return WithLines([&](ILinePool& l) { return l.RefusedModeChange(reason); });
}

JX_API int32_t JX_RequestModeChange(uint8_t codec, uint16_t param, uint8_t flag) {
    return WithLines([&](ILinePool& l) { return l.RequestModeChange(codec, param, flag); });
}

JX_API int32_t JX_UserInput(uint8_t key) {
    return WithLines([&](ILinePool& l) { return l.UserInput(key); });
}

JX_API void JX_SetCodecOn(uint8_t codec, uint16_t packetTime, uint8_t vad, uint8_t srtp) {
    // packetTime is narrowed to 8 bits, so 300 arrives as 44 (300 − 256).
    SetOnLines(
        [&](ILinePool& l) { l.SetCodecOn(codec, uint8_t(packetTime), vad != 0, srtp != 0); });
}

JX_API void JX_SetCodecOff(uint8_t codec) {
    SetOnLines([&](ILinePool& l) { l.SetCodecOff(codec); });
}

JX_API void JX_SetVoiceEngineParam(int32_t index, int32_t value, int32_t extra) {
    SetOnLines([&](ILinePool& l) { l.SetVoiceEngineParam(index, value, extra); });
}

JX_API void JX_SetMicrophoneDevice(int32_t device) {
    SetOnLines([&](ILinePool& l) { l.SetMicrophoneDevice(device); });
}

JX_API void JX_SetMicrophoneVolume(int32_t volume) {
    SetOnLines([&](ILinePool& l) { l.SetMicrophoneVolume(volume); });
}

JX_API void JX_SetSpeakerDevice(int32_t device) {
    SetOnLines([&](ILinePool& l) { l.SetSpeakerDevice(device); });
}

JX_API void JX_SetSpeakerVolume(int32_t volume) {
    SetOnLines([&](ILinePool& l) { l.SetSpeakerVolume(volume); });
}

JX_API void JX_SetRingbackFile(const char* fileName) {
    SetOnLines([&](ILinePool& l) { l.SetRingbackFile(Text8(fileName)); });
}

JX_API void JX_BindNumber(uint8_t add, const char* number) {
    // A null number is ignored here instead of being bound as an empty string.
    if (!number) return;
    SetOnLines([&](ILinePool& l) { l.BindNumber(add != 0, Text8(number)); });
}

JX_API void JX_ConvertKey(const void* src, void* dest, int32_t len) {
    GuardVoid([&] {
        // A null dest, a negative len, or a null src with bytes to convert makes this a no-op; a
        // null src with len 0 is passed through.
        if (!dest || len < 0 || (!src && len > 0)) return;
        jx::ConvertKey(dest, src, size_t(len));
    });
}

JX_API int32_t JX_StatusNotify(uint8_t state, int32_t target, uint8_t replyWanted) {
    return WithChat([&](IChatMgmt& c) { return c.StatusNotify(state, target, replyWanted != 0); });
}

JX_API int32_t JX_CreateSession(uint8_t* sessionId) {
    // A null output buffer gives 257, while the session calls below give 80 for a null session id.
    return WithChat([&](IChatMgmt& c) { return sessionId ? c.CreateSession(sessionId) : 257; });
}

JX_API int32_t JX_InviteFriend(const uint8_t* sessionId, int32_t number) {
    return WithChat(
        [&](IChatMgmt& c) { return sessionId ? c.InviteFriend(sessionId, number) : 80; });
}

JX_API int32_t JX_SecedeSession(const uint8_t* sessionId) {
    return WithChat([&](IChatMgmt& c) { return sessionId ? c.SecedeSession(sessionId) : 80; });
}

// Only the message text gets the 65536 limit; the font name keeps the 4096 limit. Only the string
// chosen by isWide is filled, and the other is passed empty.
JX_API int32_t JX_SendChatMessageAs(const uint8_t* sessionId, uint8_t kind, int32_t codePage,
                                    uint8_t isWide, const char* fontName, uint16_t fontSize,
                                    int32_t fontColor, uint8_t fontStyle, const void* text,
                                    uint32_t tick) {
    return WithChat([&](IChatMgmt& c) {
        if (!sessionId) return 80;
        std::string t8;
        std::u16string t16;
        // isWide decides how text is read: as UTF-16 units, or as bytes up to the first zero byte.
        if (isWide)
            t16 = Text16(static_cast<const char16_t*>(text), kChatTextLimit);
        else
            t8 = Text8(static_cast<const char*>(text), kChatTextLimit);
        return c.SendChatMessage(sessionId, kind, codePage, isWide != 0, Text8(fontName), fontSize,
                                 fontColor, fontStyle, t8, t16, tick);
    });
}

JX_API int32_t JX_SendChatMessage(const uint8_t* sessionId, uint8_t kind, int32_t codePage,
                                  uint8_t isWide, const char* fontName, uint16_t fontSize,
                                  int32_t fontColor, uint8_t fontStyle, const void* text) {
    // A send with tick 0.
    return JX_SendChatMessageAs(sessionId, kind, codePage, isWide, fontName, fontSize, fontColor,
                                fontStyle, text, 0);
}

JX_API int32_t JX_SendFile(const uint8_t* sessionId, const char* fileName) {
    return WithChat(
        [&](IChatMgmt& c) { return sessionId ? c.SendFile(sessionId, Text8(fileName)) : 80; });
}

JX_API int32_t JX_AddAsFriendReq(int32_t number, const char16_t* text) {
    // A null text is sent as an empty string.
    return WithChat([&](IChatMgmt& c) { return c.AddAsFriendReq(number, Text16(text)); });
}

JX_API int32_t JX_AnswerAddAsFriendReq(uint8_t accept, int32_t askerNumber) {
    return WithChat([&](IChatMgmt& c) { return c.AnswerAddAsFriendReq(accept != 0, askerNumber); });
}

JX_API void JX_SetChatMessageProc(TChatMessageProc proc) {
    // Not wrapped in Guard. The handler is kept for future endpoints and also given to the current
    // one, under the same lock that Init holds when it hands the handler on.
    std::lock_guard lk(g_mu);
    g_chatMessageProc = proc;
    if (g_endpoint) g_endpoint->SetChatMessageProc(proc);
}

// Not through the current chat manager: the message may have been stored after the
// link dropped or the user registered anew.
JX_API int32_t JX_ChatMessageStored(uint32_t receipt, uint8_t stored) {
    // Needs no endpoint, so a missing one gives no 257 here; only an exception does.
    return Guard([&]() -> int32_t { return ChatMessageStored(receipt, stored != 0); });
}

JX_API int32_t JX_RegisterPackageDecoder(TPackageDecoderProc proc) {
    return Guard([&]() -> int32_t {
        auto ep = Current();
        // With no endpoint, this returns 257, and the decoder is not kept for a later endpoint.
        return ep ? ep->RegisterDecoder(proc) : 257;
    });
}

JX_API int32_t JX_UnregisterPackageDecoder(TPackageDecoderProc proc) {
    return Guard([&]() -> int32_t {
        auto ep = Current();
        return ep ? ep->UnregisterDecoder(proc) : 257;
    });
}

JX_API int32_t JX_SendEncodedBuffer(const void* buffer, uint16_t len) {
    return Guard([&]() -> int32_t {
        auto ep = Current();
        // len is 16 bits, so at most 65535 bytes can be passed per call.
        return ep ? ep->SendEncodedBuffer(static_cast<const uint8_t*>(buffer), len) : 257;
    });
}

}  // extern "C"
