#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tj_bus.h"

namespace pelkomora {

// Model key codes beyond the digit characters.
enum TjKeyCode : int {
    kTjKeyBack = 8,
    kTjKeyTalk = 13,
    kTjKeyUp = 38,
    kTjKeyDown = 40,
    kTjKeyHookUp = 80,
    kTjKeyHookDown = 81,
    kTjKeyStar = 106,
    kTjKeyRedial = 135,
    kTjKeyHash = 136,
    kTjKeyMenu = 138,
    kTjKeyFlash = 139,
    kTjKeyLineOffHook = 142,
    kTjKeyLineOnHook = 143,
};

// One served TigerJet device: knows how to start it, read its keys and hook,
// and ring it. Every kind has every operation, most of them doing nothing.
class CTjModel {
public:
    explicit CTjModel(const TjBus& bus) : bus_(bus) {}
    virtual ~CTjModel() = default;
    CTjModel(const CTjModel&) = delete;
    CTjModel& operator=(const CTjModel&) = delete;

    virtual void Open() {}
    // True when an event is ready for GetKey.
    virtual bool Poll() { return false; }
    virtual int GetKey() { return 0; }
    virtual void Ring(int /*count*/) {}
    // True when the model wants to be polled again in 10 ms.
    virtual bool ArmPoll() { return false; }
    virtual int TranslateUsage(int /*usage*/) { return 0; }

    int State = -1;
    int EchoCanceller = 0;

protected:
    const TjBus& bus_;
};

// Hook debounce counters that every HID handset model of the library shares.
struct TjHookDebounce {
    int up = 0;
    int down = 0;
    bool decided = false;
};

// Creates the model for a product id; null for ids without a model.
std::unique_ptr<CTjModel> CreateTjModel(int productId, const TjBus& bus, TjHookDebounce& debounce);

// Translates a model key code into the host's key character; 0 posts nothing.
char TjKeyToPhoneKey(int code);

// Display of the HID handset: 14 digit places on a serial controller behind register 10.
class TjDisplay {
public:
    explicit TjDisplay(const TjBus& bus) : bus_(bus) {}
    void Start();
    void ShowKey(int code);
    bool present() const { return present_; }
    const std::array<int, 14>& buffer() const { return buffer_; }

private:
    void SendBits(std::vector<uint8_t>& out, uint32_t value, int bits) const;
    void Command(int c) const;
    void WriteDigit(int position) const;
    void WriteLine() const;
    uint8_t Segments(int position) const;

    const TjBus& bus_;
    bool present_ = false;
    std::array<int, 14> buffer_{};
    int cursor_ = 0;
    int marker_ = 5;
};

}  // namespace pelkomora
