/*
 * Sends each tone to whichever device can make it: PlayTone stops the tone server, lets the USB
 * phone ring, drives the gateway ring and uses the tone server only when no device handled a real
 * tone, recording where it went in last_.
 */
#include "ToneRouter.h"

#include "cordless/WirelessPhone.h"
#include "gateway/DoubleLineGW.h"
#include "tones/ToneSvr.h"
#include "usbglue/PelkomoraGlue.h"
#include "yealink/Yealink.h"

namespace ombrix {

bool TToneRouter::HandsetAttached() const {
    return (devices_.gateway && devices_.gateway->Opened()) ||
           (devices_.yealink && devices_.yealink->Connected()) ||
           (devices_.cordless && devices_.cordless->Opened());
}

void TToneRouter::Stop() {
    if (devices_.tones) devices_.tones->Stop();
}

void TToneRouter::PlayTone(int tone, PhoneState state) {
    Stop();
    bool handled = false;
    if (devices_.usb) {
        int result = 0;
        if (state == psIncoming) {
            auto ring = TPelkomoraGlue::IncomingRing(folder_);
            result = devices_.usb->RingControl(PHONE_RING_INCOMING, &ring);
        } else {
            result = devices_.usb->RingControl(
                state == psRemoteRinging ? PHONE_RING_REMOTE : PHONE_RING_OFF, nullptr);
        }
        // Only a result of 1 counts as the USB phone having taken the sound.
        handled = result == 1;
    }
    // The dial tone always comes from the sound card.
    if (tone != kDialTone) {
        if (devices_.gateway) {
            if (tone == kRing)
                devices_.gateway->StartRing(true);
            else
                devices_.gateway->StopRing();
        }
        // An attached handset counts as handling every tone but the dial tone, keeping the tone
        // server silent.
        handled = handled || HandsetAttached();
    }
    last_ = {tone, handled, false};
    if (!handled && tone >= 0 && devices_.tones) {
        devices_.tones->PlayTone(tone);
        last_.toneServer = true;
    }
}

void TToneRouter::KeyTone(char key) {
    Stop();
    // A space, or an open gateway, gives no key tone, though anything playing is still stopped.
    if (key == ' ' || (devices_.gateway && devices_.gateway->Opened())) return;
    if (devices_.tones) devices_.tones->PlayKeyChar(key);
}

}  // namespace ombrix
