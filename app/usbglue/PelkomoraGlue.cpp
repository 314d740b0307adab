/*
 * Passes phone calls to the library's function table. Ring and sound-device calls first check for
 * a phone and return 0 without reaching the library when there is none. OnArrival keeps the ids it
 * reads.
 */
#include "usbglue/PelkomoraGlue.h"

#include <cstring>

namespace ombrix {

void TPelkomoraGlue::OnArrival(platform::WParam wParam) {
    if (wParam != 1) return;
    int vendor = 0, product = 0;
    // A failed id read clears both ids instead of keeping the previous phone's.
    if (api_.DeviceId(&vendor, &product) == 0) vendor = product = 0;
    vendorId_ = vendor;
    productId_ = product;
}

int TPelkomoraGlue::RingControl(int state, PelkomoraRingRequest* request) {
    if (api_.AmountOfPhones() == 0) return 0;
    return api_.ChangeState(state, request);
}

PelkomoraRingRequest TPelkomoraGlue::IncomingRing(const std::string& programFolder) {
    PelkomoraRingRequest r{};
    r.Repeat = 100;
    std::string path = programFolder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += "sound/ring.wav";
    // r starts zeroed and the copy stops one byte short, so Path stays terminated; a longer path
    // is cut off.
    std::strncpy(r.Path, path.c_str(), sizeof(r.Path) - 1);
    return r;
}

int TPelkomoraGlue::PlaybackDevice() {
    return api_.AmountOfPhones() ? api_.WaveOutId() : 0;
}

int TPelkomoraGlue::RecordDevice() {
    return api_.AmountOfPhones() ? api_.WaveInId() : 0;
}

}  // namespace ombrix
