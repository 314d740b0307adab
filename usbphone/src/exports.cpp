// The library's C interface. Nothing thrown inside may cross it.
#include "pelkomora/pelkomora.h"

#include "phone_list.h"

#define PELKOMORA_EXPORT extern "C" __attribute__((visibility("default")))

using pelkomora::PhoneList;

namespace {

// R is deduced from onError, so each lambda must return that type; the void exports return 0 and
// discard it.
template <typename Fn, typename R>
R Guard(Fn fn, R onError) noexcept {
    try {
        return fn();
    } catch (...) {
        return onError;
    }
}

}  // namespace

// Init's result passes through; an exception reports -1, the same as a handle that is not a
// message target.
PELKOMORA_EXPORT int InitPelkomora(uintptr_t hostWindow) {
    return Guard([&] { return PhoneList::Instance().Init(hostWindow); }, -1);
}

PELKOMORA_EXPORT void UninitPelkomora(void) {
    Guard(
        [] {
            PhoneList::Instance().Uninit();
            return 0;
        },
        0);
}

PELKOMORA_EXPORT int GetAmountOfPhones(void) {
    return Guard([] { return PhoneList::Instance().Count(); }, 0);
}

PELKOMORA_EXPORT int16_t GetActivePhoneIndex(void) {
    return Guard([] { return static_cast<int16_t>(PhoneList::Instance().ActiveIndex()); },
                 static_cast<int16_t>(-1));
}

// Truncating to int16_t keeps only the low 16 bits: 65537 becomes 1 and 65535 becomes -1.
PELKOMORA_EXPORT void SetActivePhoneIndex(int index) {
    Guard(
        [&] {
            PhoneList::Instance().SetActiveIndex(static_cast<int16_t>(index));
            return 0;
        },
        0);
}

PELKOMORA_EXPORT void RefreshActualPhoneList(void) {
    Guard(
        [] {
            PhoneList::Instance().Refresh();
            return 0;
        },
        0);
}

PELKOMORA_EXPORT int GetWaveOutDeviceID(void) {
    return Guard([] { return PhoneList::Instance().WaveOutId(); }, -1);
}

PELKOMORA_EXPORT int GetWaveInDeviceID(void) {
    return Guard([] { return PhoneList::Instance().WaveInId(); }, -1);
}

PELKOMORA_EXPORT int ChageIntoState(int state, void* param) {
    return Guard([&] { return PhoneList::Instance().ChangeState(state, param); }, -1);
}

// An exception returns 0, the same as having no active phone, and nothing is written.
PELKOMORA_EXPORT int GetDeviceID(int* vendorId, int* productId) {
    return Guard([&] { return PhoneList::Instance().DeviceIds(vendorId, productId); }, 0);
}
