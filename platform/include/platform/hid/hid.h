#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/export.h"
#include "platform/messages.h"

namespace platform::hid {

// One present HID device interface.
struct DeviceInfo {
    std::string path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t version = 0;
};

// An open HID device. Input reports always start with their report id byte,
// 0 for devices that do not number their reports.
class OMBRIX_PLATFORM_API Device {
public:
    virtual ~Device();
    // Waits at most `timeout` for one input report. Returns its length, 0 when
    // none came in time, -1 when the device failed or went away.
    virtual int ReadReport(std::span<uint8_t> buffer, std::chrono::milliseconds timeout) = 0;
    // Longest input report in bytes, report id byte included.
    virtual size_t InputReportLength() const = 0;
    virtual const DeviceInfo& Info() const = 0;
};

// Where devices come from: the system (hidapi over hidraw) or a simulator.
class OMBRIX_PLATFORM_API Backend {
public:
    virtual ~Backend();
    virtual std::vector<DeviceInfo> Enumerate() = 0;
    // Null when the device cannot be opened (gone, no access, held exclusively).
    virtual std::unique_ptr<Device> Open(const DeviceInfo& info) = 0;
};

OMBRIX_PLATFORM_API std::shared_ptr<Backend> MakeHidapiBackend();

// The process's backend: OMBRIX_HID=sim selects the simulator, anything else
// hidapi. SetBackend(nullptr) returns to that choice.
OMBRIX_PLATFORM_API std::shared_ptr<Backend> CurrentBackend();
OMBRIX_PLATFORM_API void SetBackend(std::shared_ptr<Backend> backend);

// The first of the first 33 present devices that opens and matches; a wanted
// value of 0 matches anything. Null when none.
OMBRIX_PLATFORM_API std::unique_ptr<Device> OpenDevice(uint16_t vendorId, uint16_t productId,
                                                       uint16_t version = 0);

// Sizes found in a report descriptor.
struct ReportLayout {
    bool numbered = false;  // the device uses report ids
    size_t inputBytes = 0;  // longest input report, without the id byte
};
OMBRIX_PLATFORM_API ReportLayout ParseReportDescriptor(std::span<const uint8_t> descriptor);

// --- device changes ---------------------------------------------------------

inline constexpr MessageId kMsgDeviceChange = 0x0219;
inline constexpr WParam kDeviceArrival = 0x8000;
inline constexpr WParam kDeviceRemoveComplete = 0x8004;

// Called on the thread that saw the change (a watcher thread or a simulator's
// caller): listeners should only post messages.
using DeviceChangeListener = std::function<void(WParam wParam, LParam lParam)>;
OMBRIX_PLATFORM_API int AddDeviceChangeListener(DeviceChangeListener listener);
// When this returns the listener is not running and will not run again.
OMBRIX_PLATFORM_API void RemoveDeviceChangeListener(int id);
// Tells every listener; simulators call this when they plug or unplug.
OMBRIX_PLATFORM_API void NotifyDeviceChange(WParam wParam, LParam lParam);

// Watches the system (libudev) for USB HID and sound devices coming and going
// and tells the listeners, while at least one watch object lives.
class OMBRIX_PLATFORM_API SystemDeviceWatch {
public:
    SystemDeviceWatch();
    ~SystemDeviceWatch();
    SystemDeviceWatch(const SystemDeviceWatch&) = delete;
    SystemDeviceWatch& operator=(const SystemDeviceWatch&) = delete;
    // False when the system gave no device events (no udev here).
    bool Active() const;
};

}  // namespace platform::hid
