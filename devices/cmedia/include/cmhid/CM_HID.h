#pragma once
// The C-Media HID library's interface: detection of a CM109 phone, its key
// scan and its hook switch, reported as messages to a window.

#include <cstdint>

extern "C" {

typedef int (*CmStartDeviceDetectionFn)(uintptr_t window, uint32_t arrived, uint32_t removed,
                                        uint32_t key, uint32_t hook, uint32_t spare1,
                                        uint32_t spare2, uint32_t spare3, uint32_t spare4);
typedef int (*CmStartKeyScanFn)(void);
typedef int (*CmStopKeyScanFn)(void);
typedef void (*CmHandleUsbDeviceChangeFn)(uintptr_t wParam, intptr_t lParam);
typedef int (*CmCloseDeviceFn)(void);

// The simulator's controls (exported by the simulated library only).
void CmSim_Plug(void);
void CmSim_Unplug(void);
int CmSim_PressKey(int code);
int CmSim_Hook(uintptr_t wParam);
int CmSim_Scanning(void);
}

// File name of the library in the program folder.
inline constexpr const char* kCmHidLibrary = "libCM_HID.so";
