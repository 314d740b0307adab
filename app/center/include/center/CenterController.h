// The application controller: starts, wires and shuts down every manager and
// device driver, turns login and phone events into tones, notices, history
// records and window updates, and runs the user's commands (IMainCommands).
// It reaches the windows only through IMainView, IDialogs, ISessionForms and
// ICommandWindows, bound once they exist, and the messaging library only
// through IMessagingHost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appdb/UserData.h"
#include "callfacade/CallClient.h"
#include "center/CallPanelView.h"
#include "center/Dialogs.h"
#include "center/MainCommands.h"
#include "center/MainView.h"
#include "center/MessagingHost.h"
#include "contacts/ContactMgmt.h"
#include "dataserver/DataServerCalls.h"
#include "foundation/JxSysUtils.h"
#include "history/PartyLookup.h"
#include "line/PhoneState.h"
#include "log/LogFiles.h"
#include "oem/OEMHelper.h"
#include "options/AppOptions.h"
#include "platform/main_loop.h"
#include "platform/resources.h"
#include "platform/url.h"
#include "usbglue/PelkomoraGlue.h"

namespace appdb {
class TUserData;
}
namespace ombrix {

class TAudioMixer;
struct ToneAndText;
class TPhoneMixer;
class TimToneSvr;
class TDoubleLineGW;
class TYealink;
class TWirelessPhone;
class TPhoneController;
class TCallHistroyCtrl;
class TVoicemailMgmt;
class TKeypadMapper;
class TDeviceWiring;
class SqlPartyDirectory;
class TCallPanel;
class TDeviceHub;
class TLineEventGate;
class TLoginSession;
class TNoticePanel;
class TToneRouter;

// Messages of the controller's main target.
inline constexpr platform::MessageId APP_MSG_VOICEMAIL_COUNT = 0xA7E5;
// An address no browser could open: its text (without a password key) as payload.
inline constexpr platform::MessageId APP_MSG_PAGE_NOT_OPENED = 0xA7E8;

class TCenterController : public jx::TJxObject, public IMainCommands {
public:
    struct Settings {
        std::string programFolder;   // with trailing '/'; empty: the program's folder
        OptionsEnvironment options;  // registry, paths and device counts of the options
        appdb::TUserData::Settings userData;
        const platform::ResourceModule* resources = nullptr;
        platform::MessageLoop* loop = nullptr;  // the main loop when null
        LogFileConfig logFile;
        ICallClient* callClient = nullptr;  // the process's Morvandel when null
        PelkomoraApi pelkomora;
        std::string gatewayLibrary;  // device libraries; empty: the drivers' defaults
        std::string yealinkLibrary;
        std::string cordlessLibrary;
        std::function<std::unique_ptr<TAudioMixer>()> makeMixer;  // ALSA when empty
        std::string dataServerHost = "127.0.0.1";
        std::chrono::milliseconds dataServerTimeout{15000};
        std::function<bool(const std::string& url, bool addLangPartner)> openUrl;
        std::function<void()> terminate;        // ends the program (exit command)
        IContactViews* contactViews = nullptr;  // address-book windows; none when null
        OemParams oem;
        // The control-interface announcement after the first login of a run
        // (a discover broadcast on the message bus when empty).
        std::function<void()> announce;
        // True when no sound device works (the system's devices are asked when empty).
        std::function<bool()> noSoundDevice;
    };

    // What the windows give the controller. The windows are made after the
    // controller, since they take it as their commands.
    struct Windows {
        IMainView* view = nullptr;      // required
        ICallView* callView = nullptr;  // required: the phone panel
        IDialogs* dialogs = nullptr;    // required
        ISessionForms* sessions = nullptr;
        ICommandWindows* commandWindows = nullptr;  // those commands do nothing when null
        MessagingHostFactory messagingHost;         // NullMessagingHost when empty
    };

    explicit TCenterController(Settings settings);
    ~TCenterController() override;
    TCenterController(const TCenterController&) = delete;
    TCenterController& operator=(const TCenterController&) = delete;

    std::string ClassName() const override { return "TCenterController"; }

    // Once, before Start; throws std::invalid_argument without a view, a call
    // view or dialogs.
    void Bind(Windows windows);
    // Start once (a second call returns true at once); Shutdown runs every
    // step even when one fails. Throws std::logic_error before Bind.
    bool Start();
    void Shutdown();
    bool Started() const { return started_; }

    // Lines of level 4 and above are dropped; any thread.
    void LogSink(std::uint8_t level, const std::string& text);

    // Runs task once on the loop after the next login success (soon when
    // logged in now): a call link given at start dials once logged in.
    void RunAfterLogin(std::function<void()> task);
    void ShowLoginPage();

    // ---- calls ------------------------------------------------------------------
    // The phone panel's commands: the call-panel controller owns the typed number.
    ICallCommands& CallPanel();
    bool Dial(const TPartyInfo& party);
    void OnCallParty(std::int32_t id, const std::string& name, const std::string& number);

    // ---- devices and volumes ------------------------------------------------
    void DeviceKey(std::int32_t key);
    void DevicePlugged(bool plugged, std::int32_t waveIn, std::int32_t waveOut);

    void SendAddFriendRequest(std::int32_t number);
    // One page of a user search; done runs later on the main loop (code 5 when logged out).
    void SearchUsers(
        dsproto::Array criteria, std::int32_t page,
        std::function<void(std::int32_t code, const dsproto::Table& rows, std::int32_t pageSize)>
            done);

    // ---- shared services --------------------------------------------------
    void PlayTone(int tone);
    void ShowNotice(const std::string& text, std::uint8_t kind);
    void HideNotice();
    // Whether the once-a-second timer runs: while logged in with the window
    // shown (the clock), while a notice counts down to hiding, and while the
    // handset driver has an open attempt due. A hidden idle window sleeps.
    bool ClockRunning() const { return clockRunning_; }
    void ClockTick();

    // ---- parts, for the windows and tests ---------------------------------------
    // The main window's commands (IMainCommands, implemented below, privately).
    IMainCommands& Commands() { return *this; }
    // The target PHONE_MSG_KEY, PHONE_MSG_ARRIVAL and APP_MSG_VOICEMAIL_COUNT go to.
    platform::Handle MainTarget() const { return mainTarget_; }
    TimOptions* Options() override { return options_.get(); }
    // Whether the options, as the start found them, ask to start hidden (a first
    // run always shows). Read from the loaded values: the start itself saves the
    // options, and every save clears "New Install".
    bool StartsHidden() const { return startsHidden_; }
    TPhoneController* Phone() { return phone_.get(); }
    // The login's session and its parts; null while logged out.
    TLoginSession* Session() { return session_.get(); }
    TCallHistroyCtrl* History() override;
    TVoicemailMgmt* Voicemail();
    TContactMgmt* Contacts();
    // The phones and the mixer (the drivers are the hub's).
    TDeviceHub& Devices() { return *hub_; }
    dataserver::TdmDataClient* DataClient() { return dataClient_; }
    const TNoticePanel& Notices() const { return *notices_; }
    const TToneRouter& ToneRouter() const { return *toneRouter_; }
    const TPartyInfo& CurrentParty() const { return party_; }
    PhoneState State() const;
    // Data-server questions asked in this login and not answered yet.
    std::size_t DataQuestionsPending() const;

private:
    // ---- IMainCommands: the window reaches them through Commands() ----------
    // ---- login ------------------------------------------------------------
    void Login(std::int32_t number, const std::string& alias, bool savePassword,
               const std::string& password) override;
    void LoginWithSavedKey() override;
    StoredLogin StoredAccount() override;
    void LoginAs() override;
    void Logout() override;
    void ExitApp() override;
    bool LoggedIn() override;
    std::int32_t AccountNumber() override;
    std::string PrimaryNumber() override;
    std::uint8_t PhoneStateNow() override { return static_cast<std::uint8_t>(State()); }
    void SpeakerTrackChanged(int position) override;
    void MicroTrackChanged(int position) override;
    void SpeakerMute(bool mute) override;
    void MicroMute(bool mute) override;
    void ShowKeyMapper() override;
    // ---- dialogs, pages, account ---------------------------------------------
    void ShowOptions() override;
    void ShowTuneWizard() override;
    void ShowContacts() override;
    void RefreshHistory() override;
    void OpenWebPage(const std::string& pageId) override;
    void OpenUserPage(std::int32_t userId) override;
    void EditProfile() override;
    void EditNameCard() override;
    void SetPrimaryNumber(const std::string& number) override;
    void SetUserState(std::uint8_t state) override;
    std::uint8_t GetUserState() const override;
    void UpdateAllFriends() override;
    void AddFriend(int mode) override;
    // Only while logged in: the wizard works on the user's address book.
    void ImportExport() override;
    // The language file in use; applied again when the editor saved it.
    void EditLanguage() override;
    // The account's balance; done runs later on the main loop (code 5 when logged out).
    void QueryBalance(BalanceDone done) override;
    void SetLanguage(const std::string& fileName) override;
    std::string GetVersionString() override;
    void OpenUrl(const std::string& url, bool addLangPartner) override;
    void StartProgram(const std::string& path) override;
    // The options' web site (the "Web Site" setting) once they are loaded.
    std::string WebSite() override;
    std::string WebBase() override;
    const OemParams& Oem() override { return settings_.oem; }
    void ApplyOem(IOemForm& form) override;
    // The main window was shown (true), or hidden or minimised (false).
    void WindowShown(bool shown) override;

    // The login area says the link was lost and is being restored.
    void ShowReconnecting();
    void OnContactCall(std::int32_t id, const std::string& name, const std::string& number);
    void SetAudioDevices(std::int32_t record, std::int32_t playback);
    void ApplyVolumes(int speaker, int microphone);
    void MixerChanged();
    void ShowVoicemailCount(std::int32_t count);
    // Tells the user that no browser took the address, with what may be shown of it.
    void PageNotOpened(const std::string& url);
    void KeyTone(char key);
    bool IsServiceNumber(const std::string& number) const;
    // The number as it may be shown or logged: a voicemail password after the
    // access number is masked.
    std::string MaskedNumber(const std::string& number) const;
    // The number as the dialled-number list keeps it: without a voicemail password.
    std::string DialledListNumber(const std::string& number) const;
    // Line controller's thread: every call-client event but the login, a received
    // message with its receipt; true when the messaging host took it.
    bool ForwardLineEvent(std::int32_t eventId, const void* data, std::int32_t len,
                          std::uint32_t receipt);
    void UpdateClock();
    bool ClockShown() const;
    void ShowClockText();

    // The bound windows' view and dialogs (Start needs them bound).
    IMainView& View() const { return *windows_.view; }
    ICallView& CallView() const { return *windows_.callView; }
    IDialogs& Dialogs() const { return *windows_.dialogs; }
    platform::LResult MainTargetProc(const platform::Message& msg);
    void BindPhoneEvents();
    void BindMessagingEvents();
    void ShowLoggedOut();
    void ShowNumbers();
    void CreateSession();
    void FreeSession();
    void RegisterComServer();
    void CheckNewVersion();
    // Damaged files are kept as they are; the user is told which and what to do.
    void TellOfDamagedSettings();
    void TellOfUnopenedUserData();
    // Saves the options after the user changed them; what the disk refused is said at once.
    void SaveOptionsTellingTheUser();
    void ReplayOfflineFriendRequests();
    void AddHistory(std::uint8_t callType);
    void ShowCallNotice(int serviceText, int knownText, int typedText, bool afterCallout);
    void StartCallPresence();
    void EndCallPresence();
    ICallClient& CallClient();
    void LoginWithKey(std::int32_t number, const std::u16string& alias, const std::string& key);
    void SetLoggedInControls(bool loggedIn);
    std::string UserFolder(std::int32_t number) const;
    bool InStates(std::initializer_list<PhoneState> states) const;
    void SyncFriendsInBackground();
    // The data-server worker of this login; null while logged out.
    dataserver::TDataServerCalls* DataCalls();
    void Step(const char* what, const std::function<void()>& fn);
    // Length of the voicemail access number at the start of number (0 when none).
    std::size_t VoicemailPrefix(const std::string& number) const;

    // Phone-controller events.
    void OnBeforeLogin();
    void OnBeforeLogout(bool& allow, bool force);
    void OnLoginSuccess();
    void OnLoginFail(std::int32_t reason);
    void OnLogoutEvent(std::int32_t reason);
    void OnOffHook();
    void OnIdle();
    void OnDialing();
    void OnBeforeCallout();
    void OnAfterCallOut();
    // The tone and the status text of a call-out that ended early.
    void ShowCallEnd(const ToneAndText& reaction);
    void OnCalloutAbort(std::int32_t reason);
    void OnWaitRemoteAnswer();
    void OnWaitRemoteAnswerAbort(std::int32_t reason);
    void OnCallNotify();
    void OnIncoming();
    void OnIncomingAbort(std::int32_t reason);
    void OnTalkStart();
    void OnTalkEnd(std::int32_t reason);
    void OnVoicemailNotify(std::int32_t number, std::int32_t newCount, std::int32_t oldCount);
    void OnParlovineStateChanged(std::uint8_t state);

    Settings settings_;
    platform::MessageLoop& loop_;
    Windows windows_;

    // Created first, stopped last.
    TLogFileMemt logFile_;
    std::atomic<bool> logRunning_{false};
    std::uint8_t logLevel_ = 3;

    std::unique_ptr<TDeviceHub> hub_;
    std::unique_ptr<TimOptions> options_;
    dataserver::TdmDataClient* dataClient_ = nullptr;  // owned by the options' user data
    std::unique_ptr<SqlPartyDirectory> directory_;
    std::unique_ptr<TPartyLookup> lookup_;
    platform::Handle mainTarget_ = platform::kNoTarget;
    std::unique_ptr<TimToneSvr> tones_;
    std::unique_ptr<TPhoneController> phone_;
    std::unique_ptr<IMessagingHost> messaging_;
    std::unique_ptr<TLineEventGate> lineGate_;
    // From each login success to the logout; freed before the user data that
    // owns the data-server client.
    std::unique_ptr<TLoginSession> session_;
    CallControlsState calls_;

    std::unique_ptr<TNoticePanel> notices_;
    std::unique_ptr<TToneRouter> toneRouter_;
    // What the call panel asks of the phone logic; before the panel that holds it.
    class TCallPanelHost;
    std::unique_ptr<TCallPanelHost> callPanelHost_;
    std::unique_ptr<TCallPanel> callPanel_;
    TPartyInfo party_;
    bool started_ = false;
    bool startsHidden_ = false;
    bool announced_ = false;
    // No sound device worked at the start; the user is still to be told so.
    bool soundUnusable_ = false;
    bool soundNoticeDue_ = false;
    bool clockRunning_ = false;
    bool windowShown_ = true;
    // The link was lost and the re-login timer runs; userLogin_: the login in
    // progress was asked for by the user.
    bool reconnecting_ = false;
    bool userLogin_ = false;
    // The number or alias and the save-password choice of a login with a typed
    // password, until it succeeds or fails.
    struct TypedLogin {
        std::string alias;
        bool savePassword = false;
    };
    std::optional<TypedLogin> typedLogin_;
    std::vector<std::function<void()>> afterLogin_;
    bool shutDown_ = false;
    bool presenceChanged_ = false;
    std::uint8_t keptPresence_ = 0;
    bool mixerUpdating_ = false;
    std::string versionString_;
};

}  // namespace ombrix
