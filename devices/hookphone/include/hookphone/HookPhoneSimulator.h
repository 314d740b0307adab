#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "platform/hid/simulator.h"
#include "platform/sound/Sound.h"

namespace devices::hookphone {

inline constexpr uint16_t kVendorId = 0x0505;
inline constexpr uint16_t kProductId = 0x0A00;
// Report id byte, hook state byte, one spare byte.
inline constexpr size_t kInputReportLength = 3;
inline constexpr uint8_t kHookUp = 0;
inline constexpr uint8_t kHookDown = 2;

// The hook-switch phone in the platform's HID simulator. On a real machine the
// same phone comes through hidapi (hidraw); its reports are [0, 0] handset up
// and [0, 2] handset down. Its keypad's tones go into its own sound input: give
// the sound system the devices from MicrophoneSpec and SpeakerSpec.
class HookPhoneSimulator {
public:
    HookPhoneSimulator() = default;
    ~HookPhoneSimulator();
    HookPhoneSimulator(const HookPhoneSimulator&) = delete;
    HookPhoneSimulator& operator=(const HookPhoneSimulator&) = delete;

    // Plug and unplug announce a device change, as the system would.
    void Plug();
    void Unplug();
    bool Plugged() const { return device_ != nullptr; }

    void LiftHandset() { SendReport(kHookUp); }
    void ReplaceHandset() { SendReport(kHookDown); }
    void SendReport(uint8_t hookState, uint8_t reportId = 0);
    void SendRaw(std::span<const uint8_t> report);
    // Another program holds the phone: it stays listed but cannot be opened.
    void SetHeldElsewhere(bool held);
    // Handles open on the phone now. A reader gets only the reports sent after
    // its open, so tests wait for a driver's reader before pressing anything.
    int OpenCount() const { return device_ ? device_->OpenCount() : 0; }

    // The phone's sound devices as the wave-in and wave-out lists show them.
    static platform::sound::WavDeviceSpec MicrophoneSpec(const std::filesystem::path& keypadAudio);
    static platform::sound::WavDeviceSpec SpeakerSpec(const std::filesystem::path& output);

private:
    std::shared_ptr<platform::hid::SimulatedDevice> device_;
};

}  // namespace devices::hookphone
