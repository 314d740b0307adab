#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "CenterRig.h"
#include "center/TextFormat.h"
#include "cmhid/CM_HID.h"
#include "history/CallHistroy.h"
#include "lang/LangStrings.h"
#include "localservice/config.h"
#include "localservice/local_service.h"
#include "localservice_calls/CallRouter.h"
#include "platform/hid/simulator.h"
#include "platform/sound/Sound.h"
#include "platform/sound/WavFile.h"
#include "testsupport/CallPeer.h"
#include "testsupport/TempDir.h"
#include "tones/ToneSvr.h"
#include "usbglue/PelkomoraGlue.h"

namespace ombrix::e2e {
namespace {

using centertest::CenterRig;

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

// The controller logs in as alice; bob is a second call client in its own process.
class CoreCalls : public ::testing::Test {
protected:
    void SetUp() override {
        peerDir = ombrix::testsupport::MakeTempFolder("core-peer");
        CenterRig::Options o;
        o.withResources = WithTones();
        o.adjust = [this](TCenterController::Settings& s) { Adjust(s); };
        rig = std::make_unique<CenterRig>(o);
        rig->pumpMainLoop = true;
        ASSERT_TRUE(C().Start());
        rig->TracePhoneEvents();
        // The peer offers only its default codec, A-law; the user turned it on.
        C().Options()->SelectedVoiceCodecs = 15;
        BeforeLogin();
        C().Commands().Login(Own(), "", true, OwnPassword());
        ASSERT_TRUE(rig->WaitState(psReady, 20s));
        ombrix::testsupport::CallPeerOptions peer;
        peer.number = "10002";
        peer.password = "bob";
        peer.locator = "127.0.0.1:" + std::to_string(service->LocatorPort());
        peer.appDir = peerDir;
        bob = std::make_unique<ombrix::testsupport::CallPeer>(OMBRIX_CALL_PEER, peer);
        ASSERT_TRUE(bob->WaitEvent(1));
    }
    virtual int32_t Own() const { return 10001; }
    virtual std::string OwnPassword() const { return "alice"; }
    virtual bool WithTones() const { return false; }
    virtual void Adjust(TCenterController::Settings&) {}
    virtual void BeforeLogin() {}

    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "%s\n", rig->LogText().c_str());
        bob.reset();
        rig.reset();
        service->WaitRegistered(Own(), false, 5s);
        service->WaitRegistered(10002, false, 5s);
        fs::remove_all(peerDir);
    }
    TCenterController& C() { return *rig->controller; }
    std::vector<TCallMaster> History() { return C().History()->Store().LoadRecords(15); }

    std::unique_ptr<localservice::LocalService>& service = ServiceEnvironment::service;
    std::string peerDir;
    std::unique_ptr<CenterRig> rig;
    std::unique_ptr<ombrix::testsupport::CallPeer> bob;
};

TEST_F(CoreCalls, OutgoingCallPassesThroughThePhoneStates) {
    C().CallPanel().NumberChosen("10002");
    C().CallPanel().ReportDialClick();
    EXPECT_EQ(C().State(), psCallingOut);
    EXPECT_EQ(rig->view.status, GetLangStr(1005));
    EXPECT_EQ(rig->view.called.front(), "10002");
    ASSERT_TRUE(bob->WaitEvent(4));
    ASSERT_TRUE(rig->WaitState(psRemoteRinging));
    EXPECT_EQ(rig->view.status, GetLangStr(1009));
    bob->Send("answer 1");
    ASSERT_TRUE(rig->WaitState(psTalking));
    EXPECT_EQ(rig->view.status.rfind(GetLangStr(1008), 0), 0u);
    EXPECT_EQ(rig->view.info, FormatText(GetLangStr(1058), {"10002"}));
    // The controller talks on the service's start request, before bob's own
    // line has left its ringing states; a hang-up there would be a refusal.
    ASSERT_TRUE(bob->WaitEvent(7));
    bob->Send("hangup");
    ASSERT_TRUE(rig->WaitState(psAfterCall));
    EXPECT_EQ(rig->trace.back(), "talkend 9");
    EXPECT_EQ(C().ToneRouter().Last().tone, 3);
    EXPECT_EQ(C().Notices().Kind(), kNoticeProgress);
    EXPECT_EQ(rig->view.status, GetLangStr(1010));
    // One history record, outgoing.
    auto records = History();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].number, "10002");
    EXPECT_EQ(records[0].callType, kCallOutgoing);
    rig->clock->Advance(5100ms);
    rig->loop.Wake();
    ASSERT_TRUE(rig->WaitState(psReady));
    // The call's events reached the messaging host in order, the call client's
    // between the controller's own (9 placed, 6 ended).
    std::vector<int32_t> calls;
    rig->Pump([&] {
        calls.clear();
        for (int32_t id : rig->host->Events())
            if (id >= 4 && id <= 9) calls.push_back(id);
        return calls.size() >= 6;
    });
    const std::vector<int32_t> forwarded = {9, 5, 7, 6};
    std::size_t matched = 0;
    for (int32_t id : calls)
        if (matched < forwarded.size() && id == forwarded[matched]) ++matched;
    EXPECT_EQ(matched, forwarded.size());
    EXPECT_EQ(History().size(), 1u);
}

TEST_F(CoreCalls, IncomingCallAnsweredAndEndedLocally) {
    bob->Send("call 10001");
    ASSERT_TRUE(rig->WaitState(psIncoming));
    EXPECT_EQ(rig->view.status, GetLangStr(1006));
    EXPECT_TRUE(rig->view.Did("show"));
    EXPECT_EQ(C().ToneRouter().Last().tone, TToneRouter::kRing);
    EXPECT_EQ(rig->view.info, FormatText(GetLangStr(1054), {"10002"}));
    C().CallPanel().ReportDialClick();  // answers
    ASSERT_TRUE(rig->WaitState(psTalking));
    ASSERT_TRUE(bob->WaitEvent(7));
    C().CallPanel().HangupClick();
    ASSERT_TRUE(rig->WaitState(psReady) && rig->Pump([&] { return rig->trace.back() == "idle"; }));
    EXPECT_TRUE(rig->Traced("talkend 13"));
    EXPECT_FALSE(C().Phone()->PostCallPending());
    ASSERT_TRUE(bob->WaitEvent(6));
    auto records = History();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].callType, kCallAnswered);
}

TEST_F(CoreCalls, RefusedIncomingCallGoesBackToReady) {
    bob->Send("call 10001");
    ASSERT_TRUE(rig->WaitState(psIncoming));
    C().CallPanel().HangupClick();
    ASSERT_TRUE(rig->Pump([&] { return rig->trace.back() == "idle"; }));
    EXPECT_EQ(C().State(), psReady);
    ASSERT_TRUE(bob->WaitEvent(6));
}

TEST_F(CoreCalls, MissedCallWritesItsRecordAndNotice) {
    bob->Send("call 10001");
    ASSERT_TRUE(rig->WaitState(psIncoming));
    bob->Send("hangup");
    ASSERT_TRUE(rig->WaitState(psReady));
    ASSERT_TRUE(rig->Pump([&] { return C().Notices().Kind() == kNoticeMissed; }));
    EXPECT_EQ(rig->view.info, FormatText(GetLangStr(1059), {"1"}));
    auto records = History();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].callType, kCallMissed);
    EXPECT_EQ(records[0].number, "10002");
    // The notice stays until it is clicked: the history tab opens.
    rig->clock->Advance(10s);
    rig->loop.ProcessPending();
    EXPECT_TRUE(rig->view.infoShown);
    C().CallPanel().ReportDialClick();  // acts as a click on a missed-call notice
    EXPECT_TRUE(rig->view.Did("history tab"));
    EXPECT_FALSE(rig->view.infoShown);
}

// The controller as dave, whose number takes the first fixed key table of the
// known C-Media phone, so the phone's pick-up and hang-up keys pass unchanged.
class CoreUsbPhone : public CoreCalls {
protected:
    int32_t Own() const override { return 28100001; }
    std::string OwnPassword() const override { return "dave"; }
    void Adjust(TCenterController::Settings& s) override { s.pelkomora = PelkomoraApi{}; }
    void SetUp() override {
        CoreCalls::SetUp();
        if (HasFatalFailure()) return;
        CmSim_Plug();
        ASSERT_TRUE(rig->Pump([&] { return C().Devices().UsbPhones()->VendorId() == 0x0D8C; }));
        ASSERT_TRUE(rig->Pump([] { return CmSim_Scanning() == 1; }));
    }
    void TearDown() override {
        CmSim_Unplug();
        CoreCalls::TearDown();
    }
};

TEST_F(CoreUsbPhone, IncomingCallAnsweredWithPAndEndedWithQ) {
    bob->Send("call 28100001");
    ASSERT_TRUE(rig->WaitState(psIncoming));
    EXPECT_EQ(C().ToneRouter().Last().tone, TToneRouter::kRing);
    CmSim_Hook(4);  // the handset is lifted: 'P'
    ASSERT_TRUE(rig->WaitState(psTalking));
    ASSERT_TRUE(bob->WaitEvent(7));
    CmSim_PressKey(4);  // 'Q'
    ASSERT_TRUE(rig->WaitState(psReady));
    ASSERT_TRUE(bob->WaitEvent(6));
    EXPECT_TRUE(rig->Traced("talkend 13"));
    // The phone's hang-up key hides the window (the option is on by default).
    EXPECT_TRUE(rig->view.Did("hide"));
}

// The tone server plays to a WAV-file playback device of its own.
class CoreTones : public CoreCalls {
protected:
    bool WithTones() const override { return true; }
    void Adjust(TCenterController::Settings& s) override {
        s.options.waveOutCount = [] { return 2; };
    }
    void BeforeLogin() override { C().Options()->PlaybackDevice = 1; }
    void SetUp() override {
        namespace snd = platform::sound;
        soundDir = ombrix::testsupport::MakeTempFolder("core-tones");
        snd::WavSoundConfig cfg;
        cfg.speed = 4;
        cfg.outputs = {{soundDir + "/voice.wav", "Speakers", 1, 100},
                       {soundDir + "/tones.wav", "Tones", 1, 100}};
        snd::setSoundSystem(snd::makeWavSoundSystem(cfg));
        CoreCalls::SetUp();
    }
    void TearDown() override {
        CoreCalls::TearDown();
        platform::sound::setSoundSystem(platform::sound::makeNullSoundSystem());
        fs::remove_all(soundDir);
    }
    std::vector<int16_t> Recording(int tone) {
        TWaveFile f;
        EXPECT_TRUE(f.Load(TimToneSvr::ToneResource(tone), "WAVE", &rig->resources));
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
        ASSERT_TRUE(rig->Pump([&] {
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

    // The same while the voice engine plays the incoming call's early media on the same
    // device: its frames land between the tone's, so one whole period of the recording
    // must be found in order with the engine's samples skipped.
    void ExpectPlayingShared(int tone) {
        const auto want = Recording(tone);
        ASSERT_FALSE(want.empty());
        size_t matched = 0, size = 0;
        EXPECT_TRUE(rig->Pump([&] {
            auto r = platform::sound::readWavFile(soundDir + "/tones.wav");
            if (!r.ok) return false;
            const auto& got = r.wav.samples;
            size = got.size();
            // In order from the start: a period cut by the engine's open of the device is
            // passed over for the next whole one.
            size_t i = 0;
            for (size_t g = 0; g < got.size() && i < want.size(); ++g)
                if (got[g] == want[i]) ++i;
            matched = i;
            return i == want.size();
        })) << "tone "
            << tone << ": " << matched << " of " << want.size() << " samples in order, of " << size;
    }

    std::string soundDir;
};

TEST_F(CoreTones, OffHookPlaysTheDialTone) {
    C().DeviceKey('P');
    EXPECT_EQ(C().State(), psOffHook);
    EXPECT_TRUE(C().ToneRouter().Last().toneServer);
    ExpectPlaying(1);
}

TEST_F(CoreTones, IncomingCallRings) {
    bob->Send("call 10001");
    ASSERT_TRUE(rig->WaitState(psIncoming));
    ExpectPlayingShared(5);
    bob->Send("hangup");
    ASSERT_TRUE(rig->WaitState(psReady));
}

}  // namespace
}  // namespace ombrix::e2e
