// The phone state machine of the program. Line messages arrive on a target of
// its own, so every state change runs on the main loop; each change is
// reported through one of its events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "appdb/UserAccount.h"
#include "foundation/JxSysUtils.h"
#include "line/LineController.h"
#include "line/PhoneState.h"
#include "platform/main_loop.h"

namespace dataserver {
class TdmDataClient;
}

namespace ombrix {

class TimOptions;

// Dial-pad key index to its character ('?' outside 0-11).
char KeyCodeToChar(int index);

class TPhoneController : public jx::TJxObject {
public:
    struct Settings {
        ICallClient* callClient = nullptr;  // the process's Morvandel when null
        TimOptions* options = nullptr;      // required
        dataserver::TdmDataClient* dataClient = nullptr;
        std::string dataServerHost = "127.0.0.1";
        platform::MessageLoop* loop = nullptr;  // the main loop when null
    };

    using Event = std::function<void(TPhoneController&)>;
    using ReasonEvent = std::function<void(TPhoneController&, int32_t reason)>;

    TPhoneController(Settings settings, jx::TLogMethod log);
    ~TPhoneController() override;

    Event OnBeforeLogin, OnLoginSuccess, OnOffHook, OnIdle, OnDialing, OnBeforeCallout,
        OnAfterCallOut, OnWaitRemoteAnswer, OnCallNotify, OnIncoming, OnTalkStart;
    ReasonEvent OnLoginFail, OnLogout, OnCalloutAbort, OnWaitRemoteAnswerAbort, OnIncomingAbort,
        OnTalkEnd;
    std::function<void(TPhoneController&, bool& allow, bool force)> OnBeforeLogout;
    std::function<void(TPhoneController&, char key)> OnKey;

    // Route: 0 direct, 1 TCP proxy, 2 TLS tunnel.
    void Login(int route, const std::string& host, uint16_t port, uint16_t ttl, int32_t number,
               const std::u16string& alias, const std::string& keyHex, bool autoLogin);
    void Cmd_Logout(bool& allow, bool force);
    bool MakeCall(int32_t partyId, const std::string& number);
    void AnswerCall(bool accept);
    void Reset();
    void OffHookKey();
    // True when the key belongs in the typed number (not while a call is placed or
    // rings); OnKey hears it then too.
    bool KeyPress(char key);
    void SendDigit(char key);
    void MuteMicrophone(bool mute);
    void MuteSpeaker(bool mute);
    void SetDevices(int32_t record, int32_t playback);
    void SetVolumes(int32_t speaker, int32_t microphone);
    void ApplyMediaSettings();
    void SetReloginTimer(bool enabled);
    bool ReloginPending() const { return reloginEnabled_; }
    bool PostCallPending() const { return postCallEnabled_; }

    PhoneState State() const { return state_.load(); }
    const appdb::TCallItem& CallItem() const { return callItem_; }
    TimLineController& LineController() { return *line_; }
    platform::Handle Window() const { return window_; }
    bool MicrophoneMuted() const { return micMuted_; }
    bool SpeakerMuted() const { return speakerMuted_; }

    bool SavePassword = true;
    bool AutoLogin = false;

    std::string ClassName() const override { return "TPhoneController"; }

private:
    platform::LResult LineMsgWndProc(const platform::Message& msg);
    void SetState(PhoneState s) { state_ = s; }
    void Fire(const Event& e) {
        if (e) e(*this);
    }
    void Fire(const ReasonEvent& e, int32_t r) {
        if (e) e(*this, r);
    }
    void SetPostCallTimer(bool enabled);
    void Idle();
    void AfterCall();
    void SetCallerNumberFromAccount();
    void ReloginAttempt();

    void DoLoginSuccess(const LineLoginRecord& rec);
    void DoLoginFail(int32_t reason);
    void DoLogout(int32_t reason);
    void DoTalkStop(int32_t reason);

    Settings settings_;
    TimOptions& options_;
    platform::Handle window_ = platform::kNoTarget;
    std::unique_ptr<TimLineController> line_;
    appdb::TCallItem callItem_;
    std::atomic<PhoneState> state_{psOffline};
    bool postCallEnabled_ = false;
    bool reloginEnabled_ = false;
    std::chrono::milliseconds reloginInterval_{15000};
    uint8_t keptMicVolume_ = 0;
    uint8_t keptSpeakerVolume_ = 0;
    bool micMuted_ = false;
    bool speakerMuted_ = false;
    // The data-server client was given the account without the user database.
    bool accountWithoutDatabase_ = false;
};

}  // namespace ombrix
