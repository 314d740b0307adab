// The program's core without windows, wired the way the central controller
// wires it: options, phone controller (with the real call client), the
// voicemail manager from login to logout, a recording stand-in for the
// messaging library and a main target that receives the voicemail count.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decoders/NuvPackageDecoderClasses.h"
#include "options/AppOptions.h"
#include "phone/PhoneController.h"
#include "platform/main_loop.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "tones/ToneSvr.h"
#include "usbglue/KeypadMapper.h"
#include "usbglue/PelkomoraGlue.h"

namespace ombrix::e2e {

inline constexpr platform::MessageId APP_MSG_VOICEMAIL_COUNT = 0xA7E5;

class CoreHarness {
public:
    explicit CoreHarness(const std::string& dir);
    ~CoreHarness();

    // Logs in with the password's key, as the login dialog does.
    void Login(int32_t number, const std::string& password);
    // Starts the USB phone library on the main target, with the keypad mapper
    // between the phones' keys and the phone controller.
    void StartUsbPhones();
    // Plays the call-progress tones the central controller plays, through the
    // tone server on playback device 0.
    void StartToneServer();
    // Runs the main loop until pred holds (false after the limit).
    template <typename Pred>
    bool Pump(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool WaitState(PhoneState s) {
        return Pump([&] { return phone->State() == s; });
    }

    std::vector<int32_t> Forwarded();
    std::vector<std::string> Logs();
    bool Logged(const std::string& part);

    std::string dir;
    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
    platform::MessageLoop loop;
    std::unique_ptr<platform::RegistryStore> registry;
    std::unique_ptr<TimOptions> options;
    std::unique_ptr<TPhoneController> phone;
    std::unique_ptr<TVoicemailMgmt> voicemail;
    platform::Handle mainTarget = platform::kNoTarget;
    platform::ResourceModule resources;
    std::unique_ptr<TimToneSvr> tones;
    std::unique_ptr<TPelkomoraGlue> usb;
    std::unique_ptr<TKeypadMapper> keypad;
    std::vector<int> rings;                         // ring control results, main loop only
    std::vector<platform::WParam> voicemailCounts;  // main loop only
    std::vector<std::string> trace;                 // phone events, main loop only

private:
    void DeviceKey(int32_t key);
    void PlayTone(int tone);

    std::mutex mutex_;
    std::vector<int32_t> forwarded_;
    std::vector<std::string> logs_;
};

template <typename Pred>
bool CoreHarness::Pump(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        loop.ProcessPending();
        // The phone library's own windows live on the process's main loop.
        if (usb) platform::MainLoop().ProcessPending();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace ombrix::e2e
