// A controller with recording stand-ins for the windows, the dialogs and the
// messaging host, on its own loop with a fake clock and a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DeviceHub.h"
#include "LineEventGate.h"
#include "LoginSession.h"
#include "Notices.h"
#include "ToneRouter.h"
#include "center/CenterController.h"
#include "history/CallHistroy.h"
#include "mixer/AudioMixer.h"
#include "morvandel/Morvandel.h"
#include "phone/PhoneController.h"
#include "platform/registry.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"
#include "usbglue/KeypadMapper.h"

namespace ombrix::centertest {

using namespace std::chrono_literals;

// Mirrors the history tree as a vector of records; the text and number arguments are dropped, so
// tests can check only the records and their order.
class RecordingHistoryView : public ICallHistoryView {
public:
    void ClearNodes() override { nodes.clear(); }
    void InsertFirst(const TCallMaster& r, const std::string&, int) override {
        nodes.insert(nodes.begin(), r);
    }
    void Append(const TCallMaster& r, const std::string&, int) override { nodes.push_back(r); }
    // An empty list is left as it is.
    void DeleteLast() override {
        if (!nodes.empty()) nodes.pop_back();
    }
    // Removes every record with that guid, so duplicates go together; an unknown guid changes
    // nothing.
    void DeleteNode(const std::string& guid) override {
        std::erase_if(nodes, [&](const TCallMaster& r) { return r.guid == guid; });
    }
    std::vector<TCallMaster> nodes;
};

// The main window and its phone panel: keeps what they show and logs each
// operation by name.
class RecordingView : public IMainView, public ICallView {
public:
    // Logs the page as "page N", N being the enum's integer value, for checks with Did.
    void SetLoginPage(const LoginPageState& s) override {
        login = s;
        Op("page " + std::to_string(int(s.page)));
    }
    void SetMenus(const MenuState& s) override { menus = s; }
    void SetCallControls(const CallControlsState& s) override { calls = s; }
    void ShowCallPicture(bool show) override { callPicture = show; }
    void ExpandPanel() override { Op("dialpad"); }
    void ShowContactsTab() override { Op("contacts tab"); }
    void ShowHistoryTab() override { Op("history tab"); }
    void SetStatusText(const std::string& t) override { status = t; }
    void ShowStatusLabel() override {}
    void SetClockText(const std::string& t) override { clock = t; }
    void ShowClock() override {}
    // info holds only the latest text while infos keeps every one in order, so a notice shown and
    // replaced within one pump is still seen.
    void ShowInfo(const std::string& t) override {
        info = t;
        infoShown = true;
        infos.push_back(t);
    }
    // Only the flag drops; info keeps the last text, so visibility must be read from infoShown.
    void HideInfo() override { infoShown = false; }
    void SetLocalNumber(const std::string& n) override { localNumber = n; }
    void SetPrimaryNumber(const std::string& n) override { primaryNumber = n; }
    void SetPrimaryNumbers(const std::vector<std::string>& n) override { primaryNumbers = n; }
    void ShowNumber(const NumberBox& box) override { number = box.text; }
    // The hint empties number, so an empty number means the hint or an empty box.
    void ShowNumberHint() override { number.clear(); }
    void SetCalledNumbers(const std::vector<std::string>& n) override { called = n; }
    // std::erase drops every copy of n before one is put first, so the list never holds it twice;
    // a number not yet listed is just added at the top.
    void MoveCalledToTop(const std::string& n) override {
        std::erase(called, n);
        called.insert(called.begin(), n);
    }
    void RemoveCalledNumber(const std::string& n) override { std::erase(called, n); }
    void ClearCalledNumbers() override { called.clear(); }
    void CloseCalledDropDown() override {}
    void StepCalledSelection(bool up) override { Op(up ? "list up" : "list down"); }
    int GetSpeakerVolume() override { return speaker; }
    int GetMicVolume() override { return mic; }
    // Integer division keeps volumes on tens: setting 57 reads back 50 from GetSpeakerVolume.
    void SetSpeakerVolume(int v) override { speaker = v / 10 * 10; }
    void SetMicVolume(int v) override { mic = v / 10 * 10; }
    void SetUserState(std::uint8_t s) override { userState = s; }
    void ShowWindow() override { Op("show"); }
    void HideWindow() override { Op("hide"); }
    void BringToFront() override { Op("front"); }
    void SetAlwaysTop(bool) override {}
    // Throws when throwOnBounds is set, so a test can make reading the window's place fail.
    WindowBounds GetBounds() override {
        if (throwOnBounds) throw std::runtime_error("window gone");
        return bounds;
    }
    void SetBounds(const WindowBounds& b) override {
        bounds = b;
        Op("bounds");
    }
    void LanguageChanged() override { Op("language"); }
    std::uint32_t FriendPanelColor() override { return 0x00FFEEDD; }
    // The tree is a member, so it lives exactly as long as this view.
    ICallHistoryView& HistoryTree() override { return history; }

    void Op(const std::string& s) { ops.push_back(s); }
    // True when the operation was logged at least once, whatever its position.
    bool Did(const std::string& s) const {
        return std::find(ops.begin(), ops.end(), s) != ops.end();
    }

    LoginPageState login;
    MenuState menus;
    CallControlsState calls;
    bool callPicture = false;
    std::string status, clock, info, localNumber, primaryNumber, number;
    bool infoShown = false;
    std::vector<std::string> infos, primaryNumbers, called, ops;
    int speaker = 0, mic = 0;
    std::uint8_t userState = 0;
    // Returned by GetBounds until SetBounds stores other bounds.
    WindowBounds bounds{10, 20, 300, 600};
    bool throwOnBounds = false;
    RecordingHistoryView history;
};

// Records every dialog opened through either of its two interfaces; each vector pair such as
// messages and kinds shares its index.
class RecordingDialogs : public IDialogs, public ISessionForms {
public:
    void ShowAppMessage(const std::string& t, unsigned kind) override {
        messages.push_back(t);
        kinds.push_back(kind);
    }
    // Records the text and flags, then answers with confirmAnswer, false unless a test sets it.
    bool Confirm(const std::string& t, unsigned flags) override {
        questions.push_back(t);
        questionFlags.push_back(flags);
        return confirmAnswer;
    }
    void ShowTitledMessage(const std::string& title, const std::string& t, unsigned kind) override {
        titled.push_back(title + ": " + t);
        titledKinds.push_back(kind);
    }
    // Notes whether the gateway page was asked for and returns optionsAnswer, true by default.
    bool ShowOptions(bool gatewayPage) override {
        optionsOpened.push_back(gatewayPage);
        return optionsAnswer;
    }
    // Hands the preset tunePlayback and tuneRecord back through the out parameters, keeps the
    // problem text and always returns true.
    bool ShowTuneWizard(std::int32_t& playback, std::int32_t& record,
                        const std::string& soundProblem) override {
        ++tuneOpened;
        tuneProblem = soundProblem;
        playback = tunePlayback;
        record = tuneRecord;
        return true;
    }
    // Only counts calls.
    void CloseAll() override { ++closeAll; }
    void ShowFileProblem(const std::string& file, const std::string& text) override {
        fileProblems.push_back(file + ": " + text);
    }
    std::vector<std::string> fileProblems;

    std::vector<std::string> messages, questions, titled;
    std::vector<unsigned> kinds, questionFlags, titledKinds;
    std::vector<bool> optionsOpened;
    bool confirmAnswer = false, optionsAnswer = true;
    int tuneOpened = 0, tunePlayback = 0, tuneRecord = 0, closeAll = 0;
    std::string tuneProblem;
};

// The command windows only the program's widgets have: each opening is one line.
class RecordingCommandWindows : public ICommandWindows {
public:
    void OpenUserSearch(int mode) override { opened.push_back("search " + std::to_string(mode)); }
    void OpenImportExport() override { opened.push_back("import export"); }
    // Logs the file name, then returns languageApplied, false by default.
    bool EditLanguageFile(const std::string& fileName) override {
        opened.push_back("language " + fileName);
        return languageApplied;
    }
    // Each call logs a line and returns a new dialog whose LoadFile does nothing and whose
    // ShowModal always returns false.
    std::unique_ptr<IKeyLearningDialog> MakeKeyLearningDialog() override {
        opened.push_back("key learning");
        return std::make_unique<KeyLearning>();
    }
    std::vector<std::string> opened;
    bool languageApplied = false;

private:
    struct KeyLearning : IKeyLearningDialog {
        platform::Handle Window() const override { return platform::kNoTarget; }
        void LoadFile(const std::string&) override {}
        bool ShowModal() override { return false; }
    };
};

// What the messaging host was asked, shared with the test beyond the host's life.
struct HostRecord {
    std::mutex mutex;
    std::vector<std::int32_t> events;                 // PutDoEvent types, in order
    std::vector<std::vector<std::uint8_t>> payloads;  // their bytes
    std::vector<std::uint32_t> receipts;              // of the messages, in order
    std::vector<std::pair<int, int>> states;          // ChangeState(state, flag)
    std::vector<std::string> calls;                   // other operations
    // Raised for the span of each PutDoEvent call, its delay included, so a nonzero value means a
    // forward is running on some thread.
    std::atomic<int> forwardingNow{0};
    std::atomic<bool> freed{false};
    // Set when PutDoEvent finds freed already true.
    std::atomic<bool> touchedAfterFree{false};
    // Slept inside each PutDoEvent to widen the time forwardingNow stays raised.
    std::chrono::microseconds putDelay{0};
    // The event handlers given to SetEvents, kept in the shared record rather than in the host.
    MessagingHostEvents events_;
    std::function<void()> onFreed;  // main thread, as the host is freed

    // Returns a copy taken under the lock, so the caller can read it while another thread still
    // appends.
    std::vector<std::int32_t> Events() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

class RecordingHost : public IMessagingHost {
public:
    explicit RecordingHost(std::shared_ptr<HostRecord> r) : r_(std::move(r)) {}
    // freed is set before onFreed runs, so the callback already sees the host as freed.
    ~RecordingHost() override {
        Call("freed");
        r_->freed = true;
        if (r_->onFreed) r_->onFreed();
    }
    void SetEvents(MessagingHostEvents e) override { r_->events_ = std::move(e); }
    bool Ready() const override { return ready_; }
    void SetConnection(const MessagingLogin& l) override {
        // Logs 1 or 0 for whether a connection object came with the login; Ready answers true from
        // then on until SetNotReady.
        Call("connection " + std::to_string(l.connection != nullptr));
        webSite = l.webSite;
        ready_ = true;
    }
    void SetNotReady() override {
        Call("not ready");
        ready_ = false;
    }
    // Logs whether the logout was forced and answers allowLogout, true by default.
    bool BeforeLogout(bool force) override {
        Call(std::string("before logout ") + (force ? "forced" : "asked"));
        return allowLogout;
    }
    void PutDoEvent(std::int32_t type, const void* data, std::int32_t len) override {
        if (r_->freed) r_->touchedAfterFree = true;
        ++r_->forwardingNow;
        if (r_->putDelay.count() > 0) std::this_thread::sleep_for(r_->putDelay);
        {
            std::lock_guard lock(r_->mutex);
            r_->events.push_back(type);
            const auto* p = static_cast<const std::uint8_t*>(data);
            // A null pointer or a length of zero or less stores an empty payload without reading
            // data.
            r_->payloads.emplace_back(p, p + (p && len > 0 ? len : 0));
        }
        --r_->forwardingNow;
    }
    // While not ready it returns false and records nothing; otherwise the message goes through
    // PutDoEvent as CE_ChatMessage, so it appears in events and payloads, and its receipt is
    // stored afterwards.
    bool PutChatMessage(const void* data, std::int32_t len, std::uint32_t receipt) override {
        if (!ready_) return false;  // as the plug-in's host: nothing stores it now
        PutDoEvent(CE_ChatMessage, data, len);
        std::lock_guard lock(r_->mutex);
        r_->receipts.push_back(receipt);
        return true;
    }
    // Keeps every change in order under the lock and remembers the last state for OwnState.
    void ChangeState(std::uint8_t state, std::uint8_t flag) override {
        {
            std::lock_guard lock(r_->mutex);
            r_->states.emplace_back(state, flag);
        }
        ownState = state;
    }
    void RefreshFriendAll() override { Call("refresh friends"); }
    void FriendInfoChanged(std::int32_t id) override { Call("friend info " + std::to_string(id)); }
    void SendTextSettings() override { Call("text settings"); }
    void SetOwnName(const std::u16string& n) override { name_ = n; }
    const std::u16string& OwnName() const override { return name_; }
    void SetDenyAddFriendReq(std::uint8_t v) override { Call("deny " + std::to_string(v)); }
    void SetTreeColor(std::uint32_t) override {}
    std::uint8_t OwnState() const override { return ownState; }

    // Takes the lock, so calls from any thread land in one ordered list.
    void Call(const std::string& s) {
        std::lock_guard lock(r_->mutex);
        r_->calls.push_back(s);
    }

    std::uint8_t ownState = 0;
    std::string webSite;  // what SetConnection handed the plug-in
    bool allowLogout = true;

private:
    std::shared_ptr<HostRecord> r_;
    bool ready_ = false;
    std::u16string name_;
};

// A stand-in for the USB phone library's exports (one phone or none).
struct FakeUsbPhones {
    // The API's lambdas capture nothing and read these statics, so every controller in the process
    // sees the same values; Reset restores the defaults for each rig.
    static inline std::atomic<int> phones{0};
    static inline std::atomic<int> waveIn{7}, waveOut{8};
    static inline std::atomic<int> vendor{0}, product{0};
    static inline std::atomic<int> ringState{-1};
    static inline std::atomic<int> handlesRing{0};
    static PelkomoraApi Api() {
        PelkomoraApi a;
        a.Init = [](uintptr_t) { return 1; };
        a.Uninit = [] {};
        a.AmountOfPhones = [] { return phones.load(); };
        a.SetActiveIndex = [](int) {};
        a.WaveOutId = [] { return waveOut.load(); };
        a.WaveInId = [] { return waveIn.load(); };
        // Stores the requested state in ringState and answers with handlesRing, 0 unless a test
        // sets it.
        a.ChangeState = [](int s, void*) {
            ringState = s;
            return handlesRing.load();
        };
        // Vendor and product are always written; the return is 1 only while a phone is counted.
        a.DeviceId = [](int* v, int* p) {
            *v = vendor;
            *p = product;
            return phones.load() > 0 ? 1 : 0;
        };
        return a;
    }
    // Must match the initial values above, since each rig starts from here.
    static void Reset() {
        phones = 0;
        waveIn = 7;
        waveOut = 8;
        vendor = product = 0;
        ringState = -1;
        handlesRing = 0;
    }
};

using testsupport::ReadFile;

// One controller in a scratch folder. The program folder is the build's
// binary folder (language files, resource module, device simulators).
class CenterRig {
public:
    // adjust runs on the finished settings just before the controller is built, so it can override
    // any default the rig chose.
    struct Options {
        ICallClient* callClient = nullptr;
        bool withResources = false;
        std::string dataServerHost = "127.0.0.1";
        std::chrono::milliseconds dataServerTimeout{2000};
        std::function<void(TCenterController::Settings&)> adjust;
    };

    // The folder and registry come first because the settings point into them; FakeUsbPhones is
    // reset before its API is copied into the settings.
    explicit CenterRig(Options o) {
        dir = ombrix::testsupport::MakeTempFolder("center");
        loop.SetClock(clock);
        registry = std::make_unique<platform::RegistryStore>(dir + "/reg");
        registry->Load();
        FakeUsbPhones::Reset();
        host = std::make_shared<HostRecord>();

        TCenterController::Settings s;
        s.programFolder = OMBRIX_BIN_DIR;
        s.options.registry = registry.get();
        s.options.programPath = dir + "/bin/ombrix";
        s.options.configHome = dir + "/config";
        s.options.dataHome = dir + "/data";
        // One playback and one capture device are reported.
        s.options.waveOutCount = [] { return 1; };
        s.options.waveInCount = [] { return 1; };
        s.userData.homeFolder = dir + "/home";
        s.userData.configDir = dir + "/cfg";
        // Reads the template file anew on each call.
        s.userData.templateScript = [] {
            return std::optional<std::string>(ReadFile(OMBRIX_USERDATA_TEMPLATE));
        };
        // Opened only when asked; a failure to open is reported as a test failure, yet the module
        // is still handed to the settings.
        if (o.withResources) {
            std::string error;
            if (!resources.OpenFromProgramFolder("Ombrix.epr", &error))
                ADD_FAILURE() << "resource module: " << error;
            s.resources = &resources;
        }
        s.loop = &loop;
        s.logFile.folder = dir + "/";
        s.logFile.name = "ombrix";
        s.callClient = o.callClient;
        s.pelkomora = FakeUsbPhones::Api();
        s.makeMixer = [] {
            std::vector<TFakeMixer::Mixer> mixers(1);
            return std::make_unique<TFakeMixer>(mixers);
        };
        s.dataServerHost = o.dataServerHost;
        s.dataServerTimeout = o.dataServerTimeout;
        // Records each URL and reports it as opened.
        s.openUrl = [this](const std::string& url, bool) {
            urls.push_back(url);
            return true;
        };
        s.terminate = [this] { ++terminated; };
        s.announce = [this] { ++announced; };
        s.oem.checkNewVersion = false;
        // Reports a working sound device unless a test's adjust replaces it.
        s.noSoundDevice = [] { return false; };
        if (o.adjust) o.adjust(s);
        // Kept so Restart builds the second controller from the same settings.
        settings = s;
        Make();
    }

    // A second run of the program on the same folder and registry.
    void Restart() {
        // The old controller is destroyed before the registry is reloaded from its file, so the
        // second run reads what that file holds once the first has ended.
        controller.reset();
        registry->Load();
        Make();
    }

    // The controller, with the recording windows bound as the program binds its own.
    void Make() {
        // Each call builds a controller bound to the same view, dialogs and host record, so what
        // they record runs on across a restart.
        controller = std::make_unique<TCenterController>(settings);
        TCenterController::Windows w;
        w.view = &view;
        w.callView = &view;
        w.dialogs = &dialogs;
        w.sessions = &dialogs;
        w.commandWindows = &commandWindows;
        // Every host shares the one HostRecord; hostPtr follows the latest host made.
        w.messagingHost = [this](jx::TLogMethod) {
            auto h = std::make_unique<RecordingHost>(host);
            hostPtr = h.get();
            return h;
        };
        controller->Bind(std::move(w));
    }

    // The controller goes before the folder; setting OMBRIX_KEEP in the environment leaves the
    // scratch folder on disk.
    ~CenterRig() {
        controller.reset();
        if (!std::getenv("OMBRIX_KEEP")) std::filesystem::remove_all(dir);
    }

    // Shuts down and frees the controller (the log file is then complete).
    void Finish() { controller.reset(); }

    // Reads ombrix.log in the scratch folder, matching the logFile folder and name set in the
    // constructor.
    std::string LogText() { return ReadFile(dir + "/ombrix.log"); }
    // The log lines' texts, without the time and thread prefix.
    std::vector<std::string> LogLines() {
        std::vector<std::string> out;
        std::istringstream in(LogText());
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto p = line.find(", Thread ");
            if (p == std::string::npos) continue;
            const auto q = line.find(", ", p + 9);
            if (q != std::string::npos) out.push_back(line.substr(q + 2));
        }
        return out;
    }

    // Notes the phone controller's events (after Start), each before the
    // controller handles it: "login", "fail 2", "logout 10", "talkend 9" ...
    void TracePhoneEvents() {
        // Calling it twice wraps the handlers twice and notes each event twice.
        auto& p = Phone();
        auto plain = [this](TPhoneController::Event& e, std::string name) {
            // orig copies the current handler before e is overwritten and runs after the name is
            // noted, so the controller's own handling is kept.
            e = [this, orig = e, name](TPhoneController& ph) {
                trace.push_back(name);
                if (orig) orig(ph);
            };
        };
        auto reason = [this](TPhoneController::ReasonEvent& e, std::string name) {
            e = [this, orig = e, name](TPhoneController& ph, std::int32_t r) {
                trace.push_back(name + " " + std::to_string(r));
                if (orig) orig(ph, r);
            };
        };
        plain(p.OnLoginSuccess, "login");
        plain(p.OnIdle, "idle");
        plain(p.OnIncoming, "incoming");
        plain(p.OnTalkStart, "talk");
        reason(p.OnLoginFail, "fail");
        reason(p.OnLogout, "logout");
        reason(p.OnTalkEnd, "talkend");
        reason(p.OnIncomingAbort, "inabort");
        reason(p.OnCalloutAbort, "outabort");
        reason(p.OnWaitRemoteAnswerAbort, "ringabort");
    }
    bool Traced(const std::string& what) const {
        return std::find(trace.begin(), trace.end(), what) != trace.end();
    }

    template <typename Pred>
    bool Pump(Pred pred, std::chrono::milliseconds limit = 10s) {
        // Each check first runs the rig's loop and, when pumpMainLoop is set, the process's main
        // loop too; WaitPumping's answer is returned.
        return testsupport::WaitPumping(
            [&] {
                loop.ProcessPending();
                // The USB phone library's own windows live on the process's main loop.
                if (pumpMainLoop) platform::MainLoop().ProcessPending();
            },
            pred, limit);
    }
    // Pumps until the controller reports state s or the limit passes.
    bool WaitState(PhoneState s, std::chrono::milliseconds limit = 10s) {
        return Pump([&] { return controller->State() == s; }, limit);
    }
    TPhoneController& Phone() { return *controller->Phone(); }

    std::string dir;
    // Handed to loop in the constructor.
    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
    platform::MessageLoop loop;
    std::unique_ptr<platform::RegistryStore> registry;
    platform::ResourceModule resources;
    RecordingView view;
    RecordingDialogs dialogs;
    RecordingCommandWindows commandWindows;
    std::shared_ptr<HostRecord> host;
    RecordingHost* hostPtr = nullptr;  // valid until shutdown
    std::vector<std::string> urls;
    std::vector<std::string> trace;  // phone events, main loop only
    // False by default, so Pump leaves the process's main loop alone.
    bool pumpMainLoop = false;
    // Counts of calls to the terminate and announce callbacks set in the constructor.
    int terminated = 0;
    int announced = 0;
    TCenterController::Settings settings;
    // Declared after everything it is bound to, so member destruction would also end it first.
    std::unique_ptr<TCenterController> controller;
};

}  // namespace ombrix::centertest
