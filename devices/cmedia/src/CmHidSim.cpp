// Stand-in for the C-Media HID library: one simulated CM109 phone that tests
// plug, unplug and press keys on. It reports to the window exactly as the
// library does: arrival and removal when asked to re-check, keys and hook
// events while scanning.
#include <algorithm>
#include <memory>
#include <mutex>

#include "cmhid/CM_HID.h"
#include "platform/hid/simulator.h"
#include "platform/messages.h"

#define CM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct CmState {
    std::mutex mutex;
    platform::Handle window = platform::kNoTarget;
    uint32_t messages[8] = {};
    bool attached = false;
    bool reported = false;
    bool scanning = false;
    std::shared_ptr<platform::hid::SimulatedDevice> hid;
};

CmState& State() {
    static CmState state;
    return state;
}

// Reports a change of attachment the window has not heard of yet; lock held.
void Recheck(CmState& s) {
    if (s.window == platform::kNoTarget || s.attached == s.reported) return;
    s.reported = s.attached;
    platform::PostMessage(s.window, s.attached ? s.messages[0] : s.messages[1], 0, 0);
}

}  // namespace

CM_EXPORT int StartDeviceDetection(uintptr_t window, uint32_t arrived, uint32_t removed,
                                   uint32_t key, uint32_t hook, uint32_t spare1, uint32_t spare2,
                                   uint32_t spare3, uint32_t spare4) {
    CmState& s = State();
    std::lock_guard lock(s.mutex);
    s.window = window;
    const uint32_t m[8] = {arrived, removed, key, hook, spare1, spare2, spare3, spare4};
    std::copy(m, m + 8, s.messages);
    s.reported = false;
    Recheck(s);
    return 1;
}

CM_EXPORT int StartKeyScan(void) {
    CmState& s = State();
    std::lock_guard lock(s.mutex);
    s.scanning = s.attached;
    return s.scanning ? 1 : 0;
}

CM_EXPORT int StopKeyScan(void) {
    CmState& s = State();
    std::lock_guard lock(s.mutex);
    s.scanning = false;
    return 1;
}

CM_EXPORT void HandleUsbDeviceChange(uintptr_t, intptr_t) {
    CmState& s = State();
    std::lock_guard lock(s.mutex);
    Recheck(s);
}

CM_EXPORT int CloseDevice(void) {
    CmState& s = State();
    std::lock_guard lock(s.mutex);
    s.window = platform::kNoTarget;
    s.scanning = false;
    s.reported = false;
    return 1;
}

// --- controls for tests ------------------------------------------------------

// Plugs the phone: its HID interface appears and the system announces a device change.
CM_EXPORT void CmSim_Plug(void) {
    CmState& s = State();
    {
        std::lock_guard lock(s.mutex);
        if (s.attached) return;
        s.attached = true;
        s.hid = platform::hid::DeviceSimulator().Plug(0x0D8C, 0x000E, 0x0100, 5, false);
    }
    platform::hid::NotifyDeviceChange(platform::hid::kDeviceArrival, 0);
}

CM_EXPORT void CmSim_Unplug(void) {
    CmState& s = State();
    std::shared_ptr<platform::hid::SimulatedDevice> hid;
    {
        std::lock_guard lock(s.mutex);
        if (!s.attached) return;
        s.attached = false;
        s.scanning = false;
        hid = std::move(s.hid);
    }
    platform::hid::DeviceSimulator().Unplug(hid, false);
    platform::hid::NotifyDeviceChange(platform::hid::kDeviceRemoveComplete, 0);
}

// A keypad key (code 1-16 on the phone; any value is passed on). False when not scanning.
CM_EXPORT int CmSim_PressKey(int code) {
    CmState& s = State();
    std::lock_guard lock(s.mutex);
    if (!s.scanning || s.window == platform::kNoTarget) return 0;
    return platform::PostMessage(s.window, s.messages[2], static_cast<uintptr_t>(code), 0) ? 1 : 0;
}

// A hook event with the given wParam (4: handset lifted).
CM_EXPORT int CmSim_Hook(uintptr_t wParam) {
    CmState& s = State();
    std::lock_guard lock(s.mutex);
    if (!s.scanning || s.window == platform::kNoTarget) return 0;
    return platform::PostMessage(s.window, s.messages[3], wParam, 0) ? 1 : 0;
}

CM_EXPORT int CmSim_Scanning(void) {
    CmState& s = State();
    std::lock_guard lock(s.mutex);
    return s.scanning ? 1 : 0;
}
