#pragma once

#include "cmhid/CM_HID.h"
#include "phone_wnd.h"
#include "platform/library.h"

namespace pelkomora {

// Phones on the C-Media CM109 chip, served through the C-Media HID library.
class CM109Phone : public CPhoneWnd {
public:
    static constexpr platform::MessageId kArrived = 0x500;
    static constexpr platform::MessageId kRemoved = 0x501;
    static constexpr platform::MessageId kKey = 0x502;
    static constexpr platform::MessageId kHook = 0x503;

    explicit CM109Phone(std::string libraryName = kCmHidLibrary);

    // Starts the library's device watch on this window.
    void StartWatch();
    // Keypad code (1-16) to key character; 0 for other codes.
    static char KeyForCode(int code);

protected:
    platform::LResult WindowProc(const platform::Message& msg) override;
    void OnDestroy() override;

private:
    bool Bind();

    std::string libraryName_;
    platform::Library library_;
    CmStartDeviceDetectionFn startDetection_ = nullptr;
    CmStartKeyScanFn startKeyScan_ = nullptr;
    CmStopKeyScanFn stopKeyScan_ = nullptr;
    CmHandleUsbDeviceChangeFn deviceChange_ = nullptr;
    CmCloseDeviceFn closeDevice_ = nullptr;
};

}  // namespace pelkomora
