/*
 * Builds and owns the phone drivers, turns the messages they post on the main target into
 * DeviceEvents calls, and passes the state of the call to each device present. The constructor
 * makes the mixer at once. Start then creates the USB phone glue and key mapper, the wiring, and
 * the gateway, Yealink and cordless drivers, wiring each one before it is made active. Everything
 * the drivers raise comes back through HandleMessage, which also notes the USB phone's ids for its
 * hang-up quirk. Shutdown runs StopUsbPhones, FreeDrivers and Release in that order, and the
 * destructor calls the last two again.
 */
#include "DeviceHub.h"

#include "cordless/WirelessPhone.h"
#include "gateway/DoubleLineGW.h"
#include "mixer/AudioMixer.h"
#include "mixer/PhoneMixer.h"
#include "pelkomora/pelkomora.h"
#include "platform/hid/hid.h"
#include "usbglue/KeypadMapper.h"
#include "yealink/Yealink.h"

namespace ombrix {

namespace {

// The sound card's volume changes are read on the loop.
constexpr std::uintptr_t kMixerTimer = 2;

// A driver library path left empty in the settings falls back to that driver's own kLibraryName.
std::string OrDefault(const std::string& library, const char* fallback) {
    return library.empty() ? std::string(fallback) : library;
}

}  // namespace

TDeviceHub::TDeviceHub(Settings settings, DeviceEvents events)
    : settings_(std::move(settings)), events_(std::move(events)) {
    // An unset factory, or one that returns null, gives the ALSA mixer.
    auto mixer = settings_.makeMixer ? settings_.makeMixer() : nullptr;
    if (!mixer) mixer = std::make_unique<TAlsaMixer>();
    mixer_ = std::make_unique<TPhoneMixer>(std::move(mixer));
    // The change callback only tells the controller; the values it receives are dropped.
    mixer_->OnChange = [this](TAudioMixer&, int, int) { events_.mixerChanged(); };
    // The mixer wakes the main loop only when a control changed, in the form of its timer.
    mixer_->Mixer().SetEventNotifier([target = settings_.target] {
        // Captures the target by value rather than the hub, and HandleMessage recognises the post
        // by kMixerTimer.
        platform::PostMessage(target, platform::kMsgTimer, kMixerTimer, 0);
    });
}

// The USB phone library is stopped by the owner's shutdown, once.
TDeviceHub::~TDeviceHub() {
    // The drivers go first, then the wiring whose callbacks they hold, and the mixer last.
    FreeDrivers();
    Release();
    mixer_.reset();
}

void TDeviceHub::Start() {
    usb_ = std::make_unique<TPelkomoraGlue>(settings_.pelkomora);
    usb_->Init(settings_.target);
    keypad_ = std::make_unique<TKeypadMapper>(
        settings_.programFolder + kKeyMapFileName,
        TKeypadMapper::Sources{settings_.keypadMapped, settings_.accountNumber, events_.state});
    Log(jx::LOG_DEBUG, "Create USB Phone Manager Success.");

    // The wiring is made before any driver so that each driver has its callbacks set before
    // SetActive turns it on.
    wiring_ = std::make_unique<TDeviceWiring>(settings_.target, events_);
    gateway_ = std::make_unique<TDoubleLineGW>(
        settings_.target, settings_.log,
        OrDefault(settings_.gatewayLibrary, TDoubleLineGW::kLibraryName));
    // WireGateway also creates the system device watch that WatchesArrivals reads for the Yealink
    // driver below, so the gateway must be wired first.
    wiring_->WireGateway(*gateway_);
    gateway_->SetActive(true);
    Log(jx::LOG_DEBUG, "Create DoubleLineGW Success.");

    yealink_ = std::make_unique<TYealink>(
        settings_.log, OrDefault(settings_.yealinkLibrary, TYealink::kLibraryName), settings_.loop);
    wiring_->WireYealink(*yealink_);
    // The shared tick is used only when the owner supplied one.
    if (settings_.handsetTickChanged) yealink_->UseSharedTick(settings_.handsetTickChanged);
    // With the system's arrivals known, an absent handset costs no open attempts.
    yealink_->SetArrivalsWatched(wiring_->WatchesArrivals());
    yealink_->SetActive(true);

    cordless_ = std::make_unique<TWirelessPhone>(
        settings_.logFmt, OrDefault(settings_.cordlessLibrary, TWirelessPhone::kLibraryName),
        settings_.loop);
    wiring_->WireCordless(*cordless_);
    Log(jx::LOG_DEBUG, "Create USBDevice Success.");
    cordless_->SetActive(true);
}

void TDeviceHub::StopUsbPhones() {
    // Only stops the library; the glue object itself is kept until the hub is destroyed.
    if (usb_) usb_->Uninit();
}

void TDeviceHub::FreeDrivers() {
    // No system device change reaches the gateway's detection once it goes.
    if (wiring_) wiring_->UnwireGateway();
    // The drivers are freed in the reverse order of their creation, after the listener is gone.
    cordless_.reset();
    yealink_.reset();
    gateway_.reset();
}

void TDeviceHub::Release() {
    // Runs after FreeDrivers: the drivers' callbacks capture the wiring, so it must not go while a
    // driver still holds them.
    wiring_.reset();
    keypad_.reset();
}

bool TDeviceHub::HandleMessage(const platform::Message& msg) {
    switch (msg.id) {
        case platform::kMsgTimer:
            // Other timer ids return false, so the caller can hand the message to its other
            // handlers.
            if (msg.wParam != kMixerTimer) return false;
            mixer_->Mixer().HandleEvents();
            return true;
        case PHONE_MSG_KEY:
            if (keypad_) {
                // A routed key of 0 is dropped; without a key mapper the raw key goes through
                // unchanged.
                const std::int32_t key = keypad_->Route(static_cast<std::int32_t>(msg.wParam));
                if (key != 0) events_.key(key);
            } else {
                events_.key(static_cast<std::int32_t>(msg.wParam));
            }
            return true;
        case PHONE_MSG_ARRIVAL:
            // wParam 1 means plugged; lParam carries the wave devices packed by ArrivalDevices,
            // and a 0xFFFF word unpacks to -1.
            NoteUsbPhone(msg.wParam == 1);
            if (usb_) usb_->OnArrival(msg.wParam);
            if (keypad_ && usb_) keypad_->SetDeviceIds(usb_->VendorId(), usb_->ProductId());
            events_.plugged(msg.wParam == 1, ArrivalWaveIn(msg.lParam), ArrivalWaveOut(msg.lParam));
            return true;
        case TWirelessPhone::kDeviceMsgEvent:
            if (gateway_) gateway_->HandleDeviceMessage(msg.wParam, msg.lParam);
            return true;
        case platform::hid::kMsgDeviceChange:
            // The gateway re-detects on every device change, while the Yealink driver hears only
            // of arrivals.
            if (gateway_) gateway_->DetectDevice();
            if (yealink_ && msg.wParam == platform::hid::kDeviceArrival) yealink_->DeviceArrived();
            return true;
        default:
            return false;
    }
}

void TDeviceHub::NoteUsbPhone(bool plugged) {
    int vendor = 0, product = 0;
    const PelkomoraApi& usb = settings_.pelkomora;
    // The ids read as 0 when the phone is unplugged, when the library has no DeviceId function, or
    // when that call returns 0, so the quirk test then fails.
    if (!plugged || !usb.DeviceId || usb.DeviceId(&vendor, &product) == 0) vendor = product = 0;
    usbVendor_ = vendor;
    usbProduct_ = product;
}

bool TDeviceHub::HangupBeforePickup() const {
    // The mask clears the low three bits: product 0x000B gives 8 and matches, and 0x0010 gives
    // 0x10 and does not.
    return usbVendor_ == kQuirkVendor && (usbProduct_ & kQuirkProductMask) == kQuirkProducts;
}

bool TDeviceHub::HoldBackHangup(bool ringing) {
    if (!ringing || !HangupBeforePickup()) return false;
    // Only the time is stored; PickupIsEcho measures from it.
    lastHangupTick_ = settings_.loop->GetClock()->Now();
    return true;
}

bool TDeviceHub::PickupIsEcho() const {
    constexpr std::chrono::milliseconds kEchoWindow{300};
    // With a hang-up held back at 1000 ms on the loop's clock, a pick-up at 1250 ms is an echo and
    // one at 1300 ms is not.
    return HangupBeforePickup() && lastHangupTick_ &&
           settings_.loop->GetClock()->Now() - *lastHangupTick_ < kEchoWindow;
}

ToneDevices TDeviceHub::ToneDevicesWith(TimToneSvr* tones) const {
    // A driver not yet made, or already freed, is passed as a null pointer.
    return {tones, usb_.get(), gateway_.get(), yealink_.get(), cordless_.get()};
}

void TDeviceHub::CallDevices(std::int32_t& record, std::int32_t& playback) const {
    const PelkomoraApi& usb = settings_.pelkomora;
    // When nothing is attached, record and playback keep the caller's values. When the gateway and
    // the cordless phone are both open, the cordless phone's ids win.
    if (usb.AmountOfPhones && usb.AmountOfPhones() > 0) {
        record = usb.WaveInId();
        playback = usb.WaveOutId();
    }
    if (gateway_ && gateway_->Opened()) {
        record = gateway_->FindWaveInDevice();
        playback = gateway_->FindWaveOutDevice();
    }
    if (yealink_ && yealink_->Connected()) {
        record = yealink_->FindWaveInDevice();
        playback = yealink_->FindWaveOutDevice();
    }
    if (cordless_ && cordless_->Opened()) {
        record = cordless_->FindWaveInDevice();
        playback = cordless_->FindWaveOutDevice();
    }
}

bool TDeviceHub::GatewayOpened() const {
    return gateway_ && gateway_->Opened();
}

void TDeviceHub::SelectLine(bool pstn) {
    if (gateway_) gateway_->SelectLine(pstn ? 0 : 1);
}

void TDeviceHub::LoggedIn() {
    if (yealink_) yealink_->ReportIdle();
}

void TDeviceHub::LoggedOut() {
    if (yealink_) yealink_->ReportReset();
}

void TDeviceHub::CallIdle() {
    if (gateway_) gateway_->VoIPLine().SetIdle();
    if (yealink_) yealink_->ReportIdle();
    if (cordless_) cordless_->SetIdle();
}

void TDeviceHub::Dialing() {
    if (gateway_) gateway_->VoIPLine().SetOffHook();
}

void TDeviceHub::CallingOut(const std::string& number) {
    if (yealink_) yealink_->ReportCallout(number);
}

void TDeviceHub::RemoteRinging() {
    if (yealink_) yealink_->ReportRingback();
}

void TDeviceHub::Incoming(const std::string& name, const std::string& number) {
    if (gateway_) gateway_->VoIPLine().ReportIncoming(number);
    if (yealink_) yealink_->ReportIncoming(number);
    // Only the cordless phone gets the caller's name; the gateway and the Yealink handset get the
    // number alone.
    if (cordless_) cordless_->ShowCallerId(name, number);
}

void TDeviceHub::IncomingAborted() {
    // The Yealink display is left as it is when an incoming call is aborted.
    if (gateway_) gateway_->VoIPLine().SetIdle();
    if (cordless_) cordless_->SetIdle();
}

void TDeviceHub::Talking() {
    if (gateway_) gateway_->VoIPLine().SetTalking();
    if (yealink_) yealink_->ReportTalking();
}

void TDeviceHub::TalkEnded() {
    if (gateway_) gateway_->VoIPLine().EndTalk();
    if (yealink_) yealink_->ReportIdle();
}

}  // namespace ombrix
