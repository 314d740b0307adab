// Decoding of one udev device event, apart from the monitor so that tests can
// feed it devices of their own.
#pragma once

#include <libudev.h>

#include <string_view>

#include "platform/hid/hid.h"

namespace platform::hid {

// The udev calls the decoding makes; the watcher passes libudev's own.
struct UdevCalls {
    const char* (*action)(udev_device* device);
    // The device's USB device ancestor, or null when it does not sit on USB.
    udev_device* (*usbParent)(udev_device* device);
    udev_device* (*unref)(udev_device* device);
};

// The change the event means (kDeviceArrival, kDeviceRemoveComplete, or 0 for
// none); the device is released before returning. The action text belongs to
// the device, so it is compared before the release.
inline WParam TakeDeviceEvent(const UdevCalls& calls, udev_device* device) {
    WParam change = 0;
    // Only devices on USB count, as the phones are.
    if (calls.usbParent(device) != nullptr) {
        const char* action = calls.action(device);
        const std::string_view what = action ? action : "";
        if (what == "add") change = kDeviceArrival;
        if (what == "remove") change = kDeviceRemoveComplete;
    }
    calls.unref(device);
    return change;
}

}  // namespace platform::hid
