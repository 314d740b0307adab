/*
 * Runs a phone's states, from offline through dialing, calling out, ringing, talking and after
 * call, over a TimLineController. Commands such as Login, MakeCall, KeyPress and Reset go to
 * line_. The line's results come back as messages on window_, where LineMsgWndProc dispatches them
 * to the Do* handlers; these update state, callItem_ and the account in options_, then fire
 * events. The same target runs two timers: one returns the after-call state to ready after five
 * seconds, and the other retries login. options_ refers to the options in settings, and line_
 * reads state_ through a callback.
 */
#include "phone/PhoneController.h"

#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include "appdb/UserData.h"
#include "dataserver/DataClient.h"
#include "foundation/Funbase.h"
#include "helpers/AppHelpers.h"
#include "options/AppOptions.h"
#include "textfiles/TextFiles.h"

namespace ombrix {
namespace {

// Timer ids arrive in wParam and tell the two timers apart.
constexpr std::uintptr_t kPostCallTimer = 1;
constexpr std::uintptr_t kReloginTimer = 2;
constexpr std::chrono::milliseconds kPostCallInterval{5000};

// Formats one int; output longer than 127 characters is cut.
std::string Format(const char* fmt, int value) {
    char buf[128];
    std::snprintf(buf, sizeof(buf), fmt, value);
    return buf;
}

}  // namespace

// Maps key indexes 0-9 to digits, 10 to '*', 11 to '#' and anything else to '?'.
char KeyCodeToChar(int index) {
    if (index >= 0 && index <= 9) return static_cast<char>('0' + index);
    if (index == 10) return '*';
    if (index == 11) return '#';
    return '?';
}

TPhoneController::TPhoneController(Settings settings, jx::TLogMethod log)
    : TJxObject(std::move(log)), settings_(std::move(settings)), options_(*settings_.options) {
    AutoLogin = false;
    // Created before line_, which receives it as the target for its messages.
    window_ = platform::CreateMessageTarget(
        [this](const platform::Message& m) { return LineMsgWndProc(m); }, settings_.loop);
    ICallClient& client = settings_.callClient ? *settings_.callClient : MorvandelCallClient();
    // line_ reads the phone state through this lambda.
    line_ = std::make_unique<TimLineController>(
        client, [this] { return state_.load(); }, log_, window_);
    SetState(psOffline);
}

TPhoneController::~TPhoneController() {
    // Logs out by force while line_ still exists, and kills the timers before their target is
    // destroyed.
    bool allow = true;
    Cmd_Logout(allow, true);
    SetPostCallTimer(false);
    SetReloginTimer(false);
    line_.reset();
    platform::DestroyMessageTarget(window_);
}

void TPhoneController::SetPostCallTimer(bool enabled) {
    postCallEnabled_ = enabled;
    if (enabled)
        platform::SetTimer(window_, kPostCallTimer, kPostCallInterval);
    else
        platform::KillTimer(window_, kPostCallTimer);
}

void TPhoneController::SetReloginTimer(bool enabled) {
    reloginEnabled_ = enabled;
    if (enabled)
        platform::SetTimer(window_, kReloginTimer, reloginInterval_);
    else
        platform::KillTimer(window_, kReloginTimer);
}

void TPhoneController::Idle() {
    SetState(psReady);
    Fire(OnIdle);
}

// The post-call timer later resets the phone if it is still in after call.
void TPhoneController::AfterCall() {
    SetState(psAfterCall);
    SetPostCallTimer(true);
}

void TPhoneController::Login(int route, const std::string& host, uint16_t port, uint16_t ttl,
                             int32_t number, const std::u16string& alias, const std::string& keyHex,
                             bool autoLogin) {
    // LoggedIn is cleared before OnBeforeLogin fires and is set again only by DoLoginSuccess.
    AutoLogin = autoLogin;
    options_.Account.LoggedIn = false;
    Fire(OnBeforeLogin);
    // Route 2 uses the tunnel, route 1 tells the line to use the proxy, and any other value logs
    // in directly.
    if (route == 2) {
        const bool local = options_.UseLocalSTunnelClient;
        // With a local tunnel client, the address is empty and the port 0.
        line_->LoginWithSTunnel(local ? std::string() : options_.STunnelClientAddress,
                                local ? 0 : static_cast<uint16_t>(options_.STunnelClientPort), ttl,
                                number, alias, keyHex);
    } else {
        line_->Login(route == 1, host, port, ttl, number, alias, keyHex);
    }
}

void TPhoneController::Cmd_Logout(bool& allow, bool force) {
    LogFmt(jx::LOG_DEBUG, "TPhoneController.Cmd_Logout");
    // The handler may clear allow; a forced logout goes ahead anyway, and allow still reports the
    // handler's answer.
    allow = true;
    if (!line_->LoggedIn()) return;
    if (OnBeforeLogout) OnBeforeLogout(*this, allow, force);
    if (force || allow) line_->Logout();
}

void TPhoneController::SetCallerNumberFromAccount() {
    const std::string primary = options_.Account.GetPrimaryNumber();
    std::string caller;
    // A primary number starting with '0' is used as is, and any other digit gets "00" in front:
    // "4412" becomes "004412". Otherwise the account number is used.
    if (!primary.empty() && primary[0] >= '0' && primary[0] <= '9')
        caller = primary[0] == '0' ? primary : "00" + primary;
    else
        caller = std::to_string(options_.Account.Number);
    line_->SetCallerNumber(caller);
}

bool TPhoneController::MakeCall(int32_t partyId, const std::string& number) {
    const PhoneState s = State();
    // Calls start only from ready, off hook, dialing or after call.
    if (s != psReady && s != psOffHook && s != psDialing && s != psAfterCall) return false;
    // Numbers starting "850" are dialled with the account number as caller; the account's caller
    // number is restored after the attempt either way.
    if (number.rfind("850", 0) == 0)
        line_->SetCallerNumber(std::to_string(options_.Account.Number));
    const bool result = line_->MakeCall(partyId, number);
    SetCallerNumberFromAccount();
    if (result) {
        // Only a successful call fills callItem_, from the line's call-out record.
        const LineCallOutRecord rec = line_->CallOutRecord();
        callItem_.Clear();
        callItem_.OwnNumber = rec.OwnNumber;
        callItem_.CallerNumber = rec.CallerNumber;
        callItem_.RemoteNumber = rec.DialledNumber;
        callItem_.PartyId = rec.PartyId;
        callItem_.CallTime = rec.CallTime;
        callItem_.Status = rec.CallModel;
        callItem_.Talked = false;
        callItem_.Incoming = false;
        SetState(psCallingOut);
        Fire(OnBeforeCallout);
    }
    return result;
}

void TPhoneController::AnswerCall(bool accept) {
    line_->AnswerCall(accept);
}

void TPhoneController::Reset() {
    SetPostCallTimer(false);
    line_->Hangup();
    const PhoneState s = State();
    // Offline and call-carrying states are left alone for the line's messages to move on; every
    // other state goes to ready.
    if (s == psOffline || s == psCallingOut || s == psRemoteRinging || s == psTalking ||
        s == psIncoming)
        return;
    Idle();
}

void TPhoneController::OffHookKey() {
    if (State() == psReady) {
        SetState(psOffHook);
        Fire(OnOffHook);
    } else if (State() == psIncoming) {
        // In the incoming state the off-hook key answers the call.
        line_->AnswerCall(true);
    }
}

bool TPhoneController::KeyPress(char key) {
    const PhoneState s = State();
    // A key from ready, off hook or after call starts dialing and cancels the post-call reset;
    // during talk the key goes out as a digit.
    if (s == psReady || s == psOffHook || s == psAfterCall) {
        SetPostCallTimer(false);
        SetState(psDialing);
        Fire(OnDialing);
    } else if (s == psTalking) {
        line_->SendDigit(static_cast<uint8_t>(key));
    }
    const PhoneState now = State();
    // While a call is being set up or offered, the key is refused and OnKey is not fired.
    if (now == psCallingOut || now == psRemoteRinging || now == psIncoming) return false;
    if (OnKey) OnKey(*this, key);
    return true;
}

void TPhoneController::SendDigit(char key) {
    line_->SendDigit(static_cast<uint8_t>(key));
}

void TPhoneController::MuteMicrophone(bool mute) {
    // Repeated requests do nothing. Muting keeps the volume and sets 0, and unmuting restores it:
    // volume 70 muted becomes 0 with 70 kept, then back to 70.
    if (mute == micMuted_) return;
    if (mute) {
        keptMicVolume_ = static_cast<uint8_t>(options_.MicrophoneVolume);
        options_.SetMicrophoneVolume(0);
    } else {
        options_.SetMicrophoneVolume(keptMicVolume_);
    }
    micMuted_ = mute;
    line_->SetVolumes(options_.SpeakerVolume, options_.MicrophoneVolume);
}

void TPhoneController::MuteSpeaker(bool mute) {
    if (mute == speakerMuted_) return;
    if (mute) {
        keptSpeakerVolume_ = static_cast<uint8_t>(options_.SpeakerVolume);
        options_.SetSpeakerVolume(0);
    } else {
        options_.SetSpeakerVolume(keptSpeakerVolume_);
    }
    speakerMuted_ = mute;
    line_->SetVolumes(options_.SpeakerVolume, options_.MicrophoneVolume);
}

void TPhoneController::SetDevices(int32_t record, int32_t playback) {
    line_->SetDevices(record, playback);
}

void TPhoneController::SetVolumes(int32_t speaker, int32_t microphone) {
    line_->SetVolumes(speaker, microphone);
}

void TPhoneController::ApplyMediaSettings() {
    SetReloginTimer(false);
    // The option is in seconds: 30 gives 30000 ms; the timer stopped above will use it when next
    // armed.
    reloginInterval_ = std::chrono::milliseconds(options_.ReloginInterval * 1000);
    // Offline, only the interval is updated, and nothing is sent to the line.
    if (State() == psOffline) return;
    SetCallerNumberFromAccount();
    line_->SetCodecs(options_.SelectedVoiceCodecs, static_cast<uint8_t>(options_.PackageTime),
                     options_.VADEnabled);
    line_->SetVoiceParams(options_.VADEnabled, options_.AECEnabled, options_.AGCEnabled,
                          options_.NoiseSupressEnabled);
    const auto& bound = options_.Account.BindNumbers;
    for (int i = 0; i < bound.Count(); ++i)
        line_->BindNumber(bound.Items(i).Number, bound.Items(i).Enabled);
}

void TPhoneController::ReloginAttempt() {
    // The tunnel takes precedence over the proxy, and the proxy over direct login.
    const int route = options_.UseSTunnel ? 2 : options_.UseProxy ? 1 : 0;
    Login(route, options_.GetServerAddress(), static_cast<uint16_t>(options_.GetServerPort()),
          static_cast<uint16_t>(options_.OnLineTTL), options_.Account.Number,
          options_.Account.Alias, options_.Account.Passwd, true);
    // One attempt per arming; DoLoginFail or DoLogout arm it again for their reasons.
    SetReloginTimer(false);
}

void TPhoneController::DoLoginSuccess(const LineLoginRecord& rec) {
    SetPostCallTimer(false);
    SetReloginTimer(false);
    SetState(psReady);
    // Going ready first lets Reset hang up and fire OnIdle.
    Reset();
    // 1-2: remember the server, point the data-server client at its host.
    options_.SetServerAddress(rec.LoginHost);
    if (settings_.dataClient) {
        settings_.dataClient->SetHost(settings_.dataServerHost);
        settings_.dataClient->SetPort(static_cast<uint16_t>(options_.GetDataServerPort()));
    }
    // 3-6: the user's database and account.
    auto& account = options_.Account;
    auto* client = settings_.dataClient;
    // A database that opens now synchronises as at a first login.
    if (client && std::exchange(accountWithoutDatabase_, false)) client->SetAccount(0, {});
    bool opened = false;
    try {
        if (auto* data = options_.UserData()) {
            opened = data->OpenUserDatabase(rec.Number, rec.KeyHex, true, true);
            if (opened)
                data->LoadAccount(rec.Number, account);
            else
                LogFmt(jx::LOG_ERROR, "OpenUserDatabase failed");
        }
    } catch (const std::exception& e) {
        LogFmt(jx::LOG_ERROR, std::string("Open user database: ") + e.what());
    }
    // Without the database the server's other requests still go as this user:
    // sent as nobody they would be refused, and the user told a false reason.
    if (!opened && client && (client->Number() != rec.Number || client->Key() != rec.KeyHex)) {
        client->SetAccount(rec.Number, rec.KeyHex);
        accountWithoutDatabase_ = true;
    }
    account.Number = rec.Number;
    account.LoggedIn = true;
    account.Alias = jx::Utf8ToUtf16(rec.Alias);
    account.Passwd = rec.KeyHex;
    account.SavePasswd = SavePassword;
    std::vector<std::string> bound = SplitLines(rec.BindList);
    // Blank lines in the bind list are dropped before merging.
    std::erase(bound, std::string());
    account.MergeBindNumbers(bound);
    // An empty or non-numeric primary number is replaced by the first bound number.
    if ((account.PrimaryNumber.empty() || !IsAllDigits(account.PrimaryNumber)) &&
        account.BindNumbers.Count() > 0)
        account.SetPrimaryNumber(account.BindNumbers.Items(0).Number);
    // 7: settings to the call client.
    options_.Save();
    ApplyMediaSettings();
    line_->SetDevices(options_.GetRecordDevice(), options_.GetPlaybackDevice());
    line_->SetVolumes(options_.SpeakerVolume, options_.MicrophoneVolume);
    Fire(OnLoginSuccess);
}

void TPhoneController::DoLoginFail(int32_t reason) {
    options_.Account.LoggedIn = false;
    SetPostCallTimer(false);
    SetState(psOffline);
    // A retry is scheduled only for auto logins refused with the remote-busy reason.
    if (AutoLogin && reason == REASON_CALL_REMOTE_BUSY) SetReloginTimer(true);
    Fire(OnLoginFail, reason);
}

void TPhoneController::DoLogout(int32_t reason) {
    auto& account = options_.Account;
    // The account is saved only if this session logged in; a save error is logged and logout
    // continues.
    if (account.LoggedIn) {
        try {
            if (auto* data = options_.UserData()) data->SaveAccount(account);
        } catch (const std::exception& e) {
            LogFmt(jx::LOG_ERROR, std::string("SaveAccount: ") + e.what());
        }
        options_.Save();
    }
    account.LoggedIn = false;
    // The database is closed on every logout.
    if (auto* data = options_.UserData()) data->CloseDatabase();
    SetPostCallTimer(false);
    SetState(psOffline);
    // A local refusal schedules a login retry.
    if (reason == REASON_CALL_LOCAL_REFUSAL) SetReloginTimer(true);
    Fire(OnLogout, reason);
}

void TPhoneController::DoTalkStop(int32_t reason) {
    switch (State()) {
        case psCallingOut:
            LogFmt(4, Format("DoCalloutAbort, ReasonID: %d", reason));
            callItem_.Talked = false;
            // A local hangup returns straight to ready; any other reason goes through after call.
            if (reason != REASON_CALL_LOCAL_HANGUP) {
                AfterCall();
                Fire(OnCalloutAbort, reason);
            } else {
                Idle();
            }
            break;
        case psRemoteRinging:
            LogFmt(4, Format("DoWaitRemoteAnswerAbort, ReasonID: %d", reason));
            callItem_.Talked = false;
            if (reason != REASON_CALL_LOCAL_HANGUP) {
                AfterCall();
                Fire(OnWaitRemoteAnswerAbort, reason);
            } else {
                Idle();
            }
            break;
        case psTalking:
            LogFmt(4, Format("DoTalkEnd, ReasonID: %d", reason));
            // The stop time is recorded only for a call that was talking.
            callItem_.TalkStop = appdb::nowAsDateTime();
            callItem_.Talked = true;
            // On local hangup OnTalkEnd fires before going ready; otherwise it fires after
            // entering after call.
            if (reason == REASON_TALK_LOCAL_HANGUP) {
                Fire(OnTalkEnd, reason);
                Idle();
            } else {
                AfterCall();
                Fire(OnTalkEnd, reason);
            }
            break;
        case psIncoming:
            LogFmt(4, Format("DoIncomingCallAbort, ReasonID: %d", reason));
            callItem_.Talked = false;
            // An aborted incoming call always ends in ready.
            Fire(OnIncomingAbort, reason);
            Idle();
            break;
        default:
            LogFmt(
                jx::LOG_DEBUG,
                Format("LineMsgWndProc CASE ELSE, Msg: LINE_MSG_TALK_STOP, Status: %d", State()));
            break;
    }
}

platform::LResult TPhoneController::LineMsgWndProc(const platform::Message& msg) {
    // For timer messages wParam holds the timer id, not a reason.
    const auto reason = static_cast<int32_t>(static_cast<intptr_t>(msg.wParam));
    switch (msg.id) {
        case platform::kMsgTimer:
            if (msg.wParam == kPostCallTimer) {
                SetPostCallTimer(false);
                // A key or a new call may already have left the after-call state.
                if (State() == psAfterCall) Reset();
            } else if (msg.wParam == kReloginTimer) {
                ReloginAttempt();
            }
            return 0;
        case LINE_MSG_LOGIN_SUCCESS: {
            LineLoginRecord rec;
            // A record that cannot be read drops the message.
            if (ReadRecord(msg, rec)) DoLoginSuccess(rec);
            return 0;
        }
        case LINE_MSG_LOGIN_FAIL:
            DoLoginFail(reason);
            return 0;
        case LINE_MSG_LOGOUT:
            DoLogout(reason);
            return 0;
        case LINE_MSG_INCOMING: {
            LineCallInRecord rec;
            if (!ReadRecord(msg, rec)) return 0;
            callItem_.CallTime = rec.CallTime;
            callItem_.Status = rec.CallModel;
            SetPostCallTimer(false);
            SetState(psIncoming);
            Fire(OnIncoming);
            return 0;
        }
        case LINE_MSG_REMOTE_RINGING: {
            LineCallOutRecord rec;
            if (!ReadRecord(msg, rec)) return 0;
            callItem_.Status = rec.CallModel;
            SetPostCallTimer(false);
            SetState(psRemoteRinging);
            Fire(OnWaitRemoteAnswer);
            return 0;
        }
        case LINE_MSG_TALK_START:
            callItem_.Talked = true;
            callItem_.TalkStart = appdb::nowAsDateTime();
            SetPostCallTimer(false);
            SetState(psTalking);
            Fire(OnTalkStart);
            return 0;
        case LINE_MSG_TALK_STOP:
            DoTalkStop(reason);
            return 0;
        case LINE_MSG_REMOTE_DTMF:
            return 0;
        // Fills callItem_ with the caller as the remote party, without changing state.
        case LINE_MSG_CALLIN_NOTIFY: {
            LineCallInRecord rec;
            if (!ReadRecord(msg, rec)) return 0;
            callItem_.Clear();
            callItem_.OwnNumber = rec.OwnNumber;
            callItem_.CallerNumber = rec.CalledNumber;
            callItem_.RemoteNumber = rec.CallerNumber;
            callItem_.PartyId = rec.CallerId;
            callItem_.CallTime = rec.CallTime;
            callItem_.Talked = false;
            callItem_.Incoming = true;
            SetPostCallTimer(false);
            Fire(OnCallNotify);
            return 0;
        }
        case LINE_MSG_AFTER_CALLOUT: {
            LineAdmitRecord rec;
            if (!ReadRecord(msg, rec)) return 0;
            // Stores the account value the line reported after the call.
            options_.Account.AccountValue = rec.AccountValue;
            Fire(OnAfterCallOut);
            return 0;
        }
        default:
            return 0;
    }
}

}  // namespace ombrix
