#pragma once
// The TigerJet phone library's calling interface: one entry point taking a
// command number, one integer argument and one pointer.

#include <cstddef>
#include <cstdint>

extern "C" {

// int TjIpSysCall(int command, intptr_t param, void* data)
typedef int (*TjIpSysCallFn)(int command, intptr_t param, void* data);

enum TjCommand : int {
    kTjReadDeviceRecord = 0,
    kTjCloseDevice = 1,
    kTjRegisterTransfer = 2,
    kTjReadDirect = 3,
    kTjWriteDirect = 4,
    kTjWriteIndirect = 6,
    kTjNextPciEvent = 7,
    kTjNotifyWindow = 16,
    kTjStopNotify = 17,
    kTjDeviceChange = 18,
    kTjSoundDeviceName = 20,
    kTjRelayRest = 22,
    kTjGatewayStart = 24,
    kTjGatewaySetting = 25,
    kTjOpenMixer = 31,
    kTjCloseMixer = 32,
    kTjMixerSettingA = 33,
    kTjMixerSettingB = 35,
    kTjMixerReadingA = 39,
    kTjMixerReadingB = 41,
    kTjMixerChange = 45,
};

// Messages the library posts to the window given with command 16.
enum : uint32_t {
    kTjMsgArrived = 0x590,  // lParam = product id
    kTjMsgRemoved = 0x591,  // lParam = product id
    kTjMsgKey = 0x592,      // wParam = HID telephony usage
};

enum : uint8_t { kTjRequestRegister = 4, kTjRequestStream = 5 };

// Command 2 record. The buffer address is pointer-sized, so on 64-bit systems
// the record is 24 bytes with the same field order.
struct TjRegisterTransfer {
    uint8_t request;
    uint8_t reserved0;
    uint16_t reserved1;
    uint16_t reg;
    uint16_t count;
    uint8_t direction;  // 1 read, 0 write
    uint8_t magic;      // 0x55 for writes
    uint16_t padding;
    uint32_t count2;
    uint8_t* buffer;
};
static_assert(offsetof(TjRegisterTransfer, reg) == 4);
static_assert(offsetof(TjRegisterTransfer, direction) == 8);
static_assert(offsetof(TjRegisterTransfer, count2) == 12);
static_assert(offsetof(TjRegisterTransfer, buffer) == 16);

// Command 0 record: the product id comes first.
struct TjDeviceRecord {
    int32_t productId;
    int32_t reserved[15];
};

// Command 31 record: the sound device name, then the window for mixer notices.
struct TjMixerOpen {
    char name[256];
    intptr_t window;
};

// Commands 33 and 35.
struct TjMixerSetting {
    int32_t value;
    int32_t productId;
};
static_assert(sizeof(TjMixerSetting) == 8);
}
