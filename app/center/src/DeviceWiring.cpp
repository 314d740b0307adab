/*
 * Connects the callbacks of the gateway, Yealink and cordless drivers to the controller. Hook
 * changes and a device opening or closing become posted key and arrival messages on the main
 * target, while digits, answering, clearing the number and handset text go straight to
 * DeviceEvents. The gateway's two lines also steer each other, moving the foreground between the
 * VoIP and PSTN lines on '*', hang-up and pick-up. Wiring the gateway also installs a system
 * device-change listener and watch, which UnwireGateway removes and which must go before the
 * gateway is freed.
 */
#include "DeviceWiring.h"

#include "cordless/WirelessPhone.h"
#include "gateway/DoubleLineGW.h"
#include "pelkomora/pelkomora.h"
#include "yealink/Yealink.h"

namespace ombrix {

namespace {
constexpr std::uint8_t kLinePstn = 0;
}

platform::LParam ArrivalDevices(int waveIn, int waveOut) {
    const auto word = [](int d) {
        // A negative id becomes 0xFFFF and any other keeps its low 16 bits: waveIn 2 and waveOut
        // -1 pack to 0x2FFFF, which unpacks back to 2 and -1.
        return static_cast<platform::LParam>(d < 0 ? 0xFFFF : d & 0xFFFF);
    };
    return (word(waveIn) << 16) | word(waveOut);
}

int ArrivalWaveIn(platform::LParam lParam) {
    const int v = static_cast<int>((lParam >> 16) & 0xFFFF);
    return v == 0xFFFF ? -1 : v;
}

int ArrivalWaveOut(platform::LParam lParam) {
    const int v = static_cast<int>(lParam & 0xFFFF);
    return v == 0xFFFF ? -1 : v;
}

void TDeviceWiring::PostKey(char key) {
    platform::PostMessage(target_, PHONE_MSG_KEY, static_cast<platform::WParam>(key), 0);
}

void TDeviceWiring::PostArrival(bool plugged, int waveIn, int waveOut) {
    // An unplug always carries lParam 0, whatever ids are passed.
    platform::PostMessage(target_, PHONE_MSG_ARRIVAL, plugged ? 1 : 0,
                          plugged ? ArrivalDevices(waveIn, waveOut) : 0);
}

TDeviceWiring::~TDeviceWiring() {
    // Removes the listener so the watcher thread stops posting for a wiring that is gone.
    UnwireGateway();
}

void TDeviceWiring::UnwireGateway() {
    // Zero means no listener, so repeated calls do nothing; the watch is reset only together with
    // a listener.
    if (deviceListener_ == 0) return;
    platform::hid::RemoveDeviceChangeListener(deviceListener_);
    deviceListener_ = 0;
    watch_.reset();
}

bool TDeviceWiring::WatchesArrivals() const {
    return watch_ && watch_->Active();
}

void TDeviceWiring::WireGateway(TDoubleLineGW& gw) {
    // Any earlier listener and watch are dropped first, so at most one of each is installed.
    UnwireGateway();
    // The system's watcher thread only posts; the detection runs on the loop.
    const platform::Handle target = target_;
    // The listener captures only the target, not this, because it runs on the watcher thread.
    deviceListener_ =
        platform::hid::AddDeviceChangeListener([target](platform::WParam w, platform::LParam l) {
            platform::PostMessage(target, platform::hid::kMsgDeviceChange, w, l);
        });
    watch_ = std::make_unique<platform::hid::SystemDeviceWatch>();
    gw.OnOpen = [this](TDoubleLineGW& g) {
        PostArrival(true, g.FindWaveInDevice(), g.FindWaveOutDevice());
    };
    gw.OnClose = [this](TDoubleLineGW&) { PostArrival(false, 0, 0); };

    auto& voip = gw.VoIPLine();
    auto& pstn = gw.PSTNLine();
    // These lambdas keep references to the gateway and both its lines, so they must not run after
    // the gateway is freed.
    voip.OnDTMF = [this, &voip, &pstn](TCustomLine&, char key) {
        // The checks run in order: '*' on a ringing VoIP line answers before the line-switch case
        // is tried, and '#' acts as the call button only while dialing. Every other key is a
        // digit.
        if (key == '*' && voip.State() == TCustomLine::Ringing) {
            e_.answer();
            return;
        }
        if (key == '*' &&
            (voip.State() == TCustomLine::Idle || pstn.State() == TCustomLine::Ringing)) {
            pstn.SetForeground();
            return;
        }
        if (key == '#' && e_.state() == psDialing)
            e_.dialClick();
        else
            e_.digit(key);
    };
    voip.OnHangup = [this, &gw, &pstn](TCustomLine&) {
        // 'Q' and 'P' are posted as hang-up and pick-up keys, the way the USB phone library posts
        // its keys, so they pass through the key mapper. After a VoIP hang-up the PSTN line comes
        // back when it is the default.
        e_.clearNumber();
        PostKey('Q');
        if (gw.DefaultLine() == kLinePstn) pstn.SetForeground();
    };
    voip.OnPickup = [this, &pstn](TCustomLine&) {
        // A pick-up while the PSTN line rings switches to that line instead of reporting a
        // pick-up.
        if (pstn.State() == TCustomLine::Ringing)
            pstn.SetForeground();
        else
            PostKey('P');
    };
    pstn.OnDTMF = [&voip, &pstn](TCustomLine&, char key) {
        if (key == '*' &&
            (pstn.State() == TCustomLine::Idle || voip.State() == TCustomLine::Ringing)) {
            voip.SetForeground();
            return;
        }
        // Keys other than '*' only take an idle PSTN line off hook; no key on this line reaches
        // the controller.
        if (key != '*' && pstn.State() == TCustomLine::Idle) pstn.SetOffHook();
    };
    pstn.OnHangup = [&gw, &voip](TCustomLine&) {
        if (gw.DefaultLine() != kLinePstn) voip.SetForeground();
    };
    pstn.OnPickup = [&voip, &pstn](TCustomLine&) {
        // Ignored while the PSTN line itself rings; otherwise a ringing VoIP call is brought to
        // the foreground.
        if (pstn.State() == TCustomLine::Ringing) return;
        if (voip.State() == TCustomLine::Ringing) voip.SetForeground();
    };
    pstn.OnIncoming = [&gw, &voip](TCustomLine&, const std::string&) {
        // An incoming PSTN call rings only while the VoIP line is in the foreground.
        if (gw.ForegroundLine() == &voip) gw.StartRing(false);
    };
}

void TDeviceWiring::WireYealink(TYealink& yl) {
    yl.OnConnect = [this](TYealink& y) {
        PostArrival(true, y.FindWaveInDevice(), y.FindWaveOutDevice());
    };
    yl.OnDisconnect = [this](TYealink&) { PostArrival(false, 0, 0); };
    yl.OnHangup = [this](TYealink&) {
        e_.clearNumber();
        PostKey('Q');
    };
    yl.OnPickup = [this](TYealink&) { PostKey('P'); };
    yl.OnKeyBufferChanged = [this](TYealink&, const std::string& text) { e_.handsetNumber(text); };
    yl.OnKeyPress = [this](TYealink&, std::uint8_t key) {
        // Only key code 0x91 is passed on, as 'T'; every other key press is dropped.
        if (key == 0x91) PostKey('T');
    };
    yl.OnOtherOpened = [](TYealink&) {};
}

void TDeviceWiring::WireCordless(TWirelessPhone& wp) {
    wp.OnOpen = [this](TWirelessPhone& w) {
        PostArrival(true, w.FindWaveInDevice(), w.FindWaveOutDevice());
    };
    wp.OnClose = [this](TWirelessPhone&) { PostArrival(false, 0, 0); };
    wp.OnHangup = [this](TWirelessPhone& w) {
        e_.clearNumber();
        PostKey('Q');
        // Besides the posted hang-up, the cordless phone is set idle right away.
        w.SetIdle();
    };
    wp.OnPickup = [this](TWirelessPhone&) { PostKey('P'); };
    wp.OnKey = [this](TWirelessPhone&, char key) {
        if (key == '#' && e_.state() == psDialing)
            e_.dialClick();
        else
            e_.digit(key);
    };
    // The talk key acts as the call button, the same as '#' while dialing.
    wp.OnTalk = [this](TWirelessPhone&) { e_.dialClick(); };
}

}  // namespace ombrix
