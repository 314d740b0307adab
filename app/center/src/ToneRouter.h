// Where a call-progress tone plays: the USB phone rings by itself when it
// can; an attached gateway, Yealink handset or cordless phone makes its own
// sounds; otherwise the tone server plays through the sound card.
#pragma once

#include <string>

#include "line/PhoneState.h"

namespace ombrix {

class TimToneSvr;
class TPelkomoraGlue;
class TDoubleLineGW;
class TYealink;
class TWirelessPhone;

// The devices the router asks; any may be null.
struct ToneDevices {
    TimToneSvr* tones = nullptr;
    TPelkomoraGlue* usb = nullptr;
    TDoubleLineGW* gateway = nullptr;
    TYealink* yealink = nullptr;
    TWirelessPhone* cordless = nullptr;
};

class TToneRouter {
public:
    // Tone numbers of the tone server.
    enum : int { kNone = -1, kRedial = 0, kDialTone = 1, kRing = 5, kClearKey = 12 };

    explicit TToneRouter(std::string programFolder) : folder_(std::move(programFolder)) {}

    void SetDevices(const ToneDevices& devices) { devices_ = devices; }
    // Stops what plays, then plays tone (kNone only stops) for the phone state.
    void PlayTone(int tone, PhoneState state);
    void KeyTone(char key);
    void Stop();

    // Where the last PlayTone went.
    struct Outcome {
        int tone = kNone;
        bool byDevice = false;    // a phone made the sound
        bool toneServer = false;  // the sound card played it
    };
    const Outcome& Last() const { return last_; }

private:
    bool HandsetAttached() const;

    std::string folder_;
    ToneDevices devices_;
    Outcome last_;
};

}  // namespace ombrix
