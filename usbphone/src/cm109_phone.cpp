/*
 * Serves one kind of USB phone, given its vendor and product ids, through an HID library loaded
 * from the program folder by name. StartWatch binds the library's functions and starts its device
 * detection on this window, which then receives arrival, removal, key and hook messages.
 * WindowProc turns these into presence reports and key characters for PhoneList and starts or
 * stops key scanning. OnDestroy stops scanning and closes the device only when binding succeeded.
 */
#include "cm109_phone.h"

#include "phone_list.h"

namespace pelkomora {

CM109Phone::CM109Phone(std::string libraryName)
    : CPhoneWnd(0x0D8C, 0x000E), libraryName_(std::move(libraryName)) {}

// startDetection_ doubles as the bound flag: a later call returns the first outcome without
// reopening, and any missing export clears it so every later call fails.
bool CM109Phone::Bind() {
    if (library_.IsOpen()) return startDetection_ != nullptr;
    if (!library_.OpenFromProgramFolder(libraryName_)) return false;
    startDetection_ = library_.Function<CmStartDeviceDetectionFn>("StartDeviceDetection");
    startKeyScan_ = library_.Function<CmStartKeyScanFn>("StartKeyScan");
    stopKeyScan_ = library_.Function<CmStopKeyScanFn>("StopKeyScan");
    deviceChange_ = library_.Function<CmHandleUsbDeviceChangeFn>("HandleUsbDeviceChange");
    closeDevice_ = library_.Function<CmCloseDeviceFn>("CloseDevice");
    if (!startDetection_ || !startKeyScan_ || !stopKeyScan_ || !deviceChange_ || !closeDevice_) {
        startDetection_ = nullptr;
        return false;
    }
    return true;
}

void CM109Phone::StartWatch() {
    // Without the library no CM109 phone is ever reported; the window still exists.
    if (!Bind()) return;
    startDetection_(hwnd(), kArrived, kRemoved, kKey, kHook, 0x504, 0x505, 0x506, 0x507);
}

// Index 0 is unused so code 1 maps to '1'; codes outside 1 to 16 give 0, which WindowProc drops.
char CM109Phone::KeyForCode(int code) {
    static constexpr char kKeys[17] = {0,   '1', '2', '3', 'Q', '4', '5', '6', 'U',
                                       '7', '8', '9', 'V', '*', '0', '#', 'T'};
    return code >= 1 && code <= 16 ? kKeys[code] : 0;
}

platform::LResult CM109Phone::WindowProc(const platform::Message& msg) {
    // Messages can arrive even when binding failed, so library functions are called only when
    // bound.
    const bool bound = startDetection_ != nullptr;
    switch (msg.id) {
        case kArrived:
            PhoneList::Instance().ReportPhonePresence(this, 1);
            if (bound) startKeyScan_();
            break;
        case kRemoved:
            PhoneList::Instance().ReportPhonePresence(this, 0);
            if (bound) stopKeyScan_();
            break;
        case kKey:
            // Only the low byte of wParam carries the keypad code.
            if (const char key = KeyForCode(static_cast<int>(msg.wParam & 0xFF))) {
                PhoneList::Instance().PostPhoneKey(this, key);
            }
            break;
        case kHook:
            if (msg.wParam == 4) PhoneList::Instance().PostPhoneKey(this, 'P');
            break;
        case kMsgDeviceChange:
            if (bound) deviceChange_(msg.wParam, msg.lParam);
            break;
        default:
            break;
    }
    return 0;
}

void CM109Phone::OnDestroy() {
    // The base teardown runs first; the library is told to stop only if it was bound.
    CPhoneWnd::OnDestroy();
    if (startDetection_) {
        stopKeyScan_();
        closeDevice_();
    }
}

}  // namespace pelkomora
