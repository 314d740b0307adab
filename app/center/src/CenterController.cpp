// Start, wiring and shutdown of the controller.
#include "center/CenterController.h"

#include "CallPanelController.h"
#include "DeviceHub.h"
#include "LineEventGate.h"
#include "LoginSession.h"
#include "Notices.h"
#include "ToneRouter.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "DeviceWiring.h"
#include "SoundCheck.h"
#include "callfacade/NuvPackageDecoderClasses.h"
#include "center/TextFormat.h"
#include "cordless/WirelessPhone.h"
#include "dataserver/DataClient.h"
#include "foundation/AsciiText.h"
#include "gateway/DoubleLineGW.h"
#include "helpers/AppHelpers.h"
#include "history/CallHistroy.h"
#include "history/SqlPartyDirectory.h"
#include "lang/LangStrings.h"
#include "mixer/AudioMixer.h"
#include "mixer/PhoneMixer.h"
#include "pelkomora/pelkomora.h"
#include "phone/PhoneController.h"
#include "platform/hid/hid.h"
#include "platform/paths.h"
#include "platform/sound/Sound.h"
#include "textfiles/TextFiles.h"
#include "tones/ToneSvr.h"
#include "usbglue/KeypadMapper.h"
#include "yealink/Yealink.h"

namespace ombrix {

namespace {

// Builds, starts and tears down the center controller, which owns the options, phone controller,
// device hub, tone router, notices, call panel and messaging host. The constructor makes the main
// message target and the device hub with callbacks into this object; Bind must attach the windows
// before Start, which loads options, creates the tone server and phone controller, checks sound,
// wires messaging and then logs in or shows the login page. MainTargetProc lets the hub handle
// messages first and serves the clock timer, voicemail counts and failed page opens. One
// one-second timer, switched by UpdateClock, drives the clock, the notice countdown and the
// handset. Shutdown runs each step guarded and releases the session before the options and their
// database.
constexpr std::uintptr_t kClockTimer = 1;
// The language file shipped with the program, used when the chosen one is missing.
constexpr const char* kFallbackLanguage = "English.lang";

// An empty folder falls back to the program folder, and a trailing '/' is added once, so
// "/opt/app" becomes "/opt/app/"; a folder that is still empty stays empty.
std::string WithSlash(std::string folder) {
    if (folder.empty()) folder = platform::ProgramFolder();
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

}  // namespace

// The phone logic and the rest of the program as the call panel sees them.
class TCenterController::TCallPanelHost final : public ICallPanelHost {
public:
    // Holds a reference to the controller, so the host must not outlive it; the controller owns it
    // in callPanelHost_.
    explicit TCallPanelHost(TCenterController& c) : c_(c) {}

    PhoneState State() const override { return c_.State(); }
    // Without a phone controller a key press reports false.
    bool PhoneKey(char key) override { return c_.phone_ && c_.phone_->KeyPress(key); }
    bool Dial(const TPartyInfo& party) override { return c_.Dial(party); }
    void Answer(bool accept) override {
        if (c_.phone_) c_.phone_->AnswerCall(accept);
    }
    void Reset() override {
        if (c_.phone_) c_.phone_->Reset();
    }
    void PlayTone(int tone) override { c_.PlayTone(tone); }
    void KeyTone(char key) override { c_.KeyTone(key); }
    void HideNotice() override { c_.HideNotice(); }
    void ShowHistory() override { c_.View().ShowHistoryTab(); }
    // Returns the party Dial stored last.
    TPartyInfo LastParty() override { return c_.party_; }
    std::optional<std::string> VoicemailNumber() override {
        if (!c_.options_) return std::nullopt;
        const auto& a = c_.options_->Account;
        // No number until options exist; otherwise access text 2120, followed by the saved
        // voicemail password only when VMAutoLogin is set.
        return GetLangStr(2120) + (a.VMAutoLogin ? a.VMPasswd : std::string());
    }
    // Time comes from the loop's clock, so a loop given in the settings also supplies the time.
    TClearKey::Clock::time_point Now() override { return c_.loop_.GetClock()->Now(); }
    void DebugLog(const std::string& text) override { c_.Log(jx::LOG_DEBUG, text); }

private:
    TCenterController& c_;
};

// The base class gets a sink that forwards to LogSink, and loop_ is the settings' loop when one is
// given, else the platform main loop.
TCenterController::TCenterController(Settings settings)
    : jx::TJxObject([this](std::uint8_t level, const std::string& text) { LogSink(level, text); }),
      settings_(std::move(settings)),
      loop_(settings_.loop ? *settings_.loop : platform::MainLoop()),
      logFile_(settings_.logFile),
      lineGate_(std::make_unique<TLineEventGate>()),
      notices_(std::make_unique<TNoticePanel>()),
      toneRouter_(std::make_unique<TToneRouter>(WithSlash(settings_.programFolder))) {
    // Normalised here so the hub and the later code see the trailing slash; the tone router
    // already got the same value through WithSlash.
    settings_.programFolder = WithSlash(settings_.programFolder);
    // logRunning_ gates LogSink, so while it is false log lines are dropped.
    logRunning_ = logFile_.Start();
    Log(jx::LOG_DEBUG, "Create ...");
    // The main window's part: phone keys, arrivals, device events, the clock.
    mainTarget_ = platform::CreateMessageTarget(
        [this](const platform::Message& m) { return MainTargetProc(m); }, &loop_);

    // dialClick, digit, clearNumber and handsetNumber use callPanel_, which is made only after the
    // hub at the end of the constructor.
    DeviceEvents e;
    e.state = [this] { return State(); };
    e.key = [this](std::int32_t key) { DeviceKey(key); };
    e.plugged = [this](bool plugged, int waveIn, int waveOut) {
        DevicePlugged(plugged, waveIn, waveOut);
    };
    e.dialClick = [this] { callPanel_->ReportDialClick(); };
    e.digit = [this](char key) { callPanel_->KeyDigit(key); };
    e.answer = [this] {
        if (phone_) phone_->AnswerCall(true);
    };
    e.clearNumber = [this] { callPanel_->ClearNumber(); };
    // A non-empty handset number first presses ' ' on the phone; then the text, empty or not, is
    // set as the call panel's number.
    e.handsetNumber = [this](const std::string& text) {
        if (!text.empty() && phone_) phone_->KeyPress(' ');
        callPanel_->SetNumber(text);
    };
    e.mixerChanged = [this] { MixerChanged(); };
    TDeviceHub::Settings ds;
    ds.loop = &loop_;
    ds.target = mainTarget_;
    ds.programFolder = settings_.programFolder;
    ds.pelkomora = settings_.pelkomora;
    ds.gatewayLibrary = settings_.gatewayLibrary;
    ds.yealinkLibrary = settings_.yealinkLibrary;
    ds.cordlessLibrary = settings_.cordlessLibrary;
    ds.makeMixer = settings_.makeMixer;
    ds.log = [this](std::uint8_t l, const std::string& t) { LogSink(l, t); };
    ds.logFmt = [this](std::uint8_t l, const std::string& t) { LogFmt(l, t); };
    // These options-based callbacks answer false or 0 until Start has loaded the options.
    ds.keypadMapped = [this] { return options_ && options_->KeypadMapped; };
    ds.accountNumber = [this] { return options_ ? options_->Account.Number : 0; };
    ds.handsetTickChanged = [this] { UpdateClock(); };
    hub_ = std::make_unique<TDeviceHub>(std::move(ds), std::move(e));

    // The host is made first because the call panel is built on it and on the notice panel.
    callPanelHost_ = std::make_unique<TCallPanelHost>(*this);
    callPanel_ = std::make_unique<TCallPanel>(*callPanelHost_, *notices_);
}

ICallCommands& TCenterController::CallPanel() {
    return *callPanel_;
}

// Showing or hiding a notice can change whether the timer is needed, because an armed auto-hide
// counts in UpdateClock.
void TCenterController::ShowNotice(const std::string& text, std::uint8_t kind) {
    notices_->Show(text, kind);
    UpdateClock();
}

void TCenterController::HideNotice() {
    notices_->Hide();
    UpdateClock();
}

// The session-backed accessors give null, or 0 pending questions, while no login session exists.
TCallHistroyCtrl* TCenterController::History() {
    return session_ ? &session_->History() : nullptr;
}

TVoicemailMgmt* TCenterController::Voicemail() {
    return session_ ? session_->Voicemail() : nullptr;
}

TContactMgmt* TCenterController::Contacts() {
    return session_ ? &session_->Contacts() : nullptr;
}

dataserver::TDataServerCalls* TCenterController::DataCalls() {
    return session_ ? session_->DataCalls() : nullptr;
}

std::size_t TCenterController::DataQuestionsPending() const {
    return session_ ? session_->DataQuestionsPending() : 0;
}

TCenterController::~TCenterController() {
    // Shutdown runs first while the hub still exists; the hub then goes before the message target
    // it was given, and the log stops last so the shutdown steps are still written.
    Shutdown();
    hub_.reset();
    platform::DestroyMessageTarget(mainTarget_);
    logRunning_ = false;
    logFile_.Stop();
}

void TCenterController::LogSink(std::uint8_t level, const std::string& text) {
    // Writes only while the log runs and only lines whose level is not above logLevel_.
    if (logRunning_ && level <= logLevel_) logFile_.Log(text);
}

PhoneState TCenterController::State() const {
    // Without a phone controller, before Start or after Shutdown, the state is psOffline.
    return phone_ ? phone_->State() : psOffline;
}

bool TCenterController::InStates(std::initializer_list<PhoneState> states) const {
    const PhoneState s = State();
    for (PhoneState t : states)
        if (s == t) return true;
    return false;
}

platform::LResult TCenterController::MainTargetProc(const platform::Message& msg) {
    // Phone keys, arrivals and the drivers' messages go to the devices.
    if (hub_ && hub_->HandleMessage(msg)) return 0;
    switch (msg.id) {
        case platform::kMsgTimer:
            // Only the clock timer id is served here.
            if (msg.wParam == kClockTimer) ClockTick();
            break;
        case APP_MSG_VOICEMAIL_COUNT:
            ShowVoicemailCount(static_cast<std::int32_t>(msg.wParam));
            break;
        case APP_MSG_PAGE_NOT_OPENED:
            // The payload is the address without its password key, as posted by OpenUrl's failure
            // callback.
            PageNotOpened(std::string(msg.payload.begin(), msg.payload.end()));
            break;
        default:
            break;
    }
    return 0;
}

void TCenterController::Bind(Windows windows) {
    // Bind works once and needs all three windows; a second call throws logic_error, a missing
    // window throws invalid_argument, and in both cases windows_ stays unchanged.
    if (windows_.view) throw std::logic_error("the controller's windows are bound already");
    if (!windows.view || !windows.callView || !windows.dialogs)
        throw std::invalid_argument("the controller needs a view, a call view and dialogs");
    windows_ = std::move(windows);
    notices_->Bind(*windows_.callView);
    callPanel_->Bind(*windows_.callView);
}

bool TCenterController::Start() {
    // A second Start returns true at once; Start before Bind throws.
    if (started_) return true;
    if (!windows_.view) throw std::logic_error("the controller's windows are not bound");
    auto log = [this](std::uint8_t level, const std::string& text) { Log(level, text); };
    auto logFmt = [this](std::uint8_t level, const std::string& text) { LogFmt(level, text); };

    // Options, with the user database and the data-server client it owns.
    if (!options_) {
        dataserver::TdmDataClient::Settings ds;
        ds.host = settings_.dataServerHost;
        ds.timeout = settings_.dataServerTimeout;
        ds.log = log;
        ds.text = [](int id) { return GetLangStr(id); };
        ds.appCaption = [] { return AppCaption(); };
        ds.messageBox = [this](const std::string& title, const std::string& text,
                               dataserver::TdmDataClient::BoxKind kind) {
            Dialogs().ShowTitledMessage(title, text,
                                        kind == dataserver::TdmDataClient::BoxKind::Error
                                            ? kMbIconError
                                            : kMbIconInformation);
        };
        auto client = std::make_unique<dataserver::TdmDataClient>(ds);
        // A plain pointer to the client, whose ownership moves into the user data inside the
        // options; Shutdown clears it when the options go.
        dataClient_ = client.get();
        auto userSettings = settings_.userData;
        // The login's friend synchronisation runs on the data-server worker.
        userSettings.backgroundFriendSync = true;
        // The caller's own log and text callbacks for the user data are kept; only missing ones
        // are filled in.
        if (!userSettings.log) userSettings.log = log;
        if (!userSettings.text) userSettings.text = [](int id) { return GetLangStr(id); };
        options_ = std::make_unique<TimOptions>(
            settings_.options,
            std::make_unique<appdb::TUserData>(std::move(userSettings), std::move(client)), log);
        options_->Load();
        // The window starts hidden when StartupHide differs from NewInstall: StartupHide true on a
        // new install gives false.
        startsHidden_ = options_->StartupHide != options_->NewInstall;
        Log(jx::LOG_DEBUG, "Load Ombrix Config Success.");
        TellOfDamagedSettings();
    }

    // The party directory uses the user database's connection, so Shutdown resets it and the
    // lookup built on it before the options.
    directory_ = std::make_unique<SqlPartyDirectory>(options_->UserData()->Connection());
    lookup_ = std::make_unique<TPartyLookup>(0, *directory_);

    // Without a resource module tones_ stays null, and every later use of tones_ checks for that.
    if (settings_.resources) {
        tones_ = std::make_unique<TimToneSvr>(settings_.resources);
        Log(jx::LOG_DEBUG, "Create ToneSvr Success.");
    } else {
        Log(jx::LOG_WARN, "No resource module: tones stay silent.");
    }
    // Said in the notice panel after the login (the login page hides it) until
    // the user has seen it once for this finding; the log has it at every start
    // and the audio wizard whenever it is opened.
    soundUnusable_ = settings_.noSoundDevice ? settings_.noSoundDevice()
                                             : NoSoundDeviceWorks(*platform::sound::soundSystem());
    if (soundUnusable_) Log(jx::LOG_WARN, "No sound device works: calls and tones stay silent.");
    soundNoticeDue_ = SoundNoticeDue(settings_.options.registry, soundUnusable_);

    // The hub starts before the tone router gets its devices, which combine the hub's devices with
    // tones_, possibly null.
    hub_->Start();
    toneRouter_->SetDevices(hub_->ToneDevicesWith(tones_.get()));

    TPhoneController::Settings ps;
    ps.callClient = settings_.callClient;
    ps.options = options_.get();
    ps.dataClient = dataClient_;
    ps.dataServerHost = settings_.dataServerHost;
    ps.loop = &loop_;
    phone_ = std::make_unique<TPhoneController>(ps, log);
    BindPhoneEvents();
    // The line controller shows voicemail numbers through MaskedNumber.
    phone_->LineController().SetNumberMask(
        [this](const std::string& number) { return MaskedNumber(number); });
    Log(jx::LOG_DEBUG, "Create PhoneController Success.");

    ShowNumbers();
    ShowLoggedOut();
    RegisterComServer();

    // Messaging: the real host when the program has one, else the stand-in.
    if (windows_.messagingHost) messaging_ = windows_.messagingHost(logFmt);
    if (!messaging_) messaging_ = std::make_unique<NullMessagingHost>();
    BindMessagingEvents();
    messaging_->SetDenyAddFriendReq(0);
    messaging_->SetTreeColor(View().FriendPanelColor());
    Log(jx::LOG_DEBUG, "Create Parlovine Success.");
    // The gate opens only once the host's events are bound.
    lineGate_->Open(messaging_.get());
    phone_->LineController().SetForwardHandler(
        [this](std::int32_t id, const void* data, std::int32_t len, std::uint32_t receipt) {
            return ForwardLineEvent(id, data, len, receipt);
        });
    Log(jx::LOG_DEBUG, "Create Success.");
    started_ = true;

    // A saved password and a known account number start the login at once; otherwise the login
    // page is shown.
    if (options_->Account.SavePasswd && options_->Account.Number != 0)
        LoginWithSavedKey();
    else
        ShowLoginPage();
    return true;
}

void TCenterController::BindMessagingEvents() {
    MessagingHostEvents e;
    // A hangup from the messaging host acts like the call panel's hangup button, whatever id it
    // carries.
    e.OnHangup = [this](std::int32_t) { callPanel_->HangupClick(); };
    e.OnCallFriend = [this](std::int32_t id, const std::u16string& name,
                            const std::string& number) {
        // The friend's name arrives as UTF-16 and is converted before dialling.
        OnCallParty(id, Utf16ToUtf8(name), number);
    };
    e.OnShowUserInfo = [this](std::int32_t id) { OpenUserPage(id); };
    e.OnStateChanged = [this](std::uint8_t state) { OnParlovineStateChanged(state); };
    // The server's side of each change runs on the data-server worker; the
    // client applies the answer to the user database on the loop.
    e.OnFriendAdded = [this](std::int32_t id, std::int32_t group, std::uint8_t flag) {
        // The server's answer brings the friend's name: the library shows it at once.
        if (auto* calls = DataCalls())
            calls->AddFriend(id, group, flag != 0, session_->Counted([this, id](int result) {
                // The library is told of the friend's info only on result 0 and only while
                // messaging still exists.
                if (result == 0 && messaging_) messaging_->FriendInfoChanged(id);
            }));
    };
    e.OnGroupCreated = [this](std::int32_t& group, const std::u16string& caption) {
        // The id is chosen locally, so the library gets it at once.
        auto* calls = DataCalls();
        if (!calls) return;
        const std::int32_t id = calls->AddFriendGroup(
            Utf16ToUtf8(caption), session_->Counted([](std::int32_t, std::int32_t) {}));
        // group is in and out: it stays unchanged when there are no data calls or the returned id
        // is 0.
        if (id != 0) group = id;
    };
    e.OnFriendMoved = [this](std::int32_t id, std::int32_t group, const std::u16string&) {
        // The move is logged even when there are no data calls to send it.
        if (auto* calls = DataCalls()) calls->MoveFriend(id, group, session_->Counted([](int) {}));
        Log(jx::LOG_DEBUG, "OnParlovineRequestChangeFriendGroup, FriendID: " + std::to_string(id) +
                               ", NewGroupID: " + std::to_string(group));
    };
    e.OnFriendRemoved = [this](std::int32_t id) {
        if (auto* calls = DataCalls()) calls->RemoveFriend(id, session_->Counted([](int) {}));
    };
    e.OnGroupDeleted = [this](std::int32_t group) {
        if (auto* calls = DataCalls())
            calls->RemoveFriendGroup(group, session_->Counted([](int) {}));
    };
    e.OnGroupRenamed = [this](std::int32_t group, const std::u16string& caption) {
        if (auto* calls = DataCalls())
            calls->RenameFriendGroup(group, Utf16ToUtf8(caption), session_->Counted([](int) {}));
    };
    e.OnNewFriend = [this] { AddFriend(0); };
    messaging_->SetEvents(std::move(e));
}

// Each step of the shutdown runs even when an earlier one failed.
void TCenterController::Step(const char* what, const std::function<void()>& fn) {
    // Standard exceptions are logged with their message and any other thrown value without one;
    // nothing is rethrown.
    try {
        fn();
    } catch (const std::exception& e) {
        Log(jx::LOG_ERROR, std::string("Shutdown, ") + what + " failed: " + e.what());
    } catch (...) {
        Log(jx::LOG_ERROR, std::string("Shutdown, ") + what + " failed.");
    }
}

void TCenterController::Shutdown() {
    // Also after a start that failed half-way: every step checks what exists.
    if (shutDown_) return;
    // The flag is set first, so the destructor's call after an explicit Shutdown does nothing.
    shutDown_ = true;
    Step("messaging", [this] {
        // No line event reaches the host once the gate is closed.
        lineGate_->Close();
        messaging_.reset();
        Log(jx::LOG_DEBUG, "Free Parlovine Success.");
    });
    // USB phones stop after messaging, before the drivers are freed.
    Step("USB phones", [this] { hub_->StopUsbPhones(); });
    Step("drivers", [this] {
        // Before the drivers are freed the tone router is left with only the tone server and the
        // USB phones.
        toneRouter_->SetDevices({tones_.get(), hub_->UsbPhones(), nullptr, nullptr, nullptr});
        hub_->FreeDrivers();
    });
    Step("logout", [this] {
        if (!phone_) return;
        bool allow = true;
        // Cmd_Logout gets a local allow flag set to true; whatever it writes back is not used.
        phone_->Cmd_Logout(allow, true);
    });
    Step("tones", [this] {
        // The tone server is taken out of the router before tones_ is reset.
        toneRouter_->SetDevices({nullptr, hub_->UsbPhones(), nullptr, nullptr, nullptr});
        tones_.reset();
    });
    Step("login session", [this] { FreeSession(); });
    Step("phone controller", [this] { phone_.reset(); });
    Step("clock", [this] {
        // Killing the timer and clearing clockRunning_ keeps ClockTick from running later.
        platform::KillTimer(mainTarget_, kClockTimer);
        clockRunning_ = false;
    });
    Step("window bounds", [this] {
        // Bounds are taken only while options and the view exist, one step before the options are
        // saved.
        if (!options_ || !windows_.view) return;
        const WindowBounds b = View().GetBounds();
        options_->MainUITop = b.top;
        options_->MainUILeft = b.left;
        options_->MainUIWidth = b.width;
        options_->MainUIHeight = b.height;
    });
    Step("save options", [this] {
        if (options_) options_->Save();
    });
    // Whatever happened above, the session and its worker go before the options
    // and their database.
    session_.reset();
    // lookup_ and directory_ go before options_, whose database connection they use.
    lookup_.reset();
    directory_.reset();
    options_.reset();
    dataClient_ = nullptr;
    // The hub is released here but the object stays until the destructor resets it.
    hub_->Release();
}

void TCenterController::ShowLoggedOut() {
    // Needs options_; Start calls this only after they exist.
    SetLanguage(options_->UILanguageFile);
    GetVersionString();
    HideNotice();
    // Saved bounds are used only when both width and height exceed 100; a saved width of 80 keeps
    // the window as it is.
    if (options_->MainUIWidth > 100 && options_->MainUIHeight > 100)
        View().SetBounds({options_->MainUITop, options_->MainUILeft, options_->MainUIWidth,
                          options_->MainUIHeight});
    // mixerUpdating_ brackets the track updates so the track-changed handlers do not write the
    // same values back.
    mixerUpdating_ = true;
    CallView().SetSpeakerVolume(options_->SpeakerVolume);
    CallView().SetMicVolume(options_->MicrophoneVolume);
    mixerUpdating_ = false;
    CallView().ShowStatusLabel();
    SetLoggedInControls(false);
    View().SetUserState(1);
    CallView().ShowClock();
}

void TCenterController::SetLoggedInControls(bool loggedIn) {
    MenuState m;
    m.login = !loggedIn;
    m.logout = loggedIn;
    // Only an account that exists can be logged in again.
    const bool known = options_ && options_->Account.Number != 0;
    m.logInAs = !loggedIn && known;
    m.logInAsVisible = known && options_->Account.SavePasswd;
    // The caption shows the account number, or 0 without options.
    m.logInAsCaption = LangFormat(2015, {std::to_string(options_ ? options_->Account.Number : 0)});
    m.presence = m.contacts = m.personalSettings = m.memberService = loggedIn;
    m.quickAccess = m.sms = m.voicemail = m.callForward = m.testCall = loggedIn;
    View().SetMenus(m);
}

// Registering the data-access component is a desktop-installer concern that
// has no counterpart here.
void TCenterController::RegisterComServer() {
    Log(jx::LOG_DEBUG, "RegisterComServer, no component to register.");
}

void TCenterController::SetLanguage(const std::string& fileName) {
    // Does nothing before options exist.
    if (!options_) return;
    options_->SetLanguageFile(fileName);
    std::string error;
    auto langLog = [this](std::uint8_t level, const std::string& text) { Log(level, text); };
    bool loaded = false;
    try {
        loaded =
            LoadLanguageFile(options_->UILanguageFile, settings_.programFolder, langLog, &error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    // The fallback file is tried once, and only when the chosen file was not itself the fallback.
    if (!loaded && options_->UILanguageFile != kFallbackLanguage) {
        // A missing or broken language file never stops the start.
        Log(jx::LOG_WARN, "Language file " + options_->UILanguageFile + " not loaded (" + error +
                              "), using " + kFallbackLanguage + ".");
        options_->SetLanguageFile(kFallbackLanguage);
        try {
            loaded = LoadLanguageFile(kFallbackLanguage, settings_.programFolder, langLog, &error);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!loaded) Log(jx::LOG_ERROR, std::string("No language file loaded: ") + error);
    }
    // The save runs under Step, so a failed save is logged rather than thrown.
    Step("save options", [this] { options_->Save(); });
    // The caption, view texts and messaging text settings are refreshed only after the strings are
    // loaded.
    SetAppCaption(GetLangStr(200));
    View().LanguageChanged();
    if (messaging_) messaging_->SendTextSettings();
}

std::string TCenterController::GetVersionString() {
    std::string v = ProgramVersionText();
    // Never built from a stand-in text: it would read as version 0 and make any
    // version the server names look newer.
    const std::string partner =
        jx::AsciiUpper(LanguageStrings().FindText(kLangPartner).value_or("TARV"));
    // A missing partner key yields the default text, which after upper-casing leaves the version
    // without a prefix; any other partner text goes in front.
    if (partner != "TARV") v = partner + v;
    // The result is kept in versionString_ as well as returned.
    versionString_ = v;
    return v;
}

std::uint8_t TCenterController::GetUserState() const {
    return messaging_ ? messaging_->OwnState() : 0;
}

bool TCenterController::ClockShown() const {
    // The clock shows only while logged in and while the window is shown.
    return phone_ && State() != psOffline && windowShown_;
}

void TCenterController::ShowClockText() {
    // During a talk the text is the time since TalkStart, a day-based value turned into a
    // date-time by FromDays; otherwise it is the local time of day.
    if (State() == psTalking) {
        const auto& item = phone_->CallItem();
        const auto secs = TimeDiff(0, FromDays(item.TalkStart), NowLocal());
        CallView().SetClockText(LangFormat(2013, {FormatDuration(secs)}));
        return;
    }
    const DateTime now = NowLocal();
    char time[16];
    // The 16-byte buffer holds the eight characters of HH:MM:SS and the terminator.
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", now.hour, now.minute, now.second);
    CallView().SetClockText(LangFormat(2014, {time}));
}

// The one once-a-second timer: the clock, the notice's countdown and the
// handset's open attempts.
void TCenterController::ClockTick() {
    if (ClockShown()) ShowClockText();
    notices_->Tick();
    // The handset gets its tick only when the hub has one.
    if (TYealink* yl = hub_ ? hub_->Yealink() : nullptr) yl->Tick();
    // The tick ends with UpdateClock, so the timer stops as soon as nothing needs it.
    UpdateClock();
}

void TCenterController::UpdateClock() {
    const TYealink* yl = hub_ ? hub_->Yealink() : nullptr;
    const bool loggedIn = phone_ && State() != psOffline;
    const bool needed =
        ClockShown() || (loggedIn && notices_->AutoHideArmed()) || (yl && yl->WantsTick());
    // The timer runs while the clock shows, an auto-hide notice counts down while logged in, or
    // the handset wants ticks; clockRunning_ keeps SetTimer and KillTimer from running twice.
    if (needed && !clockRunning_) {
        platform::SetTimer(mainTarget_, kClockTimer, std::chrono::milliseconds(1000));
        clockRunning_ = true;
    } else if (!needed && clockRunning_) {
        platform::KillTimer(mainTarget_, kClockTimer);
        clockRunning_ = false;
    }
}

void TCenterController::WindowShown(bool shown) {
    // A repeated report of the same visibility is ignored.
    if (shown == windowShown_) return;
    windowShown_ = shown;
    // The time is right at once, not a second later.
    if (ClockShown()) ShowClockText();
    UpdateClock();
}

void TCenterController::MixerChanged() {
    // Takes the mixer's levels into the tracks, bracketed by mixerUpdating_ so the handlers do not
    // write them back.
    mixerUpdating_ = true;
    CallView().SetSpeakerVolume(hub_->Mixer().GetSpeakerVolume());
    CallView().SetMicVolume(hub_->Mixer().GetMicVolume());
    mixerUpdating_ = false;
}

// Gives the folder of the account's database file with a trailing '/'; an empty parent becomes
// "/". Needs options_.
std::string TCenterController::UserFolder(std::int32_t number) const {
    const auto file = std::filesystem::path(options_->UserData()->DatabaseFile(number));
    std::string folder = file.parent_path().string();
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

void TCenterController::TellOfDamagedSettings() {
    platform::RegistryStore* registry = settings_.options.registry;
    // Silent without a registry or when it loaded; a file of another user and a damaged file get
    // different texts, and the load error is logged either way.
    if (!registry || !registry->IsBroken()) return;
    const std::string file = registry->FilePath().string();
    Log(jx::LOG_ERROR, registry->LoadError());
    if (registry->IsForeign()) {
        Dialogs().ShowFileProblem(
            registry->FilePath().filename().string(),
            "The settings file " + file +
                " belongs to another user, so it is not read. It is kept as it is, and Ombrix "
                "runs with default settings and saves no setting. Move the file aside to start "
                "with default settings, then start Ombrix again.");
        return;
    }
    Dialogs().ShowFileProblem(
        registry->FilePath().filename().string(),
        "The settings file " + file + " is damaged (" + registry->LoadError() +
            "). It is kept as it is, and Ombrix runs with default settings and saves no "
            "setting until the file is mended. Mend the file, or move it aside to start "
            "with default settings, then start Ombrix again.");
}

void TCenterController::SaveOptionsTellingTheUser() {
    TimOptions::SaveProblem problem;
    // Silent when options are missing or the save succeeds; otherwise problem supplies the file
    // and reason shown to the user.
    if (!options_ || options_->Save(&problem)) return;
    Dialogs().ShowFileProblem(
        std::filesystem::path(problem.file).filename().string(),
        "Your settings could not be saved in " + problem.file + " (" + problem.why +
            "). They stay in effect while Ombrix runs, and they are saved with the next change "
            "or when Ombrix closes. Make room on the disk, or mend what keeps the file from "
            "being written.");
}

void TCenterController::TellOfUnopenedUserData() {
    appdb::TUserData* data = options_ ? options_->UserData() : nullptr;
    // Shows a problem only when the user data exists and reports a non-empty open problem.
    if (!data || data->OpenProblem().empty()) return;
    Dialogs().ShowFileProblem("User.dat", data->OpenProblem());
}

}  // namespace ombrix
