/*
 * Drives TigerJet phones through a library loaded at run time, whose notifications arrive as
 * messages on this driver's window. StartWatch loads the library and gives it the window. An
 * arrival records the device and sets a 3-second start timer; when it fires, a model is made for
 * the product id, the mixer is opened and the phone is reported present. A 10 ms poll timer,
 * rearmed while the model asks, reads keys. Removal of the current device marks it gone, so the
 * next poll reports absence and closes everything; OnDestroy undoes all of it and unloads the
 * library.
 */
#include "tj_ip_phone.h"

#include <chrono>
#include <cstring>

#include "phone_list.h"
#include "platform/main_loop.h"

namespace pelkomora {

namespace {
constexpr const char* kTextNoLibrary =
    "Can't load tjipsys.dll. Please reinstall \nyour software and try again.";
constexpr const char* kTextNoMixer =
    "Cannot open mixer device for volume control. Please make sure the device name is correct.";
}  // namespace

TjIpPhone::TjIpPhone(std::string libraryName)
    : CPhoneWnd(0x06E6, 0xF210), libraryName_(std::move(libraryName)) {}

TjIpPhone::~TjIpPhone() {
    Model.reset();
}

void TjIpPhone::StartWatch() {
    // When the library is already loaded only the notify window is handed over again, since a
    // refresh may have made a new window.
    if (library_.IsOpen()) {
        bus_.Call(kTjNotifyWindow, static_cast<intptr_t>(hwnd()), nullptr);
        return;
    }
    TjIpSysCallFn call = nullptr;
    if (library_.OpenFromProgramFolder(libraryName_)) {
        call = library_.Function<TjIpSysCallFn>("TjIpSysCall");
    }
    // A missing library or entry point shows a message and leaves bus_ as before, so later calls
    // return 0 if no library was ever loaded.
    if (!call) {
        ShowMessageBox(kTextNoLibrary);
        library_.Close();
        return;
    }
    bus_ = TjBus(call);
    bus_.Call(kTjNotifyWindow, static_cast<intptr_t>(hwnd()), nullptr);
}

void TjIpPhone::ReleaseLibrary() {
    bus_ = TjBus(nullptr);
    library_.Close();
}

void TjIpPhone::MixerSettings(int productId) {
    if (!MixerOpen) return;
    // The setting goes to mixer B and then A, each followed by a reading into the same local.
    TjMixerSetting setting{0x7FFF, productId};
    int32_t reading = 0;
    bus_.Call(kTjMixerSettingB, 0, &setting);
    bus_.Call(kTjMixerReadingB, 0, &reading);
    bus_.Call(kTjMixerSettingA, 0, &setting);
    bus_.Call(kTjMixerReadingA, 0, &reading);
}

void TjIpPhone::PostModelKey(int code) {
    // A result of 0 from TjKeyToPhoneKey means no key, and nothing is posted.
    if (const char key = TjKeyToPhoneKey(code)) PhoneList::Instance().PostPhoneKey(this, key);
}

platform::LResult TjIpPhone::WindowProc(const platform::Message& msg) {
    switch (msg.id) {
        case kMsgDeviceChange:
            bus_.Call(kTjDeviceChange, static_cast<intptr_t>(msg.wParam),
                      reinterpret_cast<void*>(msg.lParam));
            break;
        case kMsgMixerChange:
            bus_.Call(kTjMixerChange, static_cast<intptr_t>(msg.wParam),
                      reinterpret_cast<void*>(msg.lParam));
            MixerSettings(CurrentDevice);
            return 1;
        case kTjMsgArrived:
            ++PendingArrivals;
            // Only an arrival while no device is current is used; other arrivals are only counted
            // in PendingArrivals.
            if (CurrentDevice == 0) {
                CurrentDevice = static_cast<int>(msg.lParam);
                MixerSettings(CurrentDevice);
                platform::SetTimer(hwnd(), kStartTimer, std::chrono::milliseconds(3000));
            }
            break;
        case kTjMsgRemoved:
            --PendingArrivals;
            // Closing is left to the poll timer. The running poll is cancelled, DeviceGone is set,
            // and a new 10 ms timer lets PollDevice report absence.
            if (msg.lParam == CurrentDevice) {
                if (Model) {
                    platform::KillTimer(hwnd(), kPollTimer);
                    DeviceGone = true;
                    MixerSettings(0);
                    platform::SetTimer(hwnd(), kPollTimer, std::chrono::milliseconds(10));
                }
                CurrentDevice = 0;
            }
            break;
        case kTjMsgKey:
            if (Model) PostModelKey(Model->TranslateUsage(static_cast<int>(msg.wParam)));
            break;
        case platform::kMsgTimer:
            // Timers fire once here: each is killed on firing, and only the code that wants
            // another rearms it.
            platform::KillTimer(hwnd(), msg.wParam);
            if (msg.wParam == kStartTimer) StartDevice();
            if (msg.wParam == kPollTimer) PollDevice();
            break;
        default:
            break;
    }
    return 0;
}

void TjIpPhone::StartDevice() {
    if (!Model) {
        TjDeviceRecord record{};
        bus_.Call(kTjReadDeviceRecord, 0, &record);
        // CurrentDevice is replaced by the product id from the device record, not the arrival's
        // lParam.
        CurrentDevice = record.productId;
        Model = CreateTjModel(CurrentDevice, bus_, debounce_);
        if (Model) {
            Model->Open();
            if (Model->ArmPoll()) {
                platform::SetTimer(hwnd(), kPollTimer, std::chrono::milliseconds(10));
            }
        }
        TjMixerOpen open{};
        // strcpy assumes name holds at least four bytes.
        std::strcpy(open.name, "USB");
        open.window = static_cast<intptr_t>(hwnd());
        MixerOpen = bus_.Call(kTjOpenMixer, 0, &open);
        if (MixerOpen == 0) ShowMessageBox(kTextNoMixer);
        MixerSettings(CurrentDevice);
    }
    // A start with a model already made still reports presence, which makes this phone active
    // again.
    if (Model) PhoneList::Instance().ReportPhonePresence(this, 1);
}

void TjIpPhone::PollDevice() {
    if (DeviceGone) {
        DeviceGone = false;
        // PhoneList is told first, which stops any base ring, and then the model, mixer and device
        // are released.
        PhoneList::Instance().ReportPhonePresence(this, 0);
        Model.reset();
        MixerOpen = 0;
        bus_.Call(kTjCloseMixer, 0, nullptr);
        bus_.Call(kTjCloseDevice, 0, nullptr);
        return;
    }
    if (Model && Model->Poll()) PostModelKey(Model->GetKey());
    if (Model && Model->ArmPoll()) {
        platform::SetTimer(hwnd(), kPollTimer, std::chrono::milliseconds(10));
    }
}

int TjIpPhone::ChangeState(int state, const void* param) {
    if (static_cast<int16_t>(state) == 2) {
        // With state 2 the model rings Repeat times itself; the path is not used and no ring
        // thread starts. Other states silence the model with Ring(0) and return 0.
        if (!Model) return 0;
        RingRequest request{};
        if (param) std::memcpy(&request, param, sizeof(request));
        Model->Ring(request.Repeat);
        return 1;
    }
    if (Model) Model->Ring(0);
    return 0;
}

void TjIpPhone::OnDestroy() {
    CPhoneWnd::OnDestroy();
    bus_.Call(kTjStopNotify, 0, nullptr);
    Model.reset();
    MixerOpen = 0;
    bus_.Call(kTjCloseMixer, 0, nullptr);
    bus_.Call(kTjCloseDevice, 0, nullptr);
    // OnDestroy runs before DestroyWindow removes the target, so hwnd() is still valid for
    // KillTimer.
    platform::KillTimer(hwnd(), kPollTimer);
    DeviceGone = false;
    CurrentDevice = 0;
    PendingArrivals = 0;
    ReleaseLibrary();
}

}  // namespace pelkomora
