// The phone library as the program uses it: through its ten exported
// functions, with each kind of phone played by its simulator.
#include <gtest/gtest.h>

#include <cstring>

#include "cmhid/CM_HID.h"
#include "hookphone/HookPhoneSimulator.h"
#include "pelkomora/pelkomora.h"
#include "platform/hid/simulator.h"
#include "test_support.h"
#include "tjipsys/TjSim.h"

using namespace pelkomora::testing;
using namespace std::chrono_literals;
namespace hid = platform::hid;
namespace sound = platform::sound;

namespace {

constexpr platform::LParam kUsbDevices = (1 << 16) | 1;  // wave-in 1, wave-out 1

class PelkomoraApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>("pelkomora-api");
        ASSERT_TRUE(Sox(*dir_ / "silence.wav", "trim 0 0.5"));
        // The phone's keypad: '1' for 0.1 s, then 0.2 s of quiet, again and again.
        ASSERT_TRUE(Sox(*dir_ / "keypad.wav", "synth 0.1 sine 697 sine 1209 pad 0 0.2"));
        ASSERT_TRUE(Sox(*dir_ / "ring.wav", "synth 0.2 sine 440"));
        hid::SetBackend(hid::DeviceSimulatorBackend());
        TestClock();
    }
    static void TearDownTestSuite() {
        hid::SetBackend(nullptr);
        sound::setSoundSystem(nullptr);
        dir_.reset();
    }

    void SetUp() override {
        TjSim_Reset();
        UseSound("USB Audio Device", "USB Audio Device");
    }
    void TearDown() override {
        CmSim_Unplug();
        TjSim_Unplug();
        Advance(20ms);
        hookPhone_.Unplug();
        PumpFor(20ms);
        UninitPelkomora();
        PumpFor(5ms);
        TjSim_Reset();
    }

    // Two devices each way; the second of each has the given name.
    void UseSound(const std::string& inName, const std::string& outName,
                  uint16_t inManufacturer = 0xFFFF, uint16_t inProduct = 0xFFFF) {
        sound::WavSoundConfig config;
        using devices::hookphone::HookPhoneSimulator;
        auto mic = HookPhoneSimulator::MicrophoneSpec(*dir_ / "keypad.wav");
        mic.name = inName;
        mic.manufacturerId = inManufacturer;
        mic.productId = inProduct;
        auto speaker = HookPhoneSimulator::SpeakerSpec(*dir_ / "phone-out.wav");
        speaker.name = outName;
        config.inputs = {{*dir_ / "silence.wav", "Microphone", 1, 5}, mic};
        config.outputs = {{*dir_ / "speakers-out.wav", "Speakers", 1, 100}, speaker};
        config.speed = 4;
        config.loopInputs = true;
        sound_ = std::make_shared<CountingSound>(sound::makeWavSoundSystem(config));
        sound::setSoundSystem(sound_);
    }

    void Init() { ASSERT_EQ(InitPelkomora(host_.handle()), 0); }

    void PlugHookPhone() { hookPhone_.Plug(); }

    // Plugs a TigerJet device and lets the 3 s start delay pass.
    void PlugTigerJet(int productId) {
        TjSim_Plug(productId);
        PumpFor(5ms);
        Advance(3000ms);
    }

    bool WaitForArrival(platform::WParam w, platform::LParam l) {
        return PumpUntil([&] {
            for (auto& a : host_.Arrivals()) {
                if (a.first == w && a.second == l) return true;
            }
            return false;
        });
    }

    static std::unique_ptr<TempDir> dir_;
    RecordingHost host_;
    std::shared_ptr<CountingSound> sound_;
    devices::hookphone::HookPhoneSimulator hookPhone_;
};

std::unique_ptr<TempDir> PelkomoraApi::dir_;

PelkomoraRingRequest Ring(int16_t repeat, const std::string& path) {
    PelkomoraRingRequest r{};
    r.Repeat = repeat;
    std::strncpy(r.Path, path.c_str(), sizeof(r.Path) - 1);
    return r;
}

void ExpectNoActivePhone() {
    EXPECT_EQ(GetAmountOfPhones(), 0);
    EXPECT_EQ(GetActivePhoneIndex(), -1);
    EXPECT_EQ(GetWaveOutDeviceID(), -1);
    EXPECT_EQ(GetWaveInDeviceID(), -1);
    PelkomoraRingRequest r{};
    EXPECT_EQ(ChageIntoState(2, &r), -1);
    EXPECT_EQ(ChageIntoState(0, nullptr), -1);
    int vendor = 77, product = 88;
    EXPECT_EQ(GetDeviceID(&vendor, &product), 0);
    EXPECT_EQ(vendor, 77);
    EXPECT_EQ(product, 88);
}

TEST_F(PelkomoraApi, InitRefusesWhatIsNotAWindowAndReportsNoPhone) {
    RefreshActualPhoneList();  // before any start: harmless
    EXPECT_EQ(InitPelkomora(0), -1);
    const platform::Handle gone = platform::CreateMessageTarget(
        [](const platform::Message&) { return platform::LResult{0}; });
    platform::DestroyMessageTarget(gone);
    EXPECT_EQ(InitPelkomora(gone), -1);
    ExpectNoActivePhone();

    Init();  // nothing plugged
    PumpFor(20ms);
    ExpectNoActivePhone();
    EXPECT_TRUE(host_.Arrivals().empty());
    SetActivePhoneIndex(0);
    EXPECT_EQ(GetActivePhoneIndex(), -1);
}

TEST_F(PelkomoraApi, Cm109ArrivesSendsItsKeysAndLeaves) {
    Init();
    CmSim_Plug();
    ASSERT_TRUE(WaitForArrival(1, kUsbDevices));
    ASSERT_TRUE(PumpUntil([] { return CmSim_Scanning() == 1; }));
    EXPECT_EQ(GetAmountOfPhones(), 1);
    EXPECT_EQ(GetActivePhoneIndex(), 0);
    int vendor = 0, product = 0;
    EXPECT_EQ(GetDeviceID(&vendor, &product), 1);
    EXPECT_EQ(vendor, 0x0D8C);
    EXPECT_EQ(product, 0x000E);
    EXPECT_EQ(GetWaveOutDeviceID(), 1);
    EXPECT_EQ(GetWaveInDeviceID(), 1);

    // Keypad codes 1-16, then codes outside the table and a code in the
    // low byte of a larger wParam.
    for (int code = 1; code <= 16; ++code) CmSim_PressKey(code);
    CmSim_PressKey(0);
    CmSim_PressKey(17);
    CmSim_PressKey(0x0110);
    CmSim_Hook(3);  // not a lift
    CmSim_Hook(4);
    const std::string expected = "123Q456U789V*0#TTP";
    ASSERT_TRUE(PumpUntil([&] { return host_.Keys().size() >= expected.size(); }));
    PumpFor(10ms);
    EXPECT_EQ(host_.Keys(), expected);

    host_.Clear();
    CmSim_Unplug();
    ASSERT_TRUE(WaitForArrival(0, 0));
    EXPECT_EQ(CmSim_PressKey(5), 0);  // the library stopped scanning
    PumpFor(10ms);
    EXPECT_EQ(host_.Keys(), "");
    ExpectNoActivePhone();
}

TEST_F(PelkomoraApi, Cm109PluggedBeforeStartIsListedAtOnce) {
    CmSim_Plug();
    Init();
    EXPECT_EQ(GetAmountOfPhones(), 1);  // found by the HID probe
    ASSERT_TRUE(WaitForArrival(1, kUsbDevices));
    EXPECT_EQ(GetAmountOfPhones(), 1);  // the arrival did not list it twice
}

TEST_F(PelkomoraApi, MissingSoundDevicesShowAsFFFF) {
    // No output with "USB" in its name; an input found only by its second rule.
    UseSound("USB Headset", "Line Out", 1, 101);
    Init();
    CmSim_Plug();
    ASSERT_TRUE(WaitForArrival(1, (1 << 16) | 0xFFFF));
    EXPECT_EQ(GetWaveOutDeviceID(), -1);
    // A ring needs the phone's own output: the request is taken, nothing plays.
    PelkomoraRingRequest r = Ring(2, (*dir_ / "ring.wav").string());
    EXPECT_EQ(ChageIntoState(2, &r), 1);
    PumpFor(50ms);
    EXPECT_EQ(sound_->opens.load(), 0);
    ChageIntoState(0, nullptr);

    // An input with "USB" but other ids is never the phone's.
    UseSound("USB Headset", "Line Out", 1, 102);
    EXPECT_EQ(GetWaveInDeviceID(), -1);
}

TEST_F(PelkomoraApi, Cm109RingsThroughItsSoundOutputAndStopsAtOnce) {
    Init();
    CmSim_Plug();
    ASSERT_TRUE(WaitForArrival(1, kUsbDevices));
    const std::string ring = (*dir_ / "ring.wav").string();

    PelkomoraRingRequest three = Ring(3, ring);
    EXPECT_EQ(ChageIntoState(2, &three), 1);
    ASSERT_TRUE(PumpUntil([&] { return sound_->opens == 3 && sound_->open == 0; }));
    EXPECT_EQ(sound_->lastDevice.load(), 1);
    EXPECT_EQ(sound_->frames.load(), 3u * 1600u);  // three whole plays of 0.2 s

    // Repeat 0 plays nothing but is still taken.
    sound_->opens = 0;
    PelkomoraRingRequest none = Ring(0, ring);
    EXPECT_EQ(ChageIntoState(2, &none), 1);
    PumpFor(30ms);
    EXPECT_EQ(sound_->opens.load(), 0);

    // Stop during the second of five plays: the sound ends and the device is released.
    PelkomoraRingRequest five = Ring(5, ring);
    EXPECT_EQ(ChageIntoState(2, &five), 1);
    ASSERT_TRUE(PumpUntil([&] { return sound_->opens >= 2; }));
    EXPECT_EQ(ChageIntoState(0, nullptr), 0);
    ASSERT_TRUE(PumpUntil([&] { return sound_->open == 0; }, 5s));
    const int opened = sound_->opens;
    PumpFor(150ms);
    EXPECT_EQ(sound_->opens.load(), opened);
    EXPECT_LT(opened, 5);

    // A new ring while one runs replaces it: never two plays at once.
    PelkomoraRingRequest again = Ring(4, ring);
    EXPECT_EQ(ChageIntoState(2, &again), 1);
    EXPECT_EQ(ChageIntoState(2, &again), 1);
    for (int i = 0; i < 50; ++i) {
        EXPECT_LE(sound_->open.load(), 1);
        PumpFor(2ms);
    }
    ChageIntoState(0, nullptr);
}

TEST_F(PelkomoraApi, HookPhoneHookSwitchAndToneDigits) {
    Init();
    PlugHookPhone();
    ASSERT_TRUE(WaitForArrival(1, kUsbDevices));
    int vendor = 0, product = 0;
    EXPECT_EQ(GetDeviceID(&vendor, &product), 1);
    EXPECT_EQ(vendor, 0x0505);
    EXPECT_EQ(product, 0x0A00);

    // On hook, the keypad's tones are heard but dropped.
    PumpFor(300ms);
    EXPECT_EQ(host_.Keys(), "");

    ASSERT_TRUE(PumpUntil([&] { return hookPhone_.OpenCount() > 0; }));  // reader is listening
    hookPhone_.SendReport(0, 1);                                         // numbered report: ignored
    hookPhone_.SendReport(7);                                            // unknown state: ignored
    hookPhone_.SendRaw(std::vector<uint8_t>{0});                         // too short
    hookPhone_.LiftHandset();
    ASSERT_TRUE(PumpUntil([&] { return host_.Keys().find("P11") != std::string::npos; }));
    EXPECT_EQ(host_.Keys().substr(0, 1), "P");

    hookPhone_.ReplaceHandset();
    ASSERT_TRUE(PumpUntil([&] { return host_.Keys().find('Q') != std::string::npos; }));
    PumpFor(300ms);
    const std::string keys = host_.Keys();
    EXPECT_EQ(keys.substr(keys.find('Q')), "Q") << keys;  // no digits after hanging up
    EXPECT_EQ(keys.find_first_not_of("P1Q"), std::string::npos) << keys;

    host_.Clear();
    hookPhone_.Unplug();
    ASSERT_TRUE(WaitForArrival(0, 0));
    ExpectNoActivePhone();
}

TEST_F(PelkomoraApi, HookPhoneRingsLikeTheCm109) {
    Init();
    PlugHookPhone();
    ASSERT_TRUE(WaitForArrival(1, kUsbDevices));
    PelkomoraRingRequest two = Ring(2, (*dir_ / "ring.wav").string());
    EXPECT_EQ(ChageIntoState(2, &two), 1);
    ASSERT_TRUE(PumpUntil([&] { return sound_->opens == 2 && sound_->open == 0; }));
}

TEST_F(PelkomoraApi, LatestPhoneIsActiveAndOthersKeysAreDropped) {
    Init();
    CmSim_Plug();
    ASSERT_TRUE(WaitForArrival(1, kUsbDevices));
    ASSERT_TRUE(PumpUntil([] { return CmSim_Scanning() == 1; }));
    PlugHookPhone();
    ASSERT_TRUE(PumpUntil([] { return GetAmountOfPhones() == 2; }));
    EXPECT_EQ(GetActivePhoneIndex(), 1);
    int vendor = 0, product = 0;
    GetDeviceID(&vendor, &product);
    EXPECT_EQ(vendor, 0x0505);

    CmSim_PressKey(1);  // the CM109 is listed but not active
    PumpFor(20ms);
    EXPECT_EQ(host_.Keys(), "");

    SetActivePhoneIndex(2);  // not below the count: ignored
    SetActivePhoneIndex(-1);
    EXPECT_EQ(GetActivePhoneIndex(), 1);
    SetActivePhoneIndex(0x10000);  // only the low 16 bits count
    EXPECT_EQ(GetActivePhoneIndex(), 0);
    CmSim_PressKey(2);
    ASSERT_TRUE(PumpUntil([&] { return host_.Keys() == "2"; }));

    // The active phone leaves: the other one becomes active with no arrival message.
    host_.Clear();
    SetActivePhoneIndex(1);
    hookPhone_.Unplug();
    ASSERT_TRUE(PumpUntil([] { return GetAmountOfPhones() == 1; }));
    PumpFor(20ms);
    EXPECT_EQ(GetActivePhoneIndex(), 0);
    const auto arrivals = host_.Arrivals();
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(arrivals[0], std::make_pair(platform::WParam{0}, platform::LParam{0}));
    GetDeviceID(&vendor, &product);
    EXPECT_EQ(vendor, 0x0D8C);
}

TEST_F(PelkomoraApi, TigerJetKeypadHandsetStartsAfterThreeSecondsAndPollsKeys) {
    Init();
    TjSim_Plug(0xB210);
    PumpFor(5ms);
    Advance(2990ms);
    EXPECT_TRUE(host_.Arrivals().empty());
    Advance(20ms);
    ASSERT_TRUE(WaitForArrival(1, kUsbDevices));
    EXPECT_EQ(GetAmountOfPhones(), 1);
    int vendor = 0, product = 0;
    EXPECT_EQ(GetDeviceID(&vendor, &product), 1);
    EXPECT_EQ(vendor, 0x06E6);
    EXPECT_EQ(product, 0xF210);

    struct Press {
        int row, nibble;
    };
    // 1 2 3 menu / 4 5 6 talk / 7 8 9 back / * 0 # flash
    const Press presses[] = {{0x1E, 0xE}, {0x1E, 0xD}, {0x1E, 0xB}, {0x1E, 0x7},
                             {0x1D, 0xE}, {0x1D, 0xD}, {0x1D, 0xB}, {0x1D, 0x7},
                             {0x17, 0xE}, {0x17, 0xD}, {0x17, 0xB}, {0x17, 0x7},
                             {0x0F, 0xE}, {0x0F, 0xD}, {0x0F, 0xB}, {0x0F, 0x7}};
    for (const Press& p : presses) {
        TjSim_PressKeypad(p.row, p.nibble, 3);
        Advance(20ms);
    }
    EXPECT_EQ(host_.Keys(), "123456T789V*0#");

    // The phone's own ringer rings; the WAV path is not used.
    PelkomoraRingRequest five = Ring(5, "/nonexistent.wav");
    EXPECT_EQ(ChageIntoState(2, &five), 1);
    EXPECT_EQ(TjSim_Ringing(), 1);
    EXPECT_EQ(ChageIntoState(0, nullptr), 0);
    EXPECT_EQ(TjSim_Ringing(), 0);
    EXPECT_EQ(sound_->opens.load(), 0);

    // A removal notice for another product only changes the count of arrivals.
    TjSim_AnnounceRemoval(0xC31C);
    Advance(30ms);
    EXPECT_EQ(GetAmountOfPhones(), 1);

    host_.Clear();
    TjSim_Unplug();
    PumpFor(5ms);
    Advance(20ms);
    ASSERT_TRUE(WaitForArrival(0, 0));
    EXPECT_EQ(GetAmountOfPhones(), 0);
    EXPECT_GE(TjSim_CommandCount(1), 1);  // device closed
    TjSim_PressKeypad(0x1E, 0xE, 3);
    Advance(30ms);
    EXPECT_EQ(host_.Keys(), "");
}

TEST_F(PelkomoraApi, TigerJetHidHandsetHookAndUsageKeys) {
    Init();
    PlugTigerJet(0xF210);
    ASSERT_TRUE(WaitForArrival(1, kUsbDevices));
    // The library's first hook decision reports the handset down ("Q"); later
    // handsets report only changes (the decision is shared by the library).
    Advance(200ms);
    const std::string first = host_.Keys();
    EXPECT_TRUE(first == "Q" || first.empty()) << first;
    host_.Clear();

    TjSim_Handset(1);
    Advance(200ms);
    for (int usage : {0xB1, 0xB2, 0xBA, 0xBB, 0x24, 0x2A, 0x31, 0x26, 0x2F, 0x51, 0x52, 0xB0}) {
        TjSim_Usage(usage);
    }
    PumpFor(10ms);
    TjSim_Handset(0);
    Advance(200ms);
    EXPECT_EQ(host_.Keys(), "P12*#UVT0Q");  // menu, flash, up and down post nothing
}

TEST_F(PelkomoraApi, TigerJetLineChipAdapterKeysButNotItsLineHook) {
    Init();
    PlugTigerJet(0xC31C);
    ASSERT_TRUE(WaitForArrival(1, kUsbDevices));
    for (int code : {1, 2, 10, 11, 12}) {
        TjSim_LineTone(code);
        Advance(20ms);
    }
    TjSim_LineHook(1);  // code 142: handset lifted on a line-chip phone
    Advance(20ms);
    TjSim_LineHook(0);
    Advance(20ms);
    EXPECT_EQ(host_.Keys(), "120*#");
}

TEST_F(PelkomoraApi, TigerJetModelsWithoutKeysOrWithoutAModel) {
    Init();
    TjSim_Plug(0x7210);  // no model: nothing is reported
    PumpFor(5ms);
    Advance(3100ms);
    EXPECT_TRUE(host_.Arrivals().empty());
    EXPECT_EQ(GetAmountOfPhones(), 0);
    TjSim_Unplug();
    PumpFor(5ms);
    Advance(50ms);
    EXPECT_TRUE(host_.Arrivals().empty());

    // A sound-only handset is listed but never polled.
    PlugTigerJet(0xF310);
    ASSERT_TRUE(WaitForArrival(1, kUsbDevices));
    EXPECT_EQ(GetAmountOfPhones(), 1);
}

TEST_F(PelkomoraApi, TigerJetMixerThatWillNotOpenIsReportedAndThePhoneServed) {
    TjSim_SetMixerOpenResult(0);
    Init();
    PlugTigerJet(0xB210);
    ASSERT_TRUE(WaitForArrival(1, kUsbDevices));
    EXPECT_EQ(TjSim_CommandCount(33), 0);  // no mixer settings without a mixer
    TjSim_PressKeypad(0x1D, 0xD, 3);
    Advance(20ms);
    EXPECT_EQ(host_.Keys(), "5");
}

}  // namespace
