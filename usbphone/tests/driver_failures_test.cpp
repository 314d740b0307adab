// What the drivers do when their outside parts are missing or fail.
#include <gtest/gtest.h>

#include "cm109_phone.h"
#include "hookphone/HookPhoneSimulator.h"
#include "phone_list.h"
#include "test_support.h"
#include "tj_ip_phone.h"

using namespace pelkomora;
using namespace pelkomora::testing;
using namespace std::chrono_literals;

namespace {

// Collects the text of every message box shown while the object lives. The sink may be called from
// a driver's thread, so each access takes the mutex. The destructor clears the sink so later code
// cannot call into a destroyed object.
class MessageBoxes {
public:
    MessageBoxes() {
        SetMessageBoxSink([this](const std::string& text) {
            std::lock_guard lock(mutex_);
            texts_.push_back(text);
        });
    }
    ~MessageBoxes() { SetMessageBoxSink(nullptr); }
    // Returns a copy taken under the lock, so a caller can index it while the sink keeps
    // appending.
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

// A TigerJet driver whose library cannot be loaded still creates its window. StartWatch shows
// exactly one message box naming the library, and the driver then takes messages without finding a
// model.
TEST(DriverFailures, MissingTigerJetLibraryIsReportedAndTheDriverStaysIdle) {
    MessageBoxes boxes;
    RecordingHost host;
    TjIpPhone phone("libNoSuchTigerJet.so");
    ASSERT_TRUE(phone.Create(host.handle(), "TjIpPhone", 0));
    phone.StartWatch();
    ASSERT_EQ(boxes.texts().size(), 1u);
    EXPECT_EQ(boxes.texts()[0],
              "Can't load tjipsys.dll. Please reinstall \nyour software and try again.");
    // Arrival notices change nothing without the library.
    platform::PostMessage(phone.hwnd(), 0x590, 0, 0xB210);
    // PumpFor delivers the posted notice. Advance then passes 3.1 s of fake time, more than the 3
    // s start delay, so any delayed start would already have fired.
    PumpFor(5ms);
    Advance(3100ms);
    EXPECT_FALSE(phone.HasModel());
    PelkomoraRingRequest ring{};
    ring.Repeat = 1;
    // With no model, a ring request of state 2 is refused with 0.
    EXPECT_EQ(phone.ChangeState(2, &ring), 0);
    phone.DestroyWindow();
}

// The sound input points at a file that does not exist, so opening the phone's input fails. The
// message box text starts with "WAVEIN:1:", yet the arrival is still posted and the hook switch
// still reaches the host as "P".
TEST(DriverFailures, HookPhoneWithoutItsSoundInputStillReportsItsHookSwitch) {
    MessageBoxes boxes;
    platform::hid::SetBackend(platform::hid::DeviceSimulatorBackend());
    platform::sound::WavSoundConfig config;
    config.inputs = {devices::hookphone::HookPhoneSimulator::MicrophoneSpec("/nonexistent.wav")};
    platform::sound::setSoundSystem(platform::sound::makeWavSoundSystem(config));

    RecordingHost host;
    ASSERT_EQ(PhoneList::Instance().Init(host.handle()), 0);
    devices::hookphone::HookPhoneSimulator phone;
    phone.Plug();
    ASSERT_TRUE(PumpUntil([&] { return !host.Arrivals().empty(); }));
    ASSERT_TRUE(PumpUntil([&] { return !boxes.texts().empty(); }));
    // rfind with position 0 only matches at the start, so this is a prefix check.
    EXPECT_EQ(boxes.texts()[0].rfind("WAVEIN:1:", 0), 0u) << boxes.texts()[0];

    // A lift before the driver's reader has the phone open would never reach it.
    ASSERT_TRUE(PumpUntil([&] { return phone.OpenCount() > 0; }));
    phone.LiftHandset();
    ASSERT_TRUE(PumpUntil([&] { return host.Keys() == "P"; }));

    phone.Unplug();
    // The departure is the second arrival message. The globals are then reset in reverse order of
    // setup.
    ASSERT_TRUE(PumpUntil([&] { return host.Arrivals().size() == 2; }));
    PhoneList::Instance().Uninit();
    platform::sound::setSoundSystem(nullptr);
    platform::hid::SetBackend(nullptr);
}

// The phone is marked as held elsewhere before Init, so the probe during Init finds it busy. It is
// neither listed nor announced.
TEST(DriverFailures, HookPhoneHeldByAnotherProgramIsNotServed) {
    platform::hid::SetBackend(platform::hid::DeviceSimulatorBackend());
    RecordingHost host;
    devices::hookphone::HookPhoneSimulator phone;
    phone.Plug();
    phone.SetHeldElsewhere(true);
    ASSERT_EQ(PhoneList::Instance().Init(host.handle()), 0);
    PumpFor(50ms);
    EXPECT_EQ(PhoneList::Instance().Count(), 0);
    EXPECT_TRUE(host.Arrivals().empty());
    PhoneList::Instance().Uninit();
    phone.Unplug();
    platform::hid::SetBackend(nullptr);
}

// Unlike the TigerJet driver, a CM109 driver without its library shows no message box. Messages
// that would need the library are taken and post nothing to the host.
TEST(DriverFailures, MissingCMediaLibraryLeavesTheWindowQuiet) {
    MessageBoxes boxes;
    RecordingHost host;
    CM109Phone phone("libNoSuchCMedia.so");
    ASSERT_TRUE(phone.Create(host.handle(), "CM109Phone", 10));
    phone.StartWatch();
    // Messages that would call into the library are taken without it.
    platform::PostMessage(phone.hwnd(), 0x219, 0x8000, 0);
    platform::PostMessage(phone.hwnd(), CM109Phone::kKey, 5, 0);
    PumpFor(10ms);
    EXPECT_TRUE(boxes.texts().empty());
    EXPECT_TRUE(host.Take().empty());
    phone.DestroyWindow();
}

TEST(PhoneListRules, DepartureOfAnUnlistedPhoneIsStillAnnounced) {
    platform::hid::SetBackend(platform::hid::DeviceSimulatorBackend());
    RecordingHost host;
    PhoneList& list = PhoneList::Instance();
    ASSERT_EQ(list.Init(host.handle()), 0);
    PumpFor(10ms);
    // A departure for a phone that was never listed is still posted as (0, 0), and the count stays
    // 0.
    list.ReportPhonePresence(&list.tigerjet(), 0);
    PumpFor(10ms);
    EXPECT_EQ(host.Arrivals(),
              (std::vector<std::pair<platform::WParam, platform::LParam>>{{0, 0}}));
    EXPECT_EQ(list.Count(), 0);

    // An arrival of a phone already listed makes it active again without listing it twice.
    list.ReportPhonePresence(&list.tigerjet(), 1);
    list.ReportPhonePresence(&list.cm109(), 1);
    // Reporting the TigerJet's arrival again makes it active at its existing index 0, and the
    // count stays 2.
    list.ReportPhonePresence(&list.tigerjet(), 1);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.ActiveIndex(), 0);
    list.ReportPhonePresence(&list.cm109(), 0);
    list.ReportPhonePresence(&list.tigerjet(), 0);
    // After both have left, no phone is active.
    EXPECT_EQ(list.ActiveIndex(), -1);
    list.Uninit();
    platform::hid::SetBackend(nullptr);
}

}  // namespace
