// Login, logout and the phone controller's events.
#include <cstring>
#include <utility>

#include "CallPanelController.h"
#include "DeviceHub.h"
#include "LineEventGate.h"
#include "LoginSession.h"
#include "Notices.h"
#include "PhoneEventTables.h"
#include "SoundCheck.h"
#include "ToneRouter.h"
#include "callfacade/NuvPackageDecoderClasses.h"
#include "center/CenterController.h"
#include "center/TextFormat.h"
#include "cordless/WirelessPhone.h"
#include "dataserver/DataClient.h"
#include "foundation/Funbase.h"
#include "gateway/DoubleLineGW.h"
#include "helpers/AppHelpers.h"
#include "history/CallHistroy.h"
#include "lang/LangStrings.h"
#include "morvandel/Morvandel.h"
#include "parlovine/Parlovine.h"
#include "phone/PhoneController.h"
#include "start/NuvHelper.h"
#include "textfiles/TextFiles.h"
#include "yealink/Yealink.h"

namespace ombrix {

namespace {

std::string LangText(std::int32_t id) {
    return GetLangStr(id);
}

}  // namespace

// ---- login --------------------------------------------------------------

ICallClient& TCenterController::CallClient() {
    // A call client given in the settings takes precedence; otherwise the Morvandel client is
    // used.
    return settings_.callClient ? *settings_.callClient : MorvandelCallClient();
}

void TCenterController::LoginWithKey(std::int32_t number, const std::u16string& alias,
                                     const std::string& key) {
    // Without a phone or options nothing happens and no page changes.
    if (!phone_ || !options_) return;
    // Marks a login by hand: OnBeforeLogin then shows LoggingIn, not Reconnecting, and OnLoginFail
    // never treats a failure as an automatic retry.
    userLogin_ = true;
    // STunnel outranks the proxy: both set gives 2, proxy alone 1, neither 0.
    const int route = options_->UseSTunnel ? 2 : options_->UseProxy ? 1 : 0;
    phone_->Login(route, options_->GetServerAddress(),
                  static_cast<std::uint16_t>(options_->GetServerPort()),
                  static_cast<std::uint16_t>(options_->OnLineTTL), number, alias, key, false);
}

void TCenterController::Login(std::int32_t number, const std::string& alias, bool savePassword,
                              const std::string& password) {
    if (!phone_) return;
    const std::u16string wide = jx::Utf8ToUtf16(alias);
    // The password is never sent itself: its digest from the call client, as hex, is the key.
    const KeyDigest digest = CallClient().ConvertKey(password);
    phone_->SavePassword = savePassword;
    // What the user typed comes back to the login page when the login fails.
    typedLogin_ =
        TypedLogin{wide.empty() ? std::to_string(number) : Utf16ToUtf8(wide), savePassword};
    LoginWithKey(number, wide, jx::BytesToHex(digest.data(), digest.size()));
}

StoredLogin TCenterController::StoredAccount() {
    StoredLogin s;
    // Without options the stored login keeps its defaults.
    if (options_) {
        s.number = options_->Account.Number;
        s.alias = jx::Utf16ToUtf8(options_->Account.Alias);
        s.passwordKey = options_->Account.Passwd;
    }
    return s;
}

bool TCenterController::LoggedIn() {
    return options_ && options_->Account.LoggedIn;
}

std::int32_t TCenterController::AccountNumber() {
    return options_ ? options_->Account.Number : 0;
}

std::string TCenterController::PrimaryNumber() {
    return options_ ? options_->Account.GetPrimaryNumber() : std::string();
}

void TCenterController::LoginWithSavedKey() {
    if (!phone_ || !options_) return;
    const auto& a = options_->Account;
    // Only a whole key is ever sent.
    if (a.Passwd.size() != 32) return;
    // A saved-key login has nothing typed, so a failure leaves the stored account on the page.
    typedLogin_.reset();
    phone_->SavePassword = true;
    LoginWithKey(a.Number, a.Alias, a.Passwd);
}

void TCenterController::RunAfterLogin(std::function<void()> task) {
    if (!task) return;
    // Once past offline the task runs soon from the loop; while offline it waits in afterLogin_,
    // which OnLoginSuccess posts.
    if (State() != psOffline)
        loop_.PostTask(std::move(task));
    else
        afterLogin_.push_back(std::move(task));
}

void TCenterController::LoginAs() {
    // A saved password is tried only when it is remembered and not empty; otherwise the user logs
    // in by hand.
    if (options_ && options_->Account.SavePasswd && !options_->Account.Passwd.empty())
        LoginWithSavedKey();
    else
        ShowLoginPage();
}

void TCenterController::ShowLoginPage() {
    if (!options_) return;
    const auto& a = options_->Account;
    SetLoggedInControls(false);
    LoginPageState s;
    s.page = LoginPage::Welcome;
    // No account yet (number 0): an empty box, not a "0" the user must first delete.
    s.alias = !a.Alias.empty() ? Utf16ToUtf8(a.Alias)
              : a.Number != 0  ? std::to_string(a.Number)
                               : std::string();
    // A password that is not remembered is shown as an empty box.
    s.password = a.SavePasswd ? a.Passwd : std::string();
    s.savePassword = a.SavePasswd;
    s.loginEnabled = true;
    View().SetLoginPage(s);
}

void TCenterController::ShowReconnecting() {
    ShowLoginPage();  // the menus and the boxes as logged out, for a login by hand
    LoginPageState s;
    s.page = LoginPage::Reconnecting;
    View().SetLoginPage(s);
}

void TCenterController::Logout() {
    if (!phone_) return;
    bool allow = true;
    // The veto that Cmd_Logout may write into allow is not acted on here.
    phone_->Cmd_Logout(allow, false);
}

void TCenterController::ExitApp() {
    // Starts true, so with no phone the app terminates at once; only a false value from Cmd_Logout
    // stops the quit.
    bool allow = true;
    if (phone_) phone_->Cmd_Logout(allow, false);
    if (!allow) {
        // An open chat the user chose to keep: never a quit that silently did nothing.
        Dialogs().ShowAppMessage(LangText(2164), kMbIconInformation);
        return;
    }
    if (settings_.terminate) settings_.terminate();
}

bool TCenterController::ForwardLineEvent(std::int32_t eventId, const void* data, std::int32_t len,
                                         std::uint32_t receipt) {
    return lineGate_->Forward(eventId, data, len, receipt);
}

// ---- login managers ---------------------------------------------------------

void TCenterController::CreateSession() {
    FreeSession();  // a login without a logout before it starts afresh as well
    // Assumes options_ is set; the only caller here is OnLoginSuccess, which uses it as well.
    const std::int32_t own = options_->Account.Number;
    lookup_->SetOwnerNumber(own);

    TLoginSession::Settings ss;
    ss.number = own;
    ss.connection = &options_->UserData()->Connection();
    // The session reads its texts through the same language table as LangText.
    ss.text = [](int id) { return GetLangStr(id); };
    ss.contactViews = settings_.contactViews;
    ss.historyView = &View().HistoryTree();
    ss.historyFile = UserFolder(own) + "CallHistroy.dat";
    ss.historyLimit = static_cast<std::size_t>(options_->HistoryLimit);
    ss.log = [this](std::uint8_t l, const std::string& t) { Log(l, t); };
    ss.dataClient = dataClient_;
    // The session reaches the loop only through this, so its work is posted rather than run on a
    // caller's thread.
    ss.post = [this](std::function<void()> task) { loop_.PostTask(std::move(task)); };
    TLoginSession::Events ev;
    ev.callParty = [this](std::int32_t id, const std::string& name, const std::string& number) {
        OnCallParty(id, name, number);
    };
    ev.callContact = [this](std::int32_t id, const std::string& name, const std::string& number) {
        OnContactCall(id, name, number);
    };
    ev.recordDeleted = [this](const std::string& number) { CallView().RemoveCalledNumber(number); };
    ev.historyCleared = [this] { CallView().ClearCalledNumbers(); };
    ev.ask = [this](const std::string& question) {
        // Defaults to the second button, so pressing Enter does not confirm by accident.
        return Dialogs().Confirm(question, kMbIconQuestion | kMbDefButton2);
    };
    session_ = std::make_unique<TLoginSession>(std::move(ss), std::move(ev));

    if (messaging_) {
        // BaseInfoStyle zero passes 1, a nonzero style passes 0.
        messaging_->SetDenyAddFriendReq(options_->Account.BaseInfoStyle ? 0 : 1);
        messaging_->SetOwnName(options_->Account.MyAlias);
        MessagingLogin login;
        login.connection = &options_->UserData()->Connection();
        // With no data client the key is left empty.
        login.passwordKey = dataClient_ ? dataClient_->Key() : std::string();
        login.userFolder = UserFolder(own);
        login.webSite = WebSite();
        messaging_->SetConnection(login);
        Log(jx::LOG_DEBUG, "Start Parlovine Success.");
    }
    // Needs session_ to exist already, because its answer is wrapped by the session.
    SyncFriendsInBackground();

    // Last, once the session is complete; the callback can come from the decoder's thread, which
    // OnVoicemailNotify allows for.
    session_->StartVoicemail(
        phone_->LineController().DecoderManager(),
        [this](std::int32_t number, std::int32_t newCount, std::int32_t oldCount) {
            OnVoicemailNotify(number, newCount, oldCount);
        });
}

// The friend tables of User.dat are brought up to date after the login, on the
// worker; the library's tree is read again once they are.
void TCenterController::SyncFriendsInBackground() {
    auto* data = options_->UserData();
    // Returns quietly when there is no user data or data calls, or when TakeFriendSyncDue says no
    // sync is due.
    if (!data || !DataCalls() || !data->TakeFriendSyncDue()) return;
    // The session's Counted wrapper ties the answer to this login, and FreeSession stops it from
    // being handled later.
    DataCalls()->SyncFriendData(*data, session_->Counted([this](int result) {
        if (result != 0) {
            Log(jx::LOG_WARN, "SyncFriendData failed, code " + std::to_string(result));
            return;
        }
        // A failed sync returns above, so the library reloads only good data, and only when
        // messaging is ready.
        if (messaging_ && messaging_->Ready()) messaging_->RefreshFriendAll();
    }));
}

// Logout and shutdown: no answer asked for so far is handled, the worker is
// joined, and every part of the login goes with the session.
void TCenterController::FreeSession() {
    if (!session_) return;
    // Data calls and voicemail are ended before the session is destroyed, so none of their
    // callbacks reach a session that is gone.
    session_->EndDataCalls();
    session_->EndVoicemail();
    // Zero leaves the lookup with no owner until the next CreateSession.
    if (lookup_) lookup_->SetOwnerNumber(0);
    if (messaging_) {
        messaging_->SetNotReady();
        Log(jx::LOG_DEBUG, "Stop Parlovine Success.");
    }
    session_.reset();
}

// ---- phone events -------------------------------------------------------------

void TCenterController::BindPhoneEvents() {
    // Assumes phone_ is set. Every handler captures this, so the controller answers each of these
    // phone events.
    auto& p = *phone_;
    p.OnBeforeLogin = [this](TPhoneController&) { OnBeforeLogin(); };
    p.OnBeforeLogout = [this](TPhoneController&, bool& allow, bool force) {
        OnBeforeLogout(allow, force);
    };
    p.OnLoginSuccess = [this](TPhoneController&) { OnLoginSuccess(); };
    p.OnLoginFail = [this](TPhoneController&, std::int32_t r) { OnLoginFail(r); };
    p.OnLogout = [this](TPhoneController&, std::int32_t r) { OnLogoutEvent(r); };
    p.OnOffHook = [this](TPhoneController&) { OnOffHook(); };
    p.OnIdle = [this](TPhoneController&) { OnIdle(); };
    p.OnDialing = [this](TPhoneController&) { OnDialing(); };
    p.OnBeforeCallout = [this](TPhoneController&) { OnBeforeCallout(); };
    p.OnAfterCallOut = [this](TPhoneController&) { OnAfterCallOut(); };
    p.OnCalloutAbort = [this](TPhoneController&, std::int32_t r) { OnCalloutAbort(r); };
    p.OnWaitRemoteAnswer = [this](TPhoneController&) { OnWaitRemoteAnswer(); };
    p.OnWaitRemoteAnswerAbort = [this](TPhoneController&, std::int32_t r) {
        OnWaitRemoteAnswerAbort(r);
    };
    p.OnCallNotify = [this](TPhoneController&) { OnCallNotify(); };
    p.OnIncoming = [this](TPhoneController&) { OnIncoming(); };
    p.OnIncomingAbort = [this](TPhoneController&, std::int32_t r) { OnIncomingAbort(r); };
    p.OnTalkStart = [this](TPhoneController&) { OnTalkStart(); };
    p.OnTalkEnd = [this](TPhoneController&, std::int32_t r) { OnTalkEnd(r); };
}

void TCenterController::OnBeforeLogin() {
    LoginPageState s;
    // An automatic attempt after a lost link keeps saying what goes on.
    s.page = reconnecting_ && !userLogin_ ? LoginPage::Reconnecting : LoginPage::LoggingIn;
    View().SetLoginPage(s);
}

void TCenterController::OnBeforeLogout(bool& allow, bool force) {
    // Without messaging, allow keeps whatever the caller passed in.
    if (messaging_) allow = messaging_->BeforeLogout(force);
    // The LoggingOut page appears only when the logout goes ahead.
    if (allow) {
        LoginPageState s;
        s.page = LoginPage::LoggingOut;
        View().SetLoginPage(s);
    }
}

void TCenterController::OnLoginSuccess() {
    // Both flags are cleared first, so a later lost link starts a fresh reconnect cycle.
    reconnecting_ = userLogin_ = false;
    typedLogin_.reset();
    // Must come before anything that reads session_, such as History just below.
    CreateSession();
    hub_->LoggedIn();
    HideNotice();
    std::vector<std::string> numbers;
    // Fills the dialled-number drop-down from the history of this account.
    session_->History().GetNumbers(numbers);
    CallView().SetCalledNumbers(numbers);

    calls_.dialPad = true;
    CallView().SetCallControls(calls_);
    SetLoggedInControls(true);
    View().ShowContactsTab();

    std::vector<std::string> bound;
    options_->Account.GetBindNumbers(bound);
    // With no bound number the placeholder text 2137 stands in, the same one a logout shows.
    if (bound.empty()) bound.push_back(LangText(2137));
    View().SetPrimaryNumbers(bound);

    ShowNumbers();
    SetAudioDevices(options_->GetRecordDevice(), options_->GetPlaybackDevice());

    if (messaging_) {
        TLoginInfo info{};
        info.Number = options_->Account.Number;
        const auto& alias = options_->Account.Alias;
        // One unit is kept free; info is zero-initialised, so the copied alias stays terminated
        // even when it is cut to capacity minus one.
        const std::size_t n = std::min(alias.size(), std::size(info.Alias) - 1);
        std::memcpy(info.Alias, alias.data(), n * sizeof(char16_t));
        messaging_->PutDoEvent(1, &info, sizeof info);
    }

    LoginPageState s;
    s.page = LoginPage::LoggedIn;
    View().SetLoginPage(s);
    CallView().ExpandPanel();
    if (ClockShown()) ShowClockText();
    if (soundNoticeDue_) {
        // Seen now that the phone page shows; a voicemail notice waits for it.
        soundNoticeDue_ = false;
        notices_->ShowHeld(GetLangStr(1087), kNoticeProgress);
        SoundNoticeTold(settings_.options.registry);
    }
    UpdateClock();
    TellOfUnopenedUserData();

    // After the login's page is there, as if the user acted then.
    for (auto& task : std::exchange(afterLogin_, {})) loop_.PostTask(std::move(task));
    if (settings_.oem.checkNewVersion) CheckNewVersion();
    // Only the first successful login of the run announces the app, whether through the settings
    // hook or the broadcast.
    if (!announced_) {
        announced_ = true;
        if (settings_.announce) {
            settings_.announce();
        } else {
            TNuvX client;  // broadcasts the control interface's discover message
        }
    }
}

void TCenterController::OnLoginFail(std::int32_t reason) {
    const bool retrying = phone_ && phone_->ReloginPending();
    // An automatic retry that is still pending keeps the reconnecting page and shows no message.
    if (reconnecting_ && retrying && !userLogin_) {
        ShowReconnecting();
        return;
    }
    reconnecting_ = userLogin_ = false;
    // Fills the page from the stored account first; a login typed by hand then overrides only the
    // alias and the save box.
    ShowLoginPage();
    if (typedLogin_) {
        // The number the user typed stays, never the remembered account; the
        // password is typed again.
        LoginPageState s;
        s.page = LoginPage::Welcome;
        s.alias = typedLogin_->alias;
        s.savePassword = typedLogin_->savePassword;
        View().SetLoginPage(s);
        typedLogin_.reset();
    }
    // A text of 0 means no message. Text 1025 is generic and carries the reason, so reason 99
    // shows 1025's format with "99" in it.
    const int text = LoginFailText(reason, phone_ && phone_->ReloginPending());
    if (text == 0) return;
    Dialogs().ShowAppMessage(
        text == 1025 ? LangFormat(1025, {std::to_string(reason)}) : LangText(text), kMbIconError);
}

void TCenterController::OnLogoutEvent(std::int32_t reason) {
    // Open session windows are closed before the session they belong to is freed below.
    if (windows_.sessions) windows_.sessions->CloseAll();
    toneRouter_->Stop();
    CallView().SetClockText(std::string());
    UpdateClock();
    calls_.dialPad = false;
    CallView().SetCallControls(calls_);
    View().SetLocalNumber(LangText(2010));
    View().SetPrimaryNumber(LangText(2137));
    SetLoggedInControls(false);
    // Freed after the controls are reset, and before the hub is told the login is over.
    FreeSession();
    hub_->LoggedOut();
    userLogin_ = false;
    // A lost link is logged in again by itself: say so until it is back.
    reconnecting_ = reason == 12 && phone_ && phone_->ReloginPending();
    if (reconnecting_) {
        ShowReconnecting();
        return;
    }
    ShowLoginPage();
    // Logout texts follow the same rule: 0 means no message, and 1025 carries the reason code.
    const int text = LogoutText(reason);
    if (text == 0) return;
    // Logged out elsewhere is news; a failure waits for the user.
    Dialogs().ShowAppMessage(
        text == 1025 ? LangFormat(1025, {std::to_string(reason)}) : LangText(text),
        text == 1030 ? kMbIconInformation : kMbIconError);
}

void TCenterController::ShowNumbers() {
    if (!options_) return;
    const auto& a = options_->Account;
    View().SetLocalNumber(std::to_string(a.Number));
    const std::string primary = a.GetPrimaryNumber();
    // A primary number equal to the own number is not shown twice: number 1234 with primary "1234"
    // shows the placeholder text 2137 instead.
    View().SetPrimaryNumber(primary != std::to_string(a.Number) ? primary : LangText(2137));
    if (phone_) phone_->ApplyMediaSettings();
    // Only a default line of exactly "PSTN" selects it on the hub; any other value selects the
    // other line.
    hub_->SelectLine(options_->DefaultLine == "PSTN");
}

void TCenterController::OnOffHook() {
    PlayTone(TToneRouter::kDialTone);
    CallView().SetStatusText(LangText(1003));
    callPanel_->ShowHint();
}

void TCenterController::OnIdle() {
    PlayTone(TToneRouter::kNone);
    hub_->CallIdle();
    calls_.dialPad = true;
    calls_.callButton = true;    // a typed number can be called again
    calls_.redialButton = true;  // and the last party too
    CallView().SetCallControls(calls_);
    CallView().SetStatusText(LangText(1002));
    callPanel_->ShowHint();
    CallView().ShowCallPicture(false);
    // Only progress and call-info notices belong to the call; missed-call and voicemail notices
    // stay on screen.
    if (notices_->Shown() &&
        (notices_->Kind() == kNoticeProgress || notices_->Kind() == kNoticeCallInfo))
        HideNotice();
    UpdateClock();
    // Event 6 is the same one sent when a callout is aborted.
    if (messaging_) messaging_->PutDoEvent(6, nullptr, 0);
    View().OnCallIdle();
}

void TCenterController::OnDialing() {
    PlayTone(TToneRouter::kNone);
    hub_->Dialing();
    calls_.dialPad = true;
    calls_.callButton = true;
    calls_.redialButton = false;
    CallView().SetCallControls(calls_);
    CallView().SetStatusText(LangText(1004));
}

// The three ways a call is described: a service number by its name, a known
// party by name and number, anything else by the number.
void TCenterController::ShowCallNotice(int serviceText, int knownText, int typedText,
                                       bool afterCallout) {
    // A service number is named by its service text whatever its source; a typed number gets the
    // masked number alone.
    const bool service = IsServiceNumber(party_.number);
    std::vector<std::string> args;
    int id = typedText;
    if (service) {
        id = serviceText;
        args = {party_.name};
    } else if (party_.source != kPartyTyped) {
        id = knownText;
        args = {party_.name, MaskedNumber(party_.number)};
    } else {
        args = {MaskedNumber(party_.number)};
    }
    std::string format = LangText(id);
    if (afterCallout) {
        format += "\n";
        char value[32];
        // Account value is held in hundredths: 1234 formats as "   12.34", and the spaces are
        // trimmed to "12.34", which is appended after a line break.
        std::snprintf(value, sizeof value, "%8.2f", options_->Account.AccountValue / 100.0);
        std::string v = value;
        v.erase(0, v.find_first_not_of(' '));
        args.push_back(v);
    }
    ShowNotice(FormatText(format, args), kNoticeCallInfo);
}

void TCenterController::OnBeforeCallout() {
    Log(jx::LOG_DEBUG, "OnPhoneBeforeCallout ...");
    PlayTone(TToneRouter::kNone);
    // The list never keeps a voicemail password.
    const std::string listed = DialledListNumber(party_.number);
    CallView().RemoveCalledNumber(listed);
    CallView().MoveCalledToTop(listed);
    CallView().CloseCalledDropDown();
    calls_.dialPad = true;
    calls_.callButton = false;
    calls_.redialButton = false;
    CallView().SetCallControls(calls_);
    CallView().SetStatusText(LangText(1005));
    // Only a number the user typed is looked up; a party picked from a list already has its name.
    if (party_.source == kPartyTyped && lookup_) {
        Log(jx::LOG_DEBUG, "before Lookup ...");
        // The lookup works on a copy, so a failed or throwing lookup leaves party_ as it was.
        TPartyInfo found = party_;
        try {
            if (lookup_->Lookup(0, party_.number, found)) party_ = found;
        } catch (const std::exception& e) {
            Log(jx::LOG_ERROR, std::string("Lookup failed: ") + e.what());
        }
        Log(jx::LOG_DEBUG, "After Lookup ...");
    }
    ShowCallNotice(1052, 1051, 1052, false);
    // Service numbers are not reported to the hub as an outgoing call.
    if (!IsServiceNumber(party_.number)) hub_->CallingOut(party_.number);
    Log(jx::LOG_DEBUG, "OnPhoneBeforeCallout succ.");
}

void TCenterController::OnAfterCallOut() {
    Log(jx::LOG_DEBUG, "OnPhoneAfterCallOut ...");
    ShowCallNotice(1052, 1051, 1052, true);
    if (messaging_) messaging_->PutDoEvent(9, nullptr, 0);
    Log(jx::LOG_DEBUG, "OnPhoneAfterCallOut succ.");
}

void TCenterController::OnWaitRemoteAnswer() {
    Log(jx::LOG_DEBUG, "OnPhoneWaitRemoteAnswer ...");
    calls_.dialPad = true;
    calls_.callButton = false;
    calls_.redialButton = false;
    CallView().SetCallControls(calls_);
    CallView().SetStatusText(LangText(1009));
    ShowCallNotice(1056, 1055, 1056, true);
    hub_->RemoteRinging();
    Log(jx::LOG_DEBUG, "OnPhoneWaitRemoteAnswer succ.");
}

void TCenterController::ShowCallEnd(const ToneAndText& r) {
    // A negative tone plays nothing, and a text of 0 shows no notice.
    if (r.tone >= 0) PlayTone(r.tone);
    if (r.text != 0) {
        CallView().SetStatusText(LangText(1010));
        ShowNotice(LangText(r.text), kNoticeProgress);
    }
}

void TCenterController::OnCalloutAbort(std::int32_t reason) {
    // An aborted callout is still recorded, as an outgoing call.
    AddHistory(kCallOutgoing);
    ShowCallEnd(CalloutAbortReaction(reason));
    if (messaging_) messaging_->PutDoEvent(6, nullptr, 0);
}

void TCenterController::OnWaitRemoteAnswerAbort(std::int32_t reason) {
    AddHistory(kCallOutgoing);
    ShowCallEnd(WaitRemoteAnswerAbortReaction(reason));
}

void TCenterController::OnCallNotify() {
    const auto& item = phone_->CallItem();
    // Reset for every call. The name starts as the remote number, so a failed lookup still has
    // something to show.
    party_ = TPartyInfo{};
    party_.id = item.PartyId;
    party_.name = item.RemoteNumber;
    party_.number = item.RemoteNumber;
    if (lookup_) {
        TPartyInfo found = party_;
        try {
            if (lookup_->Lookup(item.PartyId, item.RemoteNumber, found)) party_ = found;
        } catch (const std::exception& e) {
            Log(jx::LOG_ERROR, std::string("Lookup failed: ") + e.what());
        }
    }
    CallView().ExpandPanel();
    CallView().ShowCallPicture(true);
}

void TCenterController::OnIncoming() {
    PlayTone(TToneRouter::kRing);
    hub_->Incoming(party_.name, party_.number);
    calls_.dialPad = true;
    calls_.redialButton = false;
    CallView().SetCallControls(calls_);
    CallView().SetStatusText(LangText(1006));
    View().ShowWindow();
    if (party_.source != kPartyTyped)
        ShowNotice(LangFormat(1053, {party_.name, party_.number}), kNoticeCallInfo);
    else
        ShowNotice(LangFormat(1054, {party_.number}), kNoticeCallInfo);
    View().OnCallRinging();
}

void TCenterController::OnIncomingAbort(std::int32_t reason) {
    hub_->IncomingAborted();
    // Recorded first, so the missed count shown below already includes this call.
    AddHistory(kCallMissed);
    // Only reasons 7, 10 and 20 report the missed count; other reasons leave the notice as it is.
    if ((reason == 7 || reason == 10 || reason == 20) && session_)
        ShowNotice(LangFormat(1059, {std::to_string(session_->History().MissedCount())}),
                   kNoticeMissed);
    CallView().ShowCallPicture(false);
}

void TCenterController::OnTalkStart() {
    Log(jx::LOG_DEBUG, "OnPhoneTalkStart ...");
    PlayTone(TToneRouter::kNone);
    hub_->Talking();
    calls_.dialPad = true;
    calls_.callButton = false;
    calls_.redialButton = false;
    CallView().SetCallControls(calls_);
    const int model = phone_->CallItem().Status;
    // Status 1 or 2 adds text 1019 in brackets, 3 adds 1020, and 4 adds "(Proxy)"; any other
    // status leaves the status text unchanged.
    if (model == 1 || model == 2)
        CallView().SetStatusText(LangText(1008) + "(" + LangText(1019) + ")");
    else if (model == 3)
        CallView().SetStatusText(LangText(1008) + "(" + LangText(1020) + ")");
    else if (model == 4)
        CallView().SetStatusText(LangText(1008) + "(Proxy)");
    CallView().ShowCallPicture(false);
    if (IsServiceNumber(party_.number))
        ShowNotice(LangFormat(1058, {party_.name}), kNoticeCallInfo);
    else if (party_.source != kPartyTyped)
        ShowNotice(LangFormat(1057, {party_.name, party_.number}), kNoticeCallInfo);
    else
        ShowNotice(LangFormat(1058, {party_.number}), kNoticeCallInfo);
    StartCallPresence();
    if (ClockShown()) ShowClockText();  // the talk time from its first second
    Log(jx::LOG_DEBUG, "OnPhoneTalkStart succ.");
}

void TCenterController::OnTalkEnd(std::int32_t reason) {
    hub_->TalkEnded();
    const auto& item = phone_->CallItem();
    // Decided and copied before AddHistory and the notices, from the party as it was for this
    // call.
    const bool askContact = party_.source == kPartyTyped && options_->NotifyNewConntact &&
                            !IsServiceNumber(party_.number) && session_;
    const std::string askNumber = party_.number;
    AddHistory(item.Incoming ? kCallAnswered : kCallOutgoing);
    // Reason 13 ends the call without tone 3.
    if (reason != 13) PlayTone(3);
    // Talk seconds come from the call's start and stop times, both kept in days.
    const auto secs = TimeDiff(0, FromDays(item.TalkStart), FromDays(item.TalkStop));
    CallView().SetStatusText(LangText(1010));
    ShowNotice(LangFormat(1085, {FormatDuration(secs)}), kNoticeProgress);
    EndCallPresence();
    // The question is modal: everything of this call is done before it, and
    // the login it belongs to must still be there after it.
    if (askContact && session_) session_->Contacts().AskAddContact(askNumber);
}

void TCenterController::AddHistory(std::uint8_t callType) {
    // Needs both a login session and a phone; otherwise the call is not recorded.
    if (!session_ || !phone_) return;
    const auto& item = phone_->CallItem();
    // Service numbers never enter the history.
    if (IsServiceNumber(item.RemoteNumber)) return;
    session_->History().AddCall(item.CallerNumber, party_.name, item.RemoteNumber, item.PartyId,
                                callType, FromDays(item.CallTime), FromDays(item.TalkStart),
                                FromDays(item.TalkStop));
}

// ---- presence, offline requests, voicemail, versions -----------------------------

void TCenterController::StartCallPresence() {
    // Appearing offline is left alone, so a call never reveals the user.
    if (!messaging_ || messaging_->OwnState() == parlovine::kStateAppearOffline) return;
    // Saved so EndCallPresence can go back to it.
    keptPresence_ = messaging_->OwnState();
    presenceChanged_ = true;
    messaging_->ChangeState(parlovine::kStateOnThePhone, 1);
}

void TCenterController::EndCallPresence() {
    if (!messaging_ || !presenceChanged_) return;
    // Restored only when the state still differs, and only after a change made by
    // StartCallPresence.
    if (messaging_->OwnState() != keptPresence_) messaging_->ChangeState(keptPresence_, 1);
    presenceChanged_ = false;
}

void TCenterController::OnParlovineStateChanged(std::uint8_t state) {
    View().SetUserState(state);
    // Coming online replays the friend requests that arrived while offline.
    if (state == parlovine::kStateOnline) ReplayOfflineFriendRequests();
}

void TCenterController::ReplayOfflineFriendRequests() {
    if (!DataCalls() || !options_ || !options_->Account.LoggedIn) return;
    // Safe to dereference session_ here: the account is logged in, and TakeOfflineRequests returns
    // false once the replay is no longer due.
    if (!session_->TakeOfflineRequests()) return;
    // An answer for an earlier login never arrives: the logout dropped it.
    DataCalls()->GetOfflineMessages(session_->Counted([this](std::int32_t code,
                                                             const dsproto::Table& rows) {
        if (!messaging_) return;
        if (code != 0) {
            Log(jx::LOG_WARN, "GetOfflineMessages failed, code " + std::to_string(code));
            return;
        }
        for (std::size_t i = 0; i < rows.rows.size(); ++i) {
            // Only rows with ChatStyle 2 are replayed; every other kind of offline message is
            // skipped.
            if (rows.cell(i, "ChatStyle").asInt() != 2) continue;
            struct Request {
                std::int32_t from;
                char16_t alias[64];
            } __attribute__((packed)) rec{};
            // Packed so the record is exactly the 4-byte number followed by 64 UTF-16 units.
            static_assert(sizeof(Request) == 132);
            rec.from = static_cast<std::int32_t>(rows.cell(i, "ChatFrom").asInt());
            const auto& aliasCell = rows.cell(i, "FromAlias");
            // A missing or empty alias names the sender by number.
            const std::string aliasText = aliasCell.isNull() ? std::string() : aliasCell.asText();
            const std::u16string alias =
                Utf8ToUtf16(aliasText.empty() ? std::to_string(rec.from) : aliasText);
            std::memcpy(rec.alias, alias.data(),
                        std::min<std::size_t>(alias.size(), 63) * sizeof(char16_t));
            messaging_->PutDoEvent(58, &rec, sizeof rec);
        }
    }));
}

void TCenterController::OnVoicemailNotify(std::int32_t number, std::int32_t newCount,
                                          std::int32_t oldCount) {
    // The decoder's thread: only log and post.
    Log(jx::LOG_DEBUG, "OnVoicemailNotify, NUV=" + std::to_string(number) + ", NewCount=" +
                           std::to_string(newCount) + ", OldCount=" + std::to_string(oldCount));
    // Only a positive new count posts; the count travels as the message's WParam.
    if (newCount > 0)
        platform::PostMessage(mainTarget_, APP_MSG_VOICEMAIL_COUNT,
                              static_cast<platform::WParam>(newCount), 0);
}

void TCenterController::ShowVoicemailCount(std::int32_t count) {
    // Waits behind a held notice, such as the sound notice shown after login.
    notices_->ShowAfterHeld(LangFormat(2130, {std::to_string(count)}), kNoticeVoicemail);
    UpdateClock();
}

namespace {

// a.b.c.d, missing or unreadable parts 0; true when a is newer than b.
bool VersionNewer(const std::string& a, const std::string& b) {
    auto parts = [](const std::string& v) {
        std::array<long, 4> p{};
        std::size_t i = 0, start = 0;
        // At most four parts are read: "1.2.3.4.5" ignores the 5.
        while (i < 4 && start <= v.size()) {
            const std::size_t dot = v.find('.', start);
            const std::string part =
                v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            char* end = nullptr;
            const long n = std::strtol(part.c_str(), &end, 10);
            // A part with trailing characters or no digits counts as 0, so "2a" reads as 0 and ""
            // reads as 0.
            p[i++] = (end && *end == '\0' && !part.empty()) ? n : 0;
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        return p;
    };
    const auto pa = parts(a), pb = parts(b);
    // Compared part by part: "1.2.10" against "1.2.9" reads 10 against 9 and returns true, while
    // equal versions return false.
    for (int i = 0; i < 4; ++i)
        if (pa[i] != pb[i]) return pa[i] > pb[i];
    return false;
}

}  // namespace

void TCenterController::CheckNewVersion() {
    if (!DataCalls()) return;
    // Called only after CreateSession, so session_ exists; its Counted wrapper drops an answer
    // that arrives after logout.
    DataCalls()->CheckNewVersion(session_->Counted(
        [this](std::int32_t code, const std::string& version, std::string address) {
            // A failed check is silent; only a newer version is offered.
            if (code != 0) return;
            if (!VersionNewer(version, GetVersionString())) return;
            // A non-empty OEM address replaces the one the server sent.
            if (!settings_.oem.newVersionURL.empty()) address = settings_.oem.newVersionURL;
            // A download the user did not choose is worse than one put off: No is the default.
            if (Dialogs().Confirm(LangFormat(1034, {version, address}),
                                  kMbIconQuestion | kMbDefButton2))
                OpenUrl(address, false);
        }));
}

}  // namespace ombrix
