// Driver of the USB handset: keeps trying to open it once a second, turns its
// callbacks into pick-up, hang-up, key and number-buffer events, and tells it
// the call state. Every control call is queued to the driver's own message
// target and runs on its loop, in posting order with the callbacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/JxSysUtils.h"
#include "platform/library.h"
#include "platform/main_loop.h"
#include "platform/messages.h"
#include "usbhandset/UsbHandset.h"

namespace ombrix {

class TYealink : public jx::TJxObject {
public:
    static constexpr const char* kLibraryName = "libUsbHandset.so";
    static constexpr platform::MessageId kMsgCallback = 0x556;
    static constexpr platform::MessageId kMsgControl = 0x557;
    static constexpr std::uintptr_t kReopenTimer = 1;
    static constexpr std::chrono::milliseconds kReopenInterval{1000};
    // Longest text taken from a callback.
    static constexpr std::size_t kMaxCallbackText = 256;

    enum : std::int32_t {
        YL_IOCTL_OPEN_DEVICE = 0,
        YL_IOCTL_CLOSE_DEVICE = 0xFFFF,
        YL_IOCTL_REPORT_IDLE = 0x1001,
        YL_IOCTL_REPORT_RESET = 0x1002,
        YL_IOCTL_REPORT_INCOMING = 0x1003,
        YL_IOCTL_REPORT_CALLOUT = 0x1004,
        YL_IOCTL_REPORT_RINGBACK = 0x1005,
        YL_IOCTL_REPORT_TALKING = 0x1006,
        YL_IOCTL_GET_STATE = 0x1009,
    };

    // loop: where the driver's target and timer live (the main loop when null).
    explicit TYealink(jx::TLogMethod log, std::string libraryName = kLibraryName,
                      platform::MessageLoop* loop = nullptr);
    ~TYealink() override;

    std::function<void(TYealink&)> OnHangup;
    std::function<void(TYealink&)> OnPickup;
    std::function<void(TYealink&, const std::string&)> OnKeyBufferChanged;
    std::function<void(TYealink&, std::uint8_t)> OnKeyPress;
    std::function<void(TYealink&)> OnOtherOpened;
    std::function<void(TYealink&)> OnDisconnect;
    std::function<void(TYealink&)> OnConnect;

    void SetActive(bool active);
    void ReportIdle();
    void ReportReset();
    void ReportIncoming(const std::string& number);
    void ReportCallout(const std::string& number);
    void ReportRingback();
    void ReportTalking();
    int FindWaveInDevice() const;
    int FindWaveOutDevice() const;
    // Queues one control call; it runs on the driver's loop.
    void PostIoControl(std::int32_t code, std::string input = {}, bool wantsStateByte = false);

    // The open attempts run on the owner's once-a-second tick instead of the
    // driver's own timer: changed runs whenever WantsTick may have changed.
    void UseSharedTick(std::function<void()> changed);
    // An open attempt is due each second: active, library loaded, not open and
    // not held by another program, and a handset may be there.
    bool WantsTick() const;
    // One tick of the shared timer: an open attempt when one is due.
    void Tick();
    // Arrivals of devices are announced (the system's device watch runs): after
    // a failed open the driver waits for one instead of trying every second.
    void SetArrivalsWatched(bool watched);
    // A device arrived: the next tick tries to open again.
    void DeviceArrived();

    bool Active() const { return active_; }
    bool Connected() const { return connected_; }
    bool OtherOpened() const { return otherOpened_; }
    bool LibraryLoaded() const { return ioControl_ != nullptr; }
    std::uint8_t ReportState() const { return reportState_; }
    std::uint8_t StateByte() const { return stateByte_; }
    std::uint32_t Version() const { return version_; }
    const std::string& SerialNo() const { return serialNo_; }
    platform::Handle Window() const { return window_; }

    // Log name of a callback code; its decimal number when unlisted.
    static std::string CallbackName(std::int32_t code);

private:
    struct ControlCall {
        std::int32_t code = 0;
        std::string input;
        bool wantsStateByte = false;
    };

    static void DeviceCallback(std::int32_t code, std::intptr_t value, std::uintptr_t context);
    platform::LResult WindowProc(const platform::Message& m);
    void RunNextControl();
    void RunControl(const ControlCall& call);
    void HandleCallback(std::int32_t code, std::intptr_t value,
                        const std::vector<std::uint8_t>& text);
    void OnTimer();
    void Open();
    void Close();
    void Connect();
    void Disconnect();
    void Report(std::int32_t code, std::uint8_t state, std::string input = {});
    void SetTimerEnabled(bool enabled);
    void Info(const std::string& text) { LogFmt(jx::LOG_INFO, text); }

    platform::Library library_;
    UsbHandset_DeviceIoControl ioControl_ = nullptr;
    platform::Handle window_ = platform::kNoTarget;
    void* device_ = nullptr;
    std::mutex controlsMutex_;
    std::deque<ControlCall> controls_;
    bool active_ = false;
    bool connected_ = false;
    bool otherOpened_ = false;
    // The last open failed: further failing retries log nothing until the
    // outcome changes, so an absent handset costs no log lines.
    bool openFailing_ = false;
    std::function<void()> tickChanged_;  // set: the owner's tick drives the attempts
    bool arrivalsWatched_ = false;
    // The last open failed and no device arrived since: no handset is there.
    bool awaitingArrival_ = false;
    std::uint8_t reportState_ = 0;
    std::uint8_t stateByte_ = 0;
    std::uint32_t version_ = 0;
    std::string serialNo_;
};

}  // namespace ombrix
