// Binds the events of the gateway, Yealink and cordless drivers to the
// controller. Arrivals and the hook keys become the same PHONE_MSG_ARRIVAL and
// PHONE_MSG_KEY messages the USB phone library posts, so the controller
// handles one kind of phone input.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/hid/hid.h"
#include "platform/messages.h"

namespace ombrix {

class TCenterController;
class TDoubleLineGW;
class TYealink;
class TWirelessPhone;

// The arrival message's lParam: wave-in in the high word, wave-out in the low
// word, a missing device as 0xFFFF.
platform::LParam ArrivalDevices(int waveIn, int waveOut);
int ArrivalWaveIn(platform::LParam lParam);
int ArrivalWaveOut(platform::LParam lParam);

class TDeviceWiring {
public:
    explicit TDeviceWiring(TCenterController& controller) : c_(controller) {}
    ~TDeviceWiring();
    TDeviceWiring(const TDeviceWiring&) = delete;
    TDeviceWiring& operator=(const TDeviceWiring&) = delete;

    // Also passes the system's device changes on to the main target, which
    // hands them to the gateway's detection while the listener lives.
    void WireGateway(TDoubleLineGW& gateway);
    // Removes the device-change listener (before the gateway goes).
    void UnwireGateway();
    void WireYealink(TYealink& yealink);
    void WireCordless(TWirelessPhone& cordless);

private:
    void PostKey(char key);
    void PostArrival(bool plugged, int waveIn, int waveOut);

    TCenterController& c_;
    int deviceListener_ = 0;
    // The system's device events, also when no USB phone library runs.
    std::unique_ptr<platform::hid::SystemDeviceWatch> watch_;
};

}  // namespace ombrix
