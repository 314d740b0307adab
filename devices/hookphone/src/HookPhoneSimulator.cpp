/*
 * Drives one hook-switch phone in the platform HID simulator. Plug registers it with fixed ids and
 * a three-byte input report, reports pushed while plugged reach open readers, and Unplug or the
 * destructor removes it. Every call on an unplugged phone does nothing.
 */
#include "hookphone/HookPhoneSimulator.h"

namespace devices::hookphone {

HookPhoneSimulator::~HookPhoneSimulator() {
    // Passes false where Unplug passes true.
    if (device_) platform::hid::DeviceSimulator().Unplug(device_, false);
}

void HookPhoneSimulator::Plug() {
    if (device_) return;
    device_ = platform::hid::DeviceSimulator().Plug(kVendorId, kProductId, 0x0100,
                                                    kInputReportLength, true);
}

void HookPhoneSimulator::Unplug() {
    if (!device_) return;
    // device_ is emptied first, so Plugged() is false by the time the removal runs.
    auto device = std::move(device_);
    platform::hid::DeviceSimulator().Unplug(device, true);
}

void HookPhoneSimulator::SendReport(uint8_t hookState, uint8_t reportId) {
    const uint8_t report[kInputReportLength] = {reportId, hookState, 0};
    SendRaw(report);
}

void HookPhoneSimulator::SendRaw(std::span<const uint8_t> report) {
    if (device_) device_->PushReport(report);
}

void HookPhoneSimulator::SetHeldElsewhere(bool held) {
    if (device_) device_->SetOpenable(!held);
}

platform::sound::WavDeviceSpec HookPhoneSimulator::MicrophoneSpec(
    const std::filesystem::path& keypadAudio) {
    // Both specs use the same name and 0xFFFF ids; only the file differs.
    return {keypadAudio, "USB Audio Device", 0xFFFF, 0xFFFF};
}

platform::sound::WavDeviceSpec HookPhoneSimulator::SpeakerSpec(
    const std::filesystem::path& output) {
    return {output, "USB Audio Device", 0xFFFF, 0xFFFF};
}

}  // namespace devices::hookphone
