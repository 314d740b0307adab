// Ombrix's side of the USB phone library: start and stop with the main
// target, the attached phone's ids, the phone's sound devices and its ring.
#pragma once

#include <cstdint>
#include <string>

#include "pelkomora/pelkomora.h"
#include "platform/messages.h"

namespace ombrix {

// The library's exports; tests may put a stand-in behind them.
struct PelkomoraApi {
    int (*Init)(uintptr_t) = &InitPelkomora;
    void (*Uninit)() = &UninitPelkomora;
    int (*AmountOfPhones)() = &GetAmountOfPhones;
    void (*SetActiveIndex)(int) = &SetActivePhoneIndex;
    int (*WaveOutId)() = &GetWaveOutDeviceID;
    int (*WaveInId)() = &GetWaveInDeviceID;
    int (*ChangeState)(int, void*) = &ChageIntoState;
    int (*DeviceId)(int*, int*) = &GetDeviceID;
};

// Ring states of the ring control.
enum : int { PHONE_RING_OFF = 0, PHONE_RING_REMOTE = 1, PHONE_RING_INCOMING = 2 };

class TPelkomoraGlue {
public:
    explicit TPelkomoraGlue(PelkomoraApi api = {}) : api_(api) {}

    int Init(platform::Handle mainTarget) { return api_.Init(mainTarget); }
    void Uninit() { api_.Uninit(); }

    // PHONE_MSG_ARRIVAL: on an arrival reads the active phone's USB ids (0 when none).
    void OnArrival(platform::WParam wParam);
    int VendorId() const { return vendorId_; }
    int ProductId() const { return productId_; }

    void SetActivePhone(int index) { api_.SetActiveIndex(index); }
    // 1 when the phone rings by itself; 0 without a phone.
    int RingControl(int state, PelkomoraRingRequest* request);
    // The incoming-call ring: 100 plays of the program's ring file.
    static PelkomoraRingRequest IncomingRing(const std::string& programFolder);
    int PlaybackDevice();
    int RecordDevice();

private:
    PelkomoraApi api_;
    int vendorId_ = 0;
    int productId_ = 0;
};

}  // namespace ombrix
