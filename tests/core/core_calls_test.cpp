#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "CoreHarness.h"
#include "PeerProcess.h"
#include "cmhid/CM_HID.h"
#include "localservice/config.h"
#include "localservice/local_service.h"
#include "localservice_calls/CallRouter.h"
#include "platform/hid/simulator.h"
#include "platform/sound/Sound.h"
#include "platform/sound/WavFile.h"
#include "testsupport/TempDir.h"

namespace ombrix::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One service for the whole process: the call client reads its locator once.
class ServiceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        auto parsed = localservice::ParseConfig(
            "[account]\nnumber = 10001\npassword = alice\nalias = alice\n"
            "[account]\nnumber = 10002\npassword = bob\nalias = bob\n"
            "[account]\nnumber = 28100001\npassword = dave\nalias = dave\n");
        service = std::make_unique<localservice::LocalService>(*parsed.config);
        localservice::InstallCallRouting(*service);
        service->Start("127.0.0.1");
        appDir = ombrix::testsupport::MakeTempFolder("core-calls");
        const std::string locator = "127.0.0.1:" + std::to_string(service->LocatorPort());
        setenv("MORVANDEL_LOCATOR1", locator.c_str(), 1);
        setenv("MORVANDEL_APPDIR", appDir.c_str(), 1);
        setenv("OMBRIX_SOUND", "null", 1);
        platform::hid::SetBackend(platform::hid::DeviceSimulatorBackend());
    }
    void TearDown() override {
        platform::hid::SetBackend(nullptr);
        service->Stop();
        service.reset();
        fs::remove_all(appDir);
    }

    static inline std::unique_ptr<localservice::LocalService> service;
    static inline std::string appDir;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// The core logs in as alice; bob is a second call client in its own process.
class CoreCalls : public ::testing::Test {
protected:
    void SetUp() override {
        dir = ombrix::testsupport::MakeTempFolder("core-user");
        fs::create_directories(dir + "/peer");
        core = std::make_unique<CoreHarness>(dir);
        // The peer offers only its default codec, A-law; the user turned it on.
        core->options->SelectedVoiceCodecs = 15;
        core->Login(Own(), OwnPassword());
        ASSERT_TRUE(core->WaitState(psReady));
        bob = std::make_unique<PeerProcess>(CALL_PEER_EXE, "10002", "bob", service->LocatorPort(),
                                            dir + "/peer");
        ASSERT_TRUE(bob->WaitEvent(1));
    }
    virtual int32_t Own() const { return 10001; }
    virtual std::string OwnPassword() const { return "alice"; }

    void TearDown() override {
        if (HasFailure())
            for (const auto& l : core->Logs()) std::fprintf(stderr, "core: %s\n", l.c_str());
        bob.reset();
        core.reset();
        service->WaitRegistered(Own(), false, 5s);
        service->WaitRegistered(10002, false, 5s);
        fs::remove_all(dir);
    }

    std::unique_ptr<localservice::LocalService>& service = ServiceEnvironment::service;
    std::string dir;
    std::unique_ptr<CoreHarness> core;
    std::unique_ptr<PeerProcess> bob;
};

TEST_F(CoreCalls, OutgoingCallPassesThroughThePhoneStates) {
    ASSERT_TRUE(core->phone->MakeCall(0, "10002"));
    EXPECT_EQ(core->phone->State(), psCallingOut);
    ASSERT_TRUE(bob->WaitEvent(4));
    ASSERT_TRUE(core->WaitState(psRemoteRinging));
    bob->Send("answer 1");
    ASSERT_TRUE(core->WaitState(psTalking));
    // The core talks on the service's start request, before bob's own line has
    // left its ringing states; a hang-up there would be a refusal.
    ASSERT_TRUE(bob->WaitEvent(7));
    bob->Send("hangup");
    ASSERT_TRUE(core->WaitState(psAfterCall));
    EXPECT_EQ(core->trace.back(), "talkend 9");
    EXPECT_TRUE(core->phone->CallItem().Talked);
    EXPECT_EQ(core->phone->CallItem().RemoteNumber, "10002");
    core->clock->Advance(5100ms);
    core->loop.Wake();
    ASSERT_TRUE(core->WaitState(psReady));
    // The call's events reached the messaging library in order (the call
    // client's thread hands each on after it posts it to the main loop).
    std::vector<int32_t> calls;
    core->Pump([&] {
        calls.clear();
        for (int32_t id : core->Forwarded())
            if (id >= 4 && id <= 9) calls.push_back(id);
        return calls.size() >= 4;
    });
    EXPECT_EQ(calls, (std::vector<int32_t>{9, 5, 7, 6}));
}

TEST_F(CoreCalls, IncomingCallAnsweredAndEndedLocally) {
    bob->Send("call 10001");
    ASSERT_TRUE(core->WaitState(psIncoming));
    EXPECT_TRUE(core->phone->CallItem().Incoming);
    EXPECT_EQ(core->phone->CallItem().RemoteNumber, "10002");
    core->phone->OffHookKey();
    ASSERT_TRUE(core->WaitState(psTalking));
    ASSERT_TRUE(bob->WaitEvent(7));
    core->phone->Reset();
    ASSERT_TRUE(core->WaitState(psReady) &&
                core->Pump([&] { return core->trace.back() == "idle"; }));
    const auto& t = core->trace;
    EXPECT_NE(std::find(t.begin(), t.end(), "talkend 13"), t.end());
    EXPECT_FALSE(core->phone->PostCallPending());
    ASSERT_TRUE(bob->WaitEvent(6));
}

TEST_F(CoreCalls, RefusedIncomingCallGoesBackToReady) {
    bob->Send("call 10001");
    ASSERT_TRUE(core->WaitState(psIncoming));
    core->phone->AnswerCall(false);
    ASSERT_TRUE(core->Pump([&] { return core->trace.back() == "idle"; }));
    EXPECT_EQ(core->phone->State(), psReady);
    ASSERT_TRUE(bob->WaitEvent(6));
}

// The core as dave, whose number takes the first fixed key table of the
// known C-Media phone, so the phone's pick-up and hang-up keys pass unchanged.
class CoreUsbPhone : public CoreCalls {
protected:
    int32_t Own() const override { return 28100001; }
    std::string OwnPassword() const override { return "dave"; }
    void SetUp() override {
        CoreCalls::SetUp();
        if (HasFatalFailure()) return;
        core->StartUsbPhones();
        CmSim_Plug();
        ASSERT_TRUE(core->Pump([&] { return core->usb->VendorId() == 0x0D8C; }));
        ASSERT_TRUE(core->Pump([] { return CmSim_Scanning() == 1; }));
    }
    void TearDown() override {
        CmSim_Unplug();
        CoreCalls::TearDown();
    }
};

TEST_F(CoreUsbPhone, IncomingCallAnsweredWithPAndEndedWithQ) {
    bob->Send("call 28100001");
    ASSERT_TRUE(core->WaitState(psIncoming));
    CmSim_Hook(4);  // the handset is lifted: 'P'
    ASSERT_TRUE(core->WaitState(psTalking));
    ASSERT_TRUE(bob->WaitEvent(7));
    CmSim_PressKey(4);  // 'Q'
    ASSERT_TRUE(core->WaitState(psReady));
    ASSERT_TRUE(bob->WaitEvent(6));
    const auto& t = core->trace;
    EXPECT_NE(std::find(t.begin(), t.end(), "talkend 13"), t.end());
    // The phone was asked to ring when the call came, and to stop at talk and at idle.
    EXPECT_EQ(core->rings.size(), 3u);
}

// The tone server plays to a WAV-file playback device of its own.
class CoreTones : public CoreCalls {
protected:
    void SetUp() override {
        namespace snd = platform::sound;
        soundDir = ombrix::testsupport::MakeTempFolder("core-tones");
        snd::WavSoundConfig cfg;
        cfg.speed = 4;
        // The call's voice keeps to the default device; the tones go to their own.
        cfg.outputs = {{soundDir + "/voice.wav", "Speakers", 1, 100},
                       {soundDir + "/tones.wav", "Tones", 1, 100}};
        snd::setSoundSystem(snd::makeWavSoundSystem(cfg));
        CoreCalls::SetUp();
        if (HasFatalFailure()) return;
        core->StartToneServer();
        core->tones->SelectDevice(1);
    }
    void TearDown() override {
        CoreCalls::TearDown();
        platform::sound::setSoundSystem(platform::sound::makeNullSoundSystem());
        fs::remove_all(soundDir);
    }
    std::vector<int16_t> Recording(int tone) {
        TWaveFile f;
        EXPECT_TRUE(f.Load(TimToneSvr::ToneResource(tone), "WAVE", &core->resources));
        std::vector<int16_t> out(static_cast<size_t>(f.Size()) / 2);
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<int16_t>(f.Data()[2 * i] | (f.Data()[2 * i + 1] << 8));
        return out;
    }
    // One whole period of the tone's recording reaches the device (after any
    // silence written before it).
    void ExpectPlaying(int tone) {
        const auto want = Recording(tone);
        ASSERT_FALSE(want.empty());
        std::vector<int16_t> got;
        size_t start = 0;
        ASSERT_TRUE(core->Pump([&] {
            auto r = platform::sound::readWavFile(soundDir + "/tones.wav");
            if (r.ok) got = r.wav.samples;
            start = 0;
            while (start < got.size() && got[start] == 0) ++start;
            if (start > 0 && !want.empty() && want[0] == 0) --start;
            return got.size() >= start + want.size() && start < got.size();
        }));
        const std::vector<int16_t> played(got.begin() + static_cast<long>(start),
                                          got.begin() + static_cast<long>(start + want.size()));
        size_t same = 0;
        while (same < want.size() && played[same] == want[same]) ++same;
        EXPECT_EQ(same, want.size())
            << "tone " << tone << " after " << start << " silent samples, of " << got.size();
    }

    std::string soundDir;
};

TEST_F(CoreTones, OffHookPlaysTheDialTone) {
    core->phone->OffHookKey();
    EXPECT_EQ(core->phone->State(), psOffHook);
    ExpectPlaying(1);
}

TEST_F(CoreTones, IncomingCallRings) {
    bob->Send("call 10001");
    ASSERT_TRUE(core->WaitState(psIncoming));
    ExpectPlaying(5);
    bob->Send("hangup");
    ASSERT_TRUE(core->WaitState(psReady));
}

}  // namespace
}  // namespace ombrix::e2e
