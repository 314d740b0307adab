// Binds the events of the gateway, Yealink and cordless drivers to the
// controller. Arrivals and the hook keys become the same PHONE_MSG_ARRIVAL and
// PHONE_MSG_KEY messages the USB phone library posts, so the controller
// handles one kind of phone input.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "line/PhoneState.h"
#include "platform/hid/hid.h"
#include "platform/messages.h"

namespace ombrix {

class TDoubleLineGW;
class TYealink;
class TWirelessPhone;

// The arrival message's lParam: wave-in in the high word, wave-out in the low
// word, a missing device as 0xFFFF.
platform::LParam ArrivalDevices(int waveIn, int waveOut);
int ArrivalWaveIn(platform::LParam lParam);
int ArrivalWaveOut(platform::LParam lParam);

// What the devices ask of the controller; every member is required.
struct DeviceEvents {
    std::function<PhoneState()> state;
    std::function<void(std::int32_t key)> key;  // a phone key after the key mapper
    std::function<void(bool plugged, int waveIn, int waveOut)> plugged;
    std::function<void()> dialClick;  // the call button
    std::function<void(char key)> digit;
    std::function<void()> answer;  // picks up the ringing call
    std::function<void()> clearNumber;
    // The number typed on a handset (Yealink), shown in the number box.
    std::function<void(const std::string& text)> handsetNumber;
    std::function<void()> mixerChanged;
};

class TDeviceWiring {
public:
    // Keys and arrivals are posted to target; everything else is asked of events.
    TDeviceWiring(platform::Handle target, const DeviceEvents& events)
        : target_(target), e_(events) {}
    ~TDeviceWiring();
    TDeviceWiring(const TDeviceWiring&) = delete;
    TDeviceWiring& operator=(const TDeviceWiring&) = delete;

    // Also passes the system's device changes on to the main target, which
    // hands them to the gateway's detection while the listener lives.
    void WireGateway(TDoubleLineGW& gateway);
    // Removes the device-change listener (before the gateway goes).
    void UnwireGateway();
    // The system's device arrivals are announced (the watch runs).
    bool WatchesArrivals() const;
    void WireYealink(TYealink& yealink);
    void WireCordless(TWirelessPhone& cordless);

private:
    void PostKey(char key);
    void PostArrival(bool plugged, int waveIn, int waveOut);

    platform::Handle target_;
    const DeviceEvents& e_;
    int deviceListener_ = 0;
    // The system's device events, also when no USB phone library runs.
    std::unique_ptr<platform::hid::SystemDeviceWatch> watch_;
};

}  // namespace ombrix
