// The phones and sound hardware around the controller: the USB phone library
// and its key mapper, the two-line gateway, the Yealink handset, the cordless
// phone and the mixer. It makes, wires and frees them, turns their messages on
// the main target into DeviceEvents, and tells them how the call goes.
// Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "DeviceWiring.h"
#include "ToneRouter.h"
#include "foundation/JxSysUtils.h"
#include "platform/main_loop.h"
#include "usbglue/PelkomoraGlue.h"

namespace ombrix {

class TAudioMixer;
class TPhoneMixer;
class TDoubleLineGW;
class TYealink;
class TWirelessPhone;
class TKeypadMapper;

class TDeviceHub {
public:
    struct Settings {
        platform::MessageLoop* loop = nullptr;          // required
        platform::Handle target = platform::kNoTarget;  // the controller's main target
        std::string programFolder;                      // with trailing '/'
        PelkomoraApi pelkomora;
        std::string gatewayLibrary;  // empty: the drivers' defaults
        std::string yealinkLibrary;
        std::string cordlessLibrary;
        std::function<std::unique_ptr<TAudioMixer>()> makeMixer;  // ALSA when empty
        jx::TLogMethod log;                                       // lines passed on as they are
        jx::TLogMethod logFmt;  // lines given the controller's level word and class
        // What the key mapper reads.
        std::function<bool()> keypadMapped;
        std::function<std::int32_t()> accountNumber;
        // The handset driver's open attempts run on the owner's once-a-second
        // tick; this runs when the driver's wish for it may have changed.
        std::function<void()> handsetTickChanged;
    };

    // Makes the mixer (read on the loop when it is the sound card's).
    TDeviceHub(Settings settings, DeviceEvents events);
    ~TDeviceHub();
    TDeviceHub(const TDeviceHub&) = delete;
    TDeviceHub& operator=(const TDeviceHub&) = delete;

    // The USB phones with their key mapper, then the gateway, Yealink and
    // cordless drivers, each wired and active.
    void Start();
    // Shutdown, in the controller's order: the USB phone library first, the
    // drivers (after the device-change listener) later, the rest last.
    void StopUsbPhones();
    void FreeDrivers();
    void Release();

    // A message of the main target that belongs to a device; true when handled.
    bool HandleMessage(const platform::Message& msg);

    // The devices a tone may go to, with the given tone server.
    ToneDevices ToneDevicesWith(TimToneSvr* tones) const;
    // The sound devices of a call: each attached device overrides the ones before it.
    void CallDevices(std::int32_t& record, std::int32_t& playback) const;
    bool GatewayOpened() const;
    // The USB phone attached reports a hang-up key just before its pick-up, so
    // a pick-up right after a hang-up is its own echo.
    bool HangupBeforePickup() const;
    // That phone's hang-up while a call rings is the first half of its pick-up:
    // true when it is held back (and timed, on the loop's clock).
    bool HoldBackHangup(bool ringing);
    // A pick-up of that phone within 300 ms of a held-back hang-up is its echo.
    bool PickupIsEcho() const;

    // How the call goes, for the handsets' displays and the gateway's lines.
    void SelectLine(bool pstn);
    void LoggedIn();
    void LoggedOut();
    void CallIdle();
    void Dialing();
    void CallingOut(const std::string& number);
    void RemoteRinging();
    void Incoming(const std::string& name, const std::string& number);
    void IncomingAborted();
    void Talking();
    void TalkEnded();

    TPhoneMixer& Mixer() { return *mixer_; }
    TPelkomoraGlue* UsbPhones() { return usb_.get(); }
    TKeypadMapper* Keypad() { return keypad_.get(); }
    TDoubleLineGW* Gateway() { return gateway_.get(); }
    TYealink* Yealink() { return yealink_.get(); }
    TWirelessPhone* Cordless() { return cordless_.get(); }

private:
    // The handset model with the hang-up quirk: this vendor, products 8 to 15.
    static constexpr int kQuirkVendor = 0x0D8C;
    static constexpr int kQuirkProductMask = 0xFFF8;
    static constexpr int kQuirkProducts = 8;

    // The USB phone's ids as it arrives; none once it leaves.
    void NoteUsbPhone(bool plugged);
    void Log(std::uint8_t level, const std::string& text) const {
        if (settings_.log) settings_.log(level, text);
    }

    Settings settings_;
    DeviceEvents events_;
    std::unique_ptr<TPhoneMixer> mixer_;
    std::unique_ptr<TPelkomoraGlue> usb_;
    std::unique_ptr<TKeypadMapper> keypad_;
    std::unique_ptr<TDeviceWiring> wiring_;
    std::unique_ptr<TDoubleLineGW> gateway_;
    std::unique_ptr<TYealink> yealink_;
    std::unique_ptr<TWirelessPhone> cordless_;
    int usbVendor_ = 0;
    int usbProduct_ = 0;
    std::optional<platform::Clock::time_point> lastHangupTick_;
};

}  // namespace ombrix
