/*
 * Builds a windowless copy of the program's core in a scratch folder and drives it from a test
 * thread. The constructor wires options, user data, the phone controller and a main message
 * target. Phone events are recorded in trace and mapped to tones by PlayTone. Login success
 * creates the voicemail manager, whose positive counts come back through the main target. The USB
 * phone library and the tone server are added only by StartUsbPhones and StartToneServer. logs_
 * and forwarded_ are filled from callbacks and read through Logs and Forwarded under mutex_, so a
 * copy is taken whole under one lock.
 */
#include "CoreHarness.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "appdb/UserData.h"
#include "morvandel/Morvandel.h"

namespace ombrix::e2e {

CoreHarness::CoreHarness(const std::string& folder) : dir(folder) {
    // The clock goes to the loop first, so every timer the controllers set later runs on the fake
    // clock that tests move with Advance.
    loop.SetClock(clock);
    registry = std::make_unique<platform::RegistryStore>(dir + "/reg");
    // The registry is loaded before options receive it through env, so TimOptions::Load reads the
    // stored values.
    registry->Load();
    OptionsEnvironment env;
    env.registry = registry.get();
    env.programPath = dir + "/bin/ombrix";
    env.configHome = dir + "/config";
    env.dataHome = dir + "/data";
    // Exactly one playback device and one recording device are reported to options, whatever the
    // machine has.
    env.waveOutCount = [] { return 1; };
    env.waveInCount = [] { return 1; };
    appdb::TUserData::Settings s;
    s.homeFolder = dir + "/home";
    s.configDir = dir + "/cfg";
    s.templateScript = [] {
        std::ifstream in(OMBRIX_USERDATA_TEMPLATE);
        std::stringstream ss;
        ss << in.rdbuf();
        return std::optional<std::string>(ss.str());
    };
    // The log callback may run off the main loop, so each append takes mutex_, the same lock Logs
    // takes to copy.
    auto log = [this](uint8_t, const std::string& text) {
        std::lock_guard lock(mutex_);
        logs_.push_back(text);
    };
    options =
        std::make_unique<TimOptions>(env, std::make_unique<appdb::TUserData>(s, nullptr), log);
    options->Load();
    // AutoRun is switched off after Load, so a stored value cannot override it.
    options->AutoRun = false;

    mainTarget = platform::CreateMessageTarget(
        [this](const platform::Message& m) {
            if (m.id == APP_MSG_VOICEMAIL_COUNT) voicemailCounts.push_back(m.wParam);
            // Arrivals are handled only once StartUsbPhones has run; it creates keypad before
            // usb->Init, so keypad is set whenever usb is.
            if (m.id == PHONE_MSG_ARRIVAL && usb) {
                usb->OnArrival(m.wParam);
                keypad->SetDeviceIds(usb->VendorId(), usb->ProductId());
            }
            if (m.id == PHONE_MSG_KEY && keypad)
                DeviceKey(keypad->Route(static_cast<int32_t>(m.wParam)));
            return platform::LResult{0};
        },
        &loop);

    TPhoneController::Settings ps;
    ps.options = options.get();
    ps.loop = &loop;
    phone = std::make_unique<TPhoneController>(ps, log);
    // Every event id the line controller forwards is recorded under mutex_; the event data itself
    // is ignored.
    phone->LineController().SetForwardHandler([this](int32_t id, const void*, int32_t) {
        std::lock_guard lock(mutex_);
        forwarded_.push_back(id);
    });
    auto note = [this](const std::string& what) { trace.push_back(what); };
    // The voicemail manager is created on each login success and checks at once; a notice with
    // newCount 0 posts nothing, so voicemailCounts only receives positive counts.
    phone->OnLoginSuccess = [this, note](TPhoneController&) {
        note("login");
        // The login managers live from each login success to the logout.
        voicemail = std::make_unique<TVoicemailMgmt>(
            options->Account.Number, phone->LineController().DecoderManager(),
            [this](uint8_t, const std::string& t) {
                std::lock_guard lock(mutex_);
                logs_.push_back(t);
            },
            [this](TVoicemailMgmt&, int32_t, int32_t newCount, int32_t) {
                if (newCount > 0)
                    platform::PostMessage(mainTarget, APP_MSG_VOICEMAIL_COUNT,
                                          static_cast<platform::WParam>(newCount), 0);
            });
        voicemail->CheckVoicemail();
    };
    phone->OnLoginFail = [this, note](TPhoneController&, int32_t r) {
        note("fail " + std::to_string(r));
        // Failure and logout both drop the manager, so none outlives a login.
        voicemail.reset();
    };
    phone->OnLogout = [this, note](TPhoneController&, int32_t r) {
        note("logout " + std::to_string(r));
        voicemail.reset();
    };
    phone->OnIdle = [this, note](TPhoneController&) {
        note("idle");
        PlayTone(-1);
    };
    phone->OnIncoming = [this, note](TPhoneController&) {
        note("incoming");
        PlayTone(5);
    };
    phone->OnTalkStart = [this, note](TPhoneController&) {
        note("talk");
        PlayTone(-1);
    };
    phone->OnOffHook = [this](TPhoneController&) { PlayTone(1); };
    phone->OnDialing = [this](TPhoneController&) { PlayTone(-1); };
    phone->OnBeforeCallout = [this](TPhoneController&) { PlayTone(-1); };
    phone->OnWaitRemoteAnswerAbort = [this](TPhoneController&, int32_t r) {
        // The abort reason picks the tone: 6 gives 3, 8 gives 2, 11 only stops, and any other
        // reason gives 6.
        PlayTone(r == 6 ? 3 : r == 8 ? 2 : r == 11 ? -1 : 6);
    };
    phone->OnTalkEnd = [this, note](TPhoneController&, int32_t r) {
        note("talkend " + std::to_string(r));
        // Reason 13 ends the talk without an end tone.
        if (r != 13) PlayTone(3);
    };
}

CoreHarness::~CoreHarness() {
    // Teardown order: tones first, then the USB library leaves the main target it was started on,
    // the voicemail manager goes before the phone whose decoder manager it was given, and options
    // go last because the phone holds a pointer to them.
    tones.reset();
    if (usb) usb->Uninit();
    voicemail.reset();
    phone.reset();
    platform::DestroyMessageTarget(mainTarget);
    options.reset();
}

void CoreHarness::Login(int32_t number, const std::string& password) {
    uint8_t key[16];
    // The password becomes a 16-byte key sent as 32 uppercase hex digits; byte 0xA7 gives 'A'
    // (0xA7 >> 4 = 10) then '7' (0xA7 & 15).
    JX_ConvertKey(password.data(), key, static_cast<int32_t>(password.size()));
    static const char* hex = "0123456789ABCDEF";
    std::string keyHex;
    for (uint8_t b : key) {
        keyHex += hex[b >> 4];
        keyHex += hex[b & 15];
    }
    phone->SavePassword = true;
    // The controller connects to the local host, using the stored online TTL, which is narrowed to
    // 16 bits.
    phone->Login(0, "127.0.0.1", 0, static_cast<uint16_t>(options->OnLineTTL), number, u"", keyHex,
                 false);
}

void CoreHarness::StartUsbPhones() {
    usb = std::make_unique<TPelkomoraGlue>();
    // The mapper reads the mapping switch, the account number and the phone state through
    // callbacks, so it always sees current values.
    keypad = std::make_unique<TKeypadMapper>(
        dir + "/" + kKeyMapFileName,
        TKeypadMapper::Sources{[this] { return options->KeypadMapped; },
                               [this] { return options->Account.Number; },
                               [this] { return phone->State(); }});
    // Init comes last, after keypad exists, because an arrival message can reach the main target
    // as soon as the library is running.
    usb->Init(mainTarget);
}

void CoreHarness::StartToneServer() {
    std::string error;
    // A missing resource module stops the test with the loader's error text.
    if (!resources.OpenFromProgramFolder("Ombrix.epr", &error))
        throw std::runtime_error("resource module: " + error);
    tones = std::make_unique<TimToneSvr>(&resources);
}

// The central controller's tone rule: the USB phone rings by itself when it
// can; else the tone server plays (-1 only stops).
void CoreHarness::PlayTone(int tone) {
    // Any tone already playing stops first, so -1 leaves silence.
    if (tones) tones->Stop();
    if (usb) {
        const PhoneState s = phone->State();
        int handled = 0;
        // Only the incoming state rings with the incoming ring settings; remote ringing asks for
        // the remote ring, and every other state turns ringing off.
        if (s == psIncoming) {
            auto ring = TPelkomoraGlue::IncomingRing(dir);
            handled = usb->RingControl(PHONE_RING_INCOMING, &ring);
        } else {
            handled = usb->RingControl(s == psRemoteRinging ? PHONE_RING_REMOTE : PHONE_RING_OFF,
                                       nullptr);
        }
        rings.push_back(handled);
        // A result of 1 means the phone handled the ring itself, so the tone server stays silent;
        // every result is kept in rings for tests to count.
        if (handled == 1) return;
    }
    if (tones && tone >= 0) tones->PlayTone(tone);
}

// What the central controller does with a phone key (only the keys used here).
void CoreHarness::DeviceKey(int32_t key) {
    // Keys are ignored when there is no phone, when it is offline, or when the mapper returns 0.
    if (!phone || phone->State() == psOffline || key == 0) return;
    if (key == 'P') {
        phone->OffHookKey();
    } else if (key == 'Q') {
        // While a call is incoming, 'Q' refuses it with AnswerCall(false); in any other state it
        // resets the phone.
        if (phone->State() == psIncoming)
            phone->AnswerCall(false);
        else
            phone->Reset();
    }
}

std::vector<int32_t> CoreHarness::Forwarded() {
    // A copy is returned, so callers can walk it while callbacks keep appending.
    std::lock_guard lock(mutex_);
    return forwarded_;
}

std::vector<std::string> CoreHarness::Logs() {
    std::lock_guard lock(mutex_);
    return logs_;
}

bool CoreHarness::Logged(const std::string& part) {
    // Logs() returns a copy, so the search runs without holding the lock.
    for (const auto& l : Logs())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace ombrix::e2e
