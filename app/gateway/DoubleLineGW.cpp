/*
 * Drives a two-line USB telephone gateway through a device library loaded at construction, with a
 * telephone line and a VoIP line sharing one gateway that tracks the foreground line and sends
 * numbered device commands. Window messages reach HandleDeviceMessage, which reads the event
 * buffer and turns hook, caller-id, key and online events into line callbacks. While the device is
 * open a heartbeat thread sends command 13, and a ring thread sends bursts of command 6.
 * ringMutex_ guards the handoff of the ring thread between StartRing, FinishRing, StopRing and the
 * destructor.
 */
#include "gateway/DoubleLineGW.h"

#include <cstring>

#include "tones/WaveUtils.h"

namespace ombrix {

using namespace std::chrono_literals;

namespace {

// Default for wait_: blocks on the event for up to timeout and returns its result, true when the
// event was set.
bool DefaultWait(jx::TJxEvent& event, std::chrono::milliseconds timeout) {
    return event.Wait(timeout);
}

}  // namespace

// --- threads -----------------------------------------------------------------

// Rings the handset: bursts of command 6. A single ring ends 6.1 s after the
// last burst unless woken for another; a continuous one runs until stopped.
class TDoubleLineGW::TRingThread : public jx::TJxThread {
public:
    TRingThread(TDoubleLineGW& gateway, bool continuous)
        : gateway_(gateway), continuous_(continuous) {}
    ~TRingThread() override { End(); }

    void Wake() { wake_.Set(); }
    // Setting the wake event after Terminate makes a wait in progress return at once instead of
    // running out its 100 ms slice before WaitFor can join.
    void End() {
        Terminate();
        wake_.Set();
        WaitFor();
    }
    bool Done() const { return done_; }
    void MarkDone() { done_ = true; }
    jx::TJxEvent& WakeEvent() { return wake_; }

protected:
    // In continuous mode a Wake only cuts one 100 ms wait short, so the next burst still comes
    // after about 5.1 s. In single mode a Wake starts a new burst at once, and a quiet 6.1 s hands
    // the decision to FinishRing.
    void Execute() override {
        if (continuous_) {
            while (!Terminated()) {
                gateway_.Command(6, false);
                for (int i = 0; i < 51 && !Terminated(); ++i) gateway_.wait_(wake_, 100ms);
            }
            return;
        }
        while (!Terminated()) {
            gateway_.Command(6, false);
            bool woken = false;
            for (int i = 0; i < 61 && !Terminated() && !woken; ++i) {
                woken = gateway_.wait_(wake_, 100ms);
            }
            // Returning here skips FinishRing, so a stopped ring never marks itself done or sets
            // the telephone line idle.
            if (Terminated()) return;
            if (!woken && gateway_.FinishRing(*this)) return;
        }
    }

private:
    TDoubleLineGW& gateway_;
    const bool continuous_;
    // Auto reset means each Wake is consumed by exactly one wait, including the Wait(0ms) check in
    // FinishRing.
    jx::TJxEvent wake_{false, false};  // auto reset
    // Atomic because the ring thread writes it while other threads read it through Ringing and
    // StartRing.
    std::atomic<bool> done_{false};
};

// Keeps the device alive: command 13 every 80 sleeps of 500 ms.
class TDoubleLineGW::THeartThread : public jx::TJxThread {
public:
    explicit THeartThread(TDoubleLineGW& gateway) : gateway_(gateway) {}
    ~THeartThread() override {
        Terminate();
        stop_.Set();
        WaitFor();
    }

protected:
    // 80 sleeps of 500 ms put about 40 s between heartbeats. stop_ stays set once set, so every
    // wait after shutdown returns true at once.
    void Execute() override {
        int sleeps = 0;
        while (!Terminated()) {
            if (gateway_.wait_(stop_, 500ms) || Terminated()) return;
            if (++sleeps == 80) {
                sleeps = 0;
                gateway_.Command(13, false);
            }
        }
    }

private:
    TDoubleLineGW& gateway_;
    jx::TJxEvent stop_{true, false};
};

// --- lines -------------------------------------------------------------------

TCustomLine::TCustomLine(TDoubleLineGW& gateway, jx::TLogMethod log)
    : jx::TJxObject(std::move(log)), gateway_(gateway) {}

void TCustomLine::DoHangup() {
    Trace("DoHangup ...");
    // The state is reset before the callback, so the callback already sees the line as Idle.
    state_ = Idle;
    if (OnHangup) OnHangup(*this);
    Trace("DoHangup success.");
}

void TCustomLine::DoPickup() {
    Trace("DoPickup ...");
    if (OnPickup) OnPickup(*this);
    Trace("DoPickup success.");
}

void TCustomLine::DoOnline() {
    Trace("DoOnline ...");
    state_ = Idle;
    if (OnOnline) OnOnline(*this);
    Trace("DoOnline success.");
}

void TCustomLine::DoOffline() {
    Trace("DoOffline ...");
    state_ = Idle;
    if (OnOffline) OnOffline(*this);
    Trace("DoOffline success.");
}

void TCustomLine::SetForeground() {
    gateway_.foreground_ = this;
}

void TCustomLine::ReportIncoming(const std::string& number) {
    Trace("ReportIncoming ...");
    state_ = Ringing;
    if (OnIncoming) OnIncoming(*this, number);
    Trace("ReportIncoming success.");
}

void TCustomLine::SetIdle() {
    state_ = Idle;
}
void TCustomLine::SetTalking() {
    state_ = Talking;
}
void TCustomLine::EndTalk() {
    state_ = Idle;
}
void TCustomLine::Clear() {
    state_ = Idle;
}
void TCustomLine::SetOffHook() {
    // Only Idle moves to OffHook; a Ringing or Talking line keeps its state.
    std::uint8_t idle = Idle;
    state_.compare_exchange_strong(idle, OffHook);
}

void TCustomLine::ReportDTMFPress(char key) {
    Trace("ReportDTMFPress ...");
    Trace(std::string("ReportDTMFPress DTMF:") + key + " ");
    if (OnDTMF) OnDTMF(*this, key);
    Trace("ReportDTMFPress success.");
}

// Acts only on a change, so the device repeating the same hook state fires no callback twice.
void TCustomLine::SetHook(bool onHook) {
    if (onHook == onHook_) return;
    onHook_ = onHook;
    if (onHook) {
        DoHangup();
    } else {
        DoPickup();
    }
}

void TCustomLine::SetOnline(bool online) {
    if (online == online_) return;
    online_ = online;
    if (online) {
        DoOnline();
    } else {
        DoOffline();
    }
}

// Only a ringing line turns into a call on pickup; picking up while Idle leaves it Idle.
void TPSTNLine::DoPickup() {
    TCustomLine::DoPickup();
    std::uint8_t ringing = Ringing;
    state_.compare_exchange_strong(ringing, Talking);
}

void TPSTNLine::DoOnline() {
    TCustomLine::DoOnline();
    if (gateway_.VoIPLine().State() == Idle && gateway_.DefaultLine() == 0) SetForeground();
}

void TPSTNLine::DoOffline() {
    TCustomLine::DoOffline();
    // Going offline hands the foreground to the VoIP line.
    gateway_.VoIPLine().SetForeground();
}

void TPSTNLine::SetForeground() {
    Trace("SetForeground ...");
    if (CheckOnline && !online_) {
        Trace("SetForeground exit, Line is Offline.");
        return;
    }
    // Any ring is stopped and joined before command 10 switches the device to this line.
    gateway_.StopRing();
    gateway_.Command(10, true);
    TCustomLine::SetForeground();
    Trace("SetForeground success.");
}

TVoIPLine::TVoIPLine(TDoubleLineGW& gateway, jx::TLogMethod log)
    : TCustomLine(gateway, std::move(log)) {
    // Starts online, so its SetForeground passes the CheckOnline test from construction.
    online_ = true;
}

void TVoIPLine::SetForeground() {
    Trace("SetForeground ...");
    if (CheckOnline && !online_) {
        Trace("SetForeground exit, Line is Offline.");
        return;
    }
    gateway_.Command(9, true);
    TCustomLine::SetForeground();
    Trace("SetForeground success.");
}

// --- gateway -----------------------------------------------------------------

TDoubleLineGW::TDoubleLineGW(platform::Handle window, jx::TLogMethod log, std::string libraryName,
                             TGatewayWait wait)
    : jx::TJxObject(std::move(log)),
      window_(window),
      libraryName_(std::move(libraryName)),
      wait_(wait ? std::move(wait) : TGatewayWait(DefaultWait)) {
    // Both lines are created before the library is loaded, because SelectLine(0) below needs them
    // even when the library cannot be used.
    pstn_ = std::make_unique<TPSTNLine>(*this, log_);
    voip_ = std::make_unique<TVoIPLine>(*this, log_);

    std::string error;
    if (library_.OpenFromProgramFolder(libraryName_, &error)) {
        api_.init = library_.Function<PcSmartPhone_InitDevice>("InitDevice");
        api_.open = library_.Function<PcSmartPhone_OpenUsbDevice>("OpenUsbDevice");
        api_.close = library_.Function<PcSmartPhone_CloseUsbDevice>("CloseUsbDevice");
        api_.detect = library_.Function<PcSmartPhone_DetectDevice>("DetectDevice");
        api_.process = library_.Function<PcSmartPhone_ProcessEvent>("ProcessEvent");
        api_.command = library_.Function<PcSmartPhone_DeviceCommand>("DeviceCommand");
        // All six functions are required; if any one is missing, none of them is used.
        loaded_ =
            api_.init && api_.open && api_.close && api_.detect && api_.process && api_.command;
        if (!loaded_) error = "a function is missing";
    }
    if (!loaded_) {
        LogFmt(jx::LOG_ERROR,
               "Device library " + libraryName_ + " not usable, no gateway: " + error);
        library_.Close();
        // With api_ cleared, Command's null check turns every later command into a no-op.
        api_ = {};
    }
    // Selecting the telephone line at creation; it stays in the back while offline.
    SelectLine(0);
}

// Close runs first so the heartbeat is joined. The ring thread is moved out under the lock but
// joined outside it, since the thread may be blocked taking ringMutex_ in FinishRing.
TDoubleLineGW::~TDoubleLineGW() {
    Close();
    std::unique_ptr<TRingThread> ring;
    {
        std::lock_guard lock(ringMutex_);
        ring = std::move(ring_);
    }
    ring.reset();
}

void TDoubleLineGW::Command(std::uint8_t command, bool withBuffer) {
    if (!api_.command) return;
    api_.command(command, withBuffer ? eventBuffer_ : nullptr,
                 withBuffer ? int(kEventBufferSize) : 0);
}

void TDoubleLineGW::SetActive(bool active) {
    if (active == opened_) return;
    if (active) {
        Open();
    } else {
        Close();
    }
}

void TDoubleLineGW::Open() {
    LogFmt(jx::LOG_INFO, "Open ...");
    if (opened_) {
        LogFmt(jx::LOG_INFO, "Close exit, DoubleLineGW already Open.");
        return;
    }
    if (loaded_) {
        api_.init("NUV", 0x324, 4);
        // Only a nonzero result from open counts as opened; init runs again before each attempt.
        opened_ = api_.open(window_, DEVICE_MSG_EVENT) != 0;
    }
    if (!opened_) {
        LogFmt(jx::LOG_INFO, "Open fail.");
        return;
    }
    // The heartbeat starts only after a successful open, then OnOpen runs, then commands 1 and 5
    // are sent in that order.
    heart_ = std::make_unique<THeartThread>(*this);
    heart_->Start();
    if (OnOpen) OnOpen(*this);
    Command(1, false);
    Command(5, false);
    LogFmt(jx::LOG_INFO, "Open success.");
}

void TDoubleLineGW::Close() {
    LogFmt(jx::LOG_INFO, "Close ...");
    if (!opened_) {
        LogFmt(jx::LOG_INFO, "Close exit, DoubleLineGW not Open.");
        return;
    }
    // Joining the heartbeat first keeps command 13 from going to a device that is being closed.
    heart_.reset();
    const bool check = pstn_->CheckOnline;
    // CheckOnline is cleared so the telephone line is forced to the foreground even when it is
    // offline; the flag is restored afterwards.
    pstn_->CheckOnline = false;
    pstn_->SetForeground();
    pstn_->CheckOnline = check;
    api_.close();
    opened_ = false;
    LogFmt(jx::LOG_INFO, "Close success.");
    if (OnClose) OnClose(*this);
}

void TDoubleLineGW::DetectDevice() {
    if (!loaded_) return;
    const int n = api_.detect();
    // A nonzero detect result with the device closed opens it, and zero with the device open
    // closes it. Any other combination does nothing, so repeated calls are harmless.
    if (n != 0 && !opened_) {
        Open();
    } else if (n == 0 && opened_) {
        Close();
    }
}

void TDoubleLineGW::HandleDeviceMessage(platform::WParam wParam, platform::LParam lParam) {
    // Only message 5 while the device is open is handled. Bit 2 of lParam sets the VoIP hook
    // state; with bit 1 set, nothing further is processed, so lParam 3 puts the VoIP line on hook
    // and stops.
    if (wParam != 5 || !opened_) return;
    std::memset(eventBuffer_, 0, sizeof eventBuffer_);
    voip_->SetHook((lParam & 2) != 0);
    if (lParam & 1) return;
    const int type = api_.process(eventBuffer_, int(kEventBufferSize));
    switch (type) {
        case 1:
        case 2: {
            // The number ends at its NUL or at the end of the buffer.
            const char* text = reinterpret_cast<const char*>(eventBuffer_ + 17);
            // The caller id is kept in callerId_ so a type 5 event can report it again.
            callerId_.assign(text, strnlen(text, kEventBufferSize - 17));
            pstn_->ReportIncoming(callerId_);
            break;
        }
        case 3: {
            const std::uint8_t n = eventBuffer_[3];
            char key = 0;
            // Byte 3 maps as follows: 0 to 9 give digits, 10 gives '0', 11 gives '*' and 12 gives
            // '#'; 13 or more is dropped. A key goes only to the foreground line.
            if (n <= 9) {
                key = char('0' + n);
            } else if (n == 10) {
                key = '0';
            } else if (n == 11) {
                key = '*';
            } else if (n == 12) {
                key = '#';
            }
            if (key == 0) {
                LogFmt(jx::LOG_WARN,
                       "Key event with unknown key number " + std::to_string(n) + " dropped.");
            } else if (foreground_) {
                foreground_->ReportDTMFPress(key);
            }
            break;
        }
        case 4:
            // Online is applied before hook, so the online callbacks run before pickup or hangup.
            // For example, 0x03 means online and off hook, and 0x02 means online and on hook.
            pstn_->SetOnline((eventBuffer_[4] & 2) != 0);
            pstn_->SetHook((eventBuffer_[4] & 1) == 0);
            break;
        case 5:
            pstn_->ReportIncoming(callerId_);
            break;
        default:
            LogFmt(jx::LOG_WARN,
                   "Device event of unknown type " + std::to_string(type) + " dropped.");
            break;
    }
}

void TDoubleLineGW::SelectLine(std::uint8_t line) {
    if (line == defaultLine_ && default_) return;
    defaultLine_ = line;
    default_ = line == 0 ? static_cast<TCustomLine*>(pstn_.get()) : voip_.get();
    default_->SetForeground();
}

bool TDoubleLineGW::Ringing() const {
    std::lock_guard lock(ringMutex_);
    // Reports false once a single ring has finished by itself, even before its thread is joined.
    return ring_ && !ring_->Done();
}

void TDoubleLineGW::StartRing(bool continuous) {
    // Declared before the lock_guard so it is destroyed after the lock is released, joining an
    // ended thread without holding ringMutex_.
    std::unique_ptr<TRingThread> finished;
    std::lock_guard lock(ringMutex_);
    // A live ring is only woken; the continuous argument of this call is then ignored.
    if (ring_ && !ring_->Done()) {
        ring_->Wake();
        return;
    }
    // A ring that ended by itself is joined here (its thread has returned or
    // is about to).
    finished = std::move(ring_);
    ring_ = std::make_unique<TRingThread>(*this, continuous);
    ring_->Start();
}

bool TDoubleLineGW::FinishRing(TRingThread& thread) {
    std::lock_guard lock(ringMutex_);
    // Checking for a late wake and marking done happen under one lock. That way StartRing either
    // wakes this thread before the check or sees Done after it and starts a new thread.
    if (thread.Terminated()) return true;
    // A wake-up that came in after the last wait keeps the ring going.
    if (thread.WakeEvent().Wait(0ms)) return false;
    thread.MarkDone();
    // Ending a ring returns the telephone line to Idle.
    pstn_->SetIdle();
    return true;
}

void TDoubleLineGW::StopRing() {
    LogFmt(jx::LOG_INFO, "StopRing ...");
    std::unique_ptr<TRingThread> ring;
    {
        std::lock_guard lock(ringMutex_);
        // The thread is taken out under the lock but ended outside it, because End joins the
        // thread and the thread may be waiting for ringMutex_ in FinishRing.
        ring = std::move(ring_);
    }
    if (ring) {
        LogFmt(jx::LOG_INFO, "StopRing , _RingThread.Free ...");
        ring->End();
    }
    LogFmt(jx::LOG_INFO, "StopRing success.");
}

int TDoubleLineGW::FindWaveInDevice() const {
    // Searches by name with two sets of arguments, "C-Media USB Headphone" first and then "USB
    // Audio". The first non-negative result wins, and the result is negative if all four fail.
    int n = ombrix::FindWaveInDevice(-1, -1, "C-Media USB Headphone", false);
    if (n < 0) n = ombrix::FindWaveInDevice(1, 101, "C-Media USB Headphone", false);
    if (n < 0) n = ombrix::FindWaveInDevice(-1, -1, "USB Audio", false);
    if (n < 0) n = ombrix::FindWaveInDevice(1, 101, "USB Audio", false);
    return n;
}

int TDoubleLineGW::FindWaveOutDevice() const {
    int n = ombrix::FindWaveOutDevice(-1, -1, "C-Media USB Headphone", false);
    // Same search order as FindWaveInDevice, but the second argument set uses 100 instead of 101.
    if (n < 0) n = ombrix::FindWaveOutDevice(1, 100, "C-Media USB Headphone", false);
    if (n < 0) n = ombrix::FindWaveOutDevice(-1, -1, "USB Audio", false);
    if (n < 0) n = ombrix::FindWaveOutDevice(1, 100, "USB Audio", false);
    return n;
}

}  // namespace ombrix
