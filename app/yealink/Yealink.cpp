/*
 * Drives a USB handset through a device library that is loaded at construction, whose one
 * io-control function carries every control call. Calls are queued under a mutex, and each one is
 * run by a message posted to the driver's own target, so they run on its loop in the order they
 * were posted. The library's callbacks arrive on the library's thread and are posted back with a
 * copy of any text; HandleCallback then turns them into the On... events and state changes. Open
 * attempts come from the driver's one-second timer or, after UseSharedTick, from the owner's Tick,
 * gated by WantsTick.
 */
#include "yealink/Yealink.h"

#include <cstdio>
#include <cstring>
#include <system_error>

#include "tones/WaveUtils.h"

namespace ombrix {

namespace {

// Log names indexed by callback code 0 to 18; of these HandleCallback acts only on 0, 1 and 10 to
// 13.
constexpr const char* kCallbackNames[] = {"YL_CALLBACK_MSG_USBPHONE_VERSION",
                                          "YL_CALLBACK_MSG_USBPHONE_SERIALNO",
                                          "YL_CALLBACK_MSG_DIGIT_PRESSED",
                                          "YL_CALLBACK_MSG_KEYBUF_CHANGED",
                                          "YL_CALLBACK_MSG_KEYDOWN",
                                          "YL_CALLBACK_MSG_KEYUP",
                                          "YL_CALLBACK_MSG_OFFHOOK",
                                          "YL_CALLBACK_MSG_HANGUP",
                                          "YL_CALLBACK_MSG_HANDSET_OFFHOOK",
                                          "YL_CALLBACK_MSG_HANDSET_HANGUP",
                                          "YL_CALLBACK_GEN_KEYBUF_CHANGED",
                                          "YL_CALLBACK_GEN_KEYDOWN",
                                          "YL_CALLBACK_GEN_OFFHOOK",
                                          "YL_CALLBACK_GEN_HANGUP",
                                          "YL_CALLBACK_GEN_INUSB",
                                          "YL_CALLBACK_GEN_INPSTN",
                                          "YL_CALLBACK_GEN_PSTNRING_START",
                                          "YL_CALLBACK_GEN_PSTNRING_STOP",
                                          "YL_CALLBACK_GEN_CALLERID"};

// The codes HandleCallback acts on; kWarning and kError are the two negative codes outside the
// name table.
constexpr std::int32_t kVersion = 0, kSerialNo = 1, kKeyBufChanged = 10, kKeyDown = 11,
                       kOffHook = 12, kHangup = 13, kWarning = -2, kError = -1;

// For these codes DeviceCallback reads value as a pointer to text and copies it.
bool IsTextCode(std::int32_t code) {
    return code == kSerialNo || code == kKeyBufChanged;
}

// Prints value as unsigned hex, e.g. 401 becomes "0x191".
std::string Hex(std::intptr_t value) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%llx",
                  static_cast<unsigned long long>(static_cast<std::uintptr_t>(value)));
    return b;
}

// The system's text for code, logged for warning and error callbacks.
std::string SystemMessage(std::intptr_t code) {
    return std::system_category().message(int(code));
}

}  // namespace

// A table name for 0 to 18, a fixed name for -2 and -1, and otherwise the decimal number, e.g. 19
// gives "19".
std::string TYealink::CallbackName(std::int32_t code) {
    if (code >= 0 && code < std::int32_t(std::size(kCallbackNames))) return kCallbackNames[code];
    if (code == kWarning) return "YL_CALLBACK_MSG_WARNING";
    if (code == kError) return "YL_CALLBACK_MSG_ERROR";
    return std::to_string(code);
}

TYealink::TYealink(jx::TLogMethod log, std::string libraryName, platform::MessageLoop* loop)
    : jx::TJxObject(std::move(log)) {
    std::string error;
    // If the library fails to open or lacks the function, ioControl_ stays null, error holds the
    // reason, and every later control call does nothing.
    if (library_.OpenFromProgramFolder(libraryName, &error)) {
        ioControl_ = library_.Function<UsbHandset_DeviceIoControl>("YL_DeviceIoControl", &error);
    }
    if (!ioControl_) {
        LogFmt(jx::LOG_ERROR,
               "Device library " + libraryName + " not usable, no handset: " + error);
        library_.Close();
    }
    // The target's procedure routes posted callbacks, queued control calls and the reopen timer to
    // WindowProc.
    window_ = platform::CreateMessageTarget(
        [this](const platform::Message& m) { return WindowProc(m); }, loop);
}

TYealink::~TYealink() {
    // Cleared first so that SetActive below stops the driver's own timer instead of calling the
    // owner back.
    tickChanged_ = nullptr;  // the owner is not told of a driver that goes
    // Closes a connected handset, which queues the reset report and the close call.
    SetActive(false);
    // Calls still queued (the close among them) run now, before the target goes;
    // an open still waiting is dropped.
    for (;;) {
        ControlCall call;
        {
            std::lock_guard lock(controlsMutex_);
            if (controls_.empty()) break;
            call = std::move(controls_.front());
            controls_.pop_front();
        }
        // Runs the calls directly, since the target is about to go and their kMsgControl messages
        // would not be handled; a queued open is skipped, so no connection is made while going.
        if (call.code != YL_IOCTL_OPEN_DEVICE) RunControl(call);
    }
    platform::DestroyMessageTarget(window_);
}

// Runs on the library's thread: only posts, with its own copy of any text.
void TYealink::DeviceCallback(std::int32_t code, std::intptr_t value, std::uintptr_t context) {
    std::vector<std::uint8_t> text;
    // A null pointer leaves text empty, which HandleCallback takes as a missing text.
    if (IsTextCode(code) && value != 0) {
        const char* p = reinterpret_cast<const char*>(value);
        // Copies at most kMaxCallbackText bytes, so a longer text is cut there.
        const std::size_t n = strnlen(p, kMaxCallbackText);
        text.assign(p, p + n);
        text.push_back(0);  // marks a text that was there, empty or not
    }
    // context is the target handle given at open; the code travels as unsigned 32 bits and
    // WindowProc turns it back to signed, so -1 survives the trip.
    platform::PostMessage(platform::Handle(context), kMsgCallback,
                          platform::WParam(std::uint32_t(code)), value, text);
}

platform::LResult TYealink::WindowProc(const platform::Message& m) {
    switch (m.id) {
        case kMsgCallback:
            HandleCallback(std::int32_t(std::uint32_t(m.wParam)), m.lParam, m.payload);
            break;
        case kMsgControl:
            RunNextControl();
            break;
        case platform::kMsgTimer:
            // Timers other than the reopen timer are ignored.
            if (m.wParam == kReopenTimer) OnTimer();
            break;
        default:
            break;
    }
    return 0;
}

// Every queued call posts exactly one kMsgControl, so each message runs one call and the queue
// drains in posting order.
void TYealink::PostIoControl(std::int32_t code, std::string input, bool wantsStateByte) {
    {
        std::lock_guard lock(controlsMutex_);
        controls_.push_back({code, std::move(input), wantsStateByte});
    }
    platform::PostMessage(window_, kMsgControl, 0, 0);
}

void TYealink::RunNextControl() {
    ControlCall call;
    {
        std::lock_guard lock(controlsMutex_);
        // The lock is held only to take the call, so the library call runs with the mutex free.
        if (controls_.empty()) return;
        call = std::move(controls_.front());
        controls_.pop_front();
    }
    RunControl(call);
}

void TYealink::RunControl(const ControlCall& call) {
    // Without the library every call is dropped.
    if (!ioControl_) return;
    int ok = 0;
    if (call.code == YL_IOCTL_OPEN_DEVICE) {
        // The open hands over the static callback and the target handle as its context, and the
        // device handle for later calls goes into device_.
        ok = ioControl_(call.code, reinterpret_cast<const void*>(&TYealink::DeviceCallback),
                        std::intptr_t(window_), nullptr, 0, &device_);
        if (ok) {
            // A success clears the quiet-failure flag so the next failure logs again; Connect runs
            // before ReportReset because Report sends nothing unless connected_ is set.
            openFailing_ = false;
            awaitingArrival_ = false;
            Info("YL_DeviceIoControl (YL_IOCTL_OPEN_DEVICE ...) success.");
            Connect();
            ReportReset();
        } else {
            // Only the first failure in a row is logged.
            if (!openFailing_) {
                openFailing_ = true;
                Info("YL_DeviceIoControl (YL_IOCTL_OPEN_DEVICE ...) fail.");
                Info("OpenYLDevice retries every second; the next failing tries are not logged.");
            }
            // No handset is there: the next try waits for a device to arrive.
            if (arrivalsWatched_) {
                // With arrivals watched, attempts stop until DeviceArrived or the watch is turned
                // off.
                awaitingArrival_ = true;
                SetTimerEnabled(false);
            }
        }
        return;
    }
    // Empty input goes as null with length 0; only calls that want the state byte get one byte of
    // output into stateByte_.
    ok = ioControl_(call.code, call.input.empty() ? nullptr : call.input.data(),
                    std::intptr_t(call.input.size()), call.wantsStateByte ? &stateByte_ : nullptr,
                    call.wantsStateByte ? 1 : 0, &device_);
    if (!ok) Info("YL_DeviceIoControl (" + Hex(call.code) + ") fail.");
}

void TYealink::SetTimerEnabled(bool enabled) {
    // With a shared tick the owner is told only that WantsTick may have changed, and enabled is
    // not passed on.
    if (tickChanged_) {
        tickChanged_();
        return;
    }
    // The own timer starts only if an attempt is due, e.g. never while connected or with another
    // program holding the handset.
    enabled = enabled && WantsTick();
    if (enabled) {
        platform::SetTimer(window_, kReopenTimer, kReopenInterval);
    } else {
        platform::KillTimer(window_, kReopenTimer);
    }
}

void TYealink::SetActive(bool active) {
    // Repeating the current state does nothing.
    if (active == active_) return;
    active_ = active;
    if (active) {
        // Without the library there is nothing to open.
        if (ioControl_) SetTimerEnabled(true);
    } else {
        // active_ is already false, so the timer restart in Close's Disconnect finds WantsTick
        // false; the next line stops the timer when nothing was connected.
        Close();
        SetTimerEnabled(false);
    }
}

void TYealink::OnTimer() {
    // Skips attempts while connected or waiting for an arrival; Open itself also refuses while
    // another program holds the handset.
    if (!connected_ && !awaitingArrival_) Open();
}

void TYealink::UseSharedTick(std::function<void()> changed) {
    // On the first switch to a shared tick the driver's own timer is stopped.
    if (!tickChanged_) platform::KillTimer(window_, kReopenTimer);
    tickChanged_ = std::move(changed);
    SetTimerEnabled(true);
}

bool TYealink::WantsTick() const {
    return active_ && ioControl_ && !connected_ && !otherOpened_ && !awaitingArrival_;
}

void TYealink::Tick() {
    // The owner may tick whatever the driver's state, so WantsTick is checked again here.
    if (WantsTick()) OnTimer();
}

void TYealink::SetArrivalsWatched(bool watched) {
    arrivalsWatched_ = watched;
    // Turning the watch off while waiting counts as an arrival, so the attempts resume.
    if (!watched && awaitingArrival_) DeviceArrived();
}

void TYealink::DeviceArrived() {
    if (!awaitingArrival_) return;
    awaitingArrival_ = false;
    SetTimerEnabled(true);
}

void TYealink::Open() {
    // No open while connected, or ever again once another program is known to hold the handset.
    if (connected_ || otherOpened_) return;
    if (!openFailing_) Info("OpenYLDevice Enter ...");
    // Version and serial are cleared before each open, so what the callbacks after it report
    // replaces them.
    version_ = 0;
    serialNo_.clear();
    PostIoControl(YL_IOCTL_OPEN_DEVICE);
}

void TYealink::Close() {
    if (!connected_) return;
    Info("CloseYLDevice Enter ...");
    // The reset report is queued before the close call, so it runs while the device is still open.
    ReportReset();
    PostIoControl(YL_IOCTL_CLOSE_DEVICE);
    version_ = 0;
    serialNo_.clear();
    Disconnect();
    Info("CloseYLDevice Leave .");
}

void TYealink::Connect() {
    // Set before the timer update, so WantsTick is false and the own timer stops.
    connected_ = true;
    SetTimerEnabled(false);
    Info("DoConnect Enter ...");
    if (OnConnect) OnConnect(*this);
    Info("DoConnect Leave .");
}

void TYealink::Disconnect() {
    // Cleared before the timer update, so an active driver starts trying to reopen.
    connected_ = false;
    SetTimerEnabled(true);
    Info("DoDisConnect Enter ...");
    if (OnDisconnect) OnDisconnect(*this);
    Info("DoDisConnect Leave .");
}

void TYealink::Report(std::int32_t code, std::uint8_t state, std::string input) {
    // reportState_ changes only while connected, so reports made before connecting leave it at 0.
    if (!connected_) return;
    reportState_ = state;
    PostIoControl(code, std::move(input));
}

void TYealink::ReportIdle() {
    // The states kept in reportState_: 1 idle, 0 reset, 2 incoming, 3 callout, 4 ringback, 5
    // talking.
    Report(YL_IOCTL_REPORT_IDLE, 1);
}
void TYealink::ReportReset() {
    Report(YL_IOCTL_REPORT_RESET, 0);
}
void TYealink::ReportIncoming(const std::string& number) {
    Report(YL_IOCTL_REPORT_INCOMING, 2, number);
}
void TYealink::ReportCallout(const std::string& number) {
    if (!connected_) return;
    Info("ReportCallout ...");
    // An empty number is logged and nothing is sent, so the state stays as it was.
    if (number.empty()) {
        Info("Call Number is Null");
        return;
    }
    Report(YL_IOCTL_REPORT_CALLOUT, 3, number);
}
void TYealink::ReportRingback() {
    if (!connected_) return;
    Info("ReportRingback Enter ...");
    Report(YL_IOCTL_REPORT_RINGBACK, 4);
    Info("ReportRingback Leave.");
}
void TYealink::ReportTalking() {
    Report(YL_IOCTL_REPORT_TALKING, 5);
}

void TYealink::HandleCallback(std::int32_t code, std::intptr_t value,
                              const std::vector<std::uint8_t>& text) {
    // Once another program holds the handset, every error callback is ignored without a log line.
    if (code == kError && otherOpened_) return;
    const std::string head = "ProcessDeviceEvent (" + CallbackName(code) + ", " + Hex(value) + ")";
    Info(head + " Enter ...");
    // Drops the zero that DeviceCallback appended.
    const std::string str =
        text.empty() ? std::string() : std::string(text.begin(), text.end() - 1);
    // A text code whose text was missing is logged as a warning and dropped.
    if (IsTextCode(code) && text.empty()) {
        LogFmt(jx::LOG_WARN, CallbackName(code) + " without its text dropped.");
        Info(head + " Leave .");
        return;
    }
    switch (code) {
        case kVersion:
            version_ = std::uint32_t(value);
            // The version callback triggers a state-byte read into stateByte_.
            PostIoControl(YL_IOCTL_GET_STATE, {}, true);
            break;
        case kSerialNo:
            serialNo_ = str;
            break;
        case kKeyBufChanged:
            Info("DoKeyBufferChanged Enter , Text = " + str);
            if (OnKeyBufferChanged) OnKeyBufferChanged(*this, str);
            Info("DoKeyBufferChanged Leave , Text = " + str);
            break;
        case kKeyDown: {
            // Only the low byte is the key: 0x191 gives 145.
            const std::uint8_t key = std::uint8_t(value & 0xFF);
            Info("DoKeyPress Enter , Key = " + std::to_string(key));
            if (OnKeyPress) OnKeyPress(*this, key);
            Info("DoKeyPress Leave , Key = " + std::to_string(key));
            break;
        }
        case kOffHook:
            Info("DoPickup Enter ...");
            if (OnPickup) OnPickup(*this);
            Info("DoPickup Leave .");
            break;
        case kHangup:
            Info("DoHangup Enter ...");
            if (OnHangup) OnHangup(*this);
            Info("DoHangup Leave .");
            break;
        case kWarning:
            LogFmt(jx::LOG_ERROR, SystemMessage(value));
            break;
        case kError:
            // 183 marks the handset held by another program: it stays connected, and WantsTick and
            // Open then refuse all tries. 259 closes without a log line; any other value closes
            // and logs the system text.
            if (value == 183) {
                otherOpened_ = true;
                LogFmt(jx::LOG_ERROR, "Other Program have opened USB Phone!");
                Info("DoOtherOpenedDevice Enter ...");
                if (OnOtherOpened) OnOtherOpened(*this);
                Info("DoOtherOpenedDevice Leave .");
                SetTimerEnabled(false);
            } else if (value == 259) {
                Close();
            } else {
                Close();
                LogFmt(jx::LOG_ERROR, SystemMessage(value));
            }
            break;
        default:
            break;
    }
    Info(head + " Leave .");
}

int TYealink::FindWaveInDevice() const {
    // Tries the handset's own audio device name, then the generic USB audio name, each first with
    // -1, -1 and then with 1, 101; -1 when none is found.
    int n = ombrix::FindWaveInDevice(-1, -1, "Yealink USB Audio Device", false);
    if (n < 0) n = ombrix::FindWaveInDevice(1, 101, "Yealink USB Audio Device", false);
    if (n < 0) n = ombrix::FindWaveInDevice(-1, -1, "USB Audio", false);
    if (n < 0) n = ombrix::FindWaveInDevice(1, 101, "USB Audio", false);
    return n;
}

int TYealink::FindWaveOutDevice() const {
    // Same order as the input search, with 100 in place of 101.
    int n = ombrix::FindWaveOutDevice(-1, -1, "Yealink USB Audio Device", false);
    if (n < 0) n = ombrix::FindWaveOutDevice(1, 100, "Yealink USB Audio Device", false);
    if (n < 0) n = ombrix::FindWaveOutDevice(-1, -1, "USB Audio", false);
    if (n < 0) n = ombrix::FindWaveOutDevice(1, 100, "USB Audio", false);
    return n;
}

}  // namespace ombrix
