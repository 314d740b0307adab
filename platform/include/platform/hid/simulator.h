#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/hid/hid.h"

namespace platform::hid {

// A plugged-in simulated HID device. Reports pushed here are read by whoever
// opened it, in order; each opener gets the reports pushed after its open.
class OMBRIX_PLATFORM_API SimulatedDevice {
public:
    virtual ~SimulatedDevice();
    virtual void PushReport(std::span<const uint8_t> report) = 0;
    // An exclusively held device is listed but cannot be opened.
    virtual void SetOpenable(bool openable) = 0;
    virtual const DeviceInfo& Info() const = 0;
    // Number of handles open on it now.
    virtual int OpenCount() const = 0;
};

// Devices that exist only in this process, for tests and for the phone simulators.
class OMBRIX_PLATFORM_API Simulator : public Backend {
public:
    // Plugs a device; tells the device-change listeners when notify is set.
    virtual std::shared_ptr<SimulatedDevice> Plug(uint16_t vendorId, uint16_t productId,
                                                  uint16_t version, size_t inputReportLength,
                                                  bool notify = true) = 0;
    // Unplugs it: open handles fail their reads; listeners are told when notify is set.
    virtual void Unplug(const std::shared_ptr<SimulatedDevice>& device, bool notify = true) = 0;
};

// The process's one simulator (exists whether or not it is the current backend).
OMBRIX_PLATFORM_API Simulator& DeviceSimulator();
OMBRIX_PLATFORM_API std::shared_ptr<Backend> DeviceSimulatorBackend();

}  // namespace platform::hid
