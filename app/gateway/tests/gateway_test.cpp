/*
 * Exercises the gateway driver against the simulated device library behind the PcSim_ calls and,
 * in the last test, a sound system made of wave files. The fixture's message target plays the main
 * window on the current thread's loop: device-library posts go to HandleDeviceMessage and
 * device-change notices go to DetectDevice, so nothing reaches the driver until Pump drains the
 * loop. Make builds the driver and records its log lines and callbacks as short strings, which
 * Take hands over and clears. The ring and heartbeat tests pass a wait that counts the requested
 * periods yet returns after 1 ms, so device timing runs in simulated time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway/DoubleLineGW.h"
#include "pcsmartphone/PcSmartPhone.h"
#include "platform/hid/hid.h"
#include "platform/main_loop.h"
#include "platform/sound/Sound.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

using namespace ombrix;
using namespace std::chrono_literals;

namespace {

// Matches a fragment anywhere in any line, so log checks need not know the full text the driver
// writes.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Builds a full 256-byte event with every other byte zero. Byte 3 carries the key number of key
// events and byte 4 carries the status bits. The number is copied from offset 17 without a
// terminator, so it ends at the next zero byte, and a number of 239 characters reaches the end of
// the buffer.
std::vector<uint8_t> Event(int byte3 = 0, int status = 0, const std::string& number = {}) {
    std::vector<uint8_t> e(256, 0);
    e[3] = uint8_t(byte3);
    e[4] = uint8_t(status);
    std::copy(number.begin(), number.end(), e.begin() + 17);
    return e;
}

// Stands in for the main window: the device library posts to it, device
// changes reach it, and it hands both to the driver.
class Gateway : public ::testing::Test {
protected:
    // Resetting the simulator first keeps plugs, failures and command counts of an earlier test
    // out of this one.
    void SetUp() override {
        PcSim_Reset();
        loop.BindToCurrentThread();
        window = platform::CreateMessageTarget(
            [this](const platform::Message& m) -> platform::LResult {
                // Messages that arrive before Make, or after TearDown has dropped the driver, are
                // ignored.
                if (!gw) return 0;
                if (m.id == DEVICE_MSG_EVENT) gw->HandleDeviceMessage(m.wParam, m.lParam);
                if (m.id == platform::hid::kMsgDeviceChange) gw->DetectDevice();
                return 0;
            },
            &loop);
        // Device changes are posted to the window rather than handled in the listener, so
        // detection runs on the loop thread during Pump, like every other driver call.
        listener = platform::hid::AddDeviceChangeListener([this](auto w, auto l) {
            platform::PostMessage(window, platform::hid::kMsgDeviceChange, w, l);
        });
    }
    void TearDown() override {
        // The driver is destroyed first, while the window it was given and the device-change
        // listener still exist.
        gw.reset();
        platform::hid::RemoveDeviceChangeListener(listener);
        platform::DestroyMessageTarget(window);
        PcSim_Reset();
    }

    void Make(TGatewayWait wait = {}, std::string library = TDoubleLineGW::kLibraryName) {
        // The default wait ignores the period asked for and waits at most 1 ms, so the ring and
        // heartbeat loops never hold the test for real seconds.
        if (!wait) wait = [](jx::TJxEvent& e, std::chrono::milliseconds) { return e.Wait(1ms); };
        gw = std::make_unique<TDoubleLineGW>(
            window,
            [this](uint8_t, const std::string& text) {
                std::lock_guard lock(logMutex);
                logs.push_back(text);
            },
            library, std::move(wait));
        // Builds a callback that tags each event with its line, told apart by comparing its
        // address with the telephone line's; for example, a pickup on the internet line records
        // "voip pickup".
        auto record = [this](const char* what) {
            return [this, what](TCustomLine& line) {
                events.push_back(std::string(&line == &gw->PSTNLine() ? "pstn " : "voip ") + what);
            };
        };
        for (TCustomLine* line : {static_cast<TCustomLine*>(&gw->PSTNLine()),
                                  static_cast<TCustomLine*>(&gw->VoIPLine())}) {
            line->OnPickup = record("pickup");
            line->OnHangup = record("hangup");
            line->OnOnline = record("online");
            line->OnOffline = record("offline");
            line->OnIncoming = [this](TCustomLine& l, const std::string& n) {
                events.push_back(std::string(&l == &gw->PSTNLine() ? "pstn " : "voip ") +
                                 "incoming " + n);
            };
            line->OnDTMF = [this](TCustomLine& l, char k) {
                events.push_back(std::string(&l == &gw->PSTNLine() ? "pstn " : "voip ") + "key " +
                                 k);
            };
        }
        gw->OnOpen = [this](TDoubleLineGW&) { events.push_back("open"); };
        gw->OnClose = [this](TDoubleLineGW&) { events.push_back("close"); };
    }

    void Pump() {
        // Several passes, so messages posted while earlier ones are handled are also handled
        // within one call.
        for (int i = 0; i < 5; ++i) loop.ProcessPending();
    }
    // The default lParam of 2 has bit 1 set and bit 0 clear: the event is read and the internet
    // handset counts as on hook.
    void Post(const std::vector<uint8_t>& e, int type, intptr_t lParam = 2) {
        ASSERT_EQ(PcSim_PostEvent(type, e.data(), int(e.size()), lParam), 1);
        Pump();
    }
    std::vector<uint8_t> Commands() {
        // The first call, with no buffer, only returns how many commands were sent; the second
        // call copies them.
        std::vector<uint8_t> out(size_t(PcSim_Commands(nullptr, 0)));
        PcSim_Commands(out.data(), int(out.size()));
        return out;
    }
    std::vector<std::string> Logs() {
        std::lock_guard lock(logMutex);
        return logs;
    }
    std::vector<std::string> Take() { return std::exchange(events, {}); }

    // Plugging raises a device change, which Pump turns into DetectDevice and an open. The "open"
    // event is discarded so each test starts with an empty list.
    void OpenPlugged() {
        PcSim_Plug();
        Pump();
        ASSERT_TRUE(gw->Opened());
        Take();
    }

    platform::MessageLoop loop;
    platform::Handle window = platform::kNoTarget;
    int listener = 0;
    std::unique_ptr<TDoubleLineGW> gw;
    std::mutex logMutex;
    std::vector<std::string> logs;
    std::vector<std::string> events;
};

using ombrix::testsupport::WaitFor;

// Every thread started since before has ended: nothing of theirs can come any more.
bool Ended(const std::set<std::string>& before) {
    // True once every thread now running was already running before, that is, once each thread
    // started since then has ended.
    return WaitFor([&] {
        const auto now = testsupport::ThreadIds();
        return std::includes(before.begin(), before.end(), now.begin(), now.end());
    });
}

}  // namespace

// Without the library, every public call must return without any effect or callback.
TEST_F(Gateway, MissingLibraryIsLoggedAndNothingBreaks) {
    Make({}, "libNoSuchGateway.so");
    EXPECT_FALSE(gw->LibraryLoaded());
    EXPECT_TRUE(Contains(Logs(), "libNoSuchGateway.so not usable"));
    gw->SetActive(true);
    EXPECT_FALSE(gw->Opened());
    EXPECT_TRUE(Contains(Logs(), "Open fail."));
    gw->DetectDevice();
    gw->HandleDeviceMessage(5, 0);
    gw->SelectLine(1);
    gw->StartRing(false);
    gw->StopRing();
    EXPECT_TRUE(Take().empty());
}

TEST_F(Gateway, OpensAndClosesAsTheDeviceComesAndGoes) {
    Make();
    gw->SetActive(true);  // nothing plugged yet
    EXPECT_FALSE(gw->Opened());
    EXPECT_TRUE(Contains(Logs(), "Open fail."));

    // The next open fails. The driver does not retry by itself, so only a later device change can
    // open it.
    PcSim_FailOpens(1);
    PcSim_Plug();
    Pump();
    EXPECT_FALSE(gw->Opened());  // stays closed until the next device change

    // Unplugging and plugging again gives the device change that retries the open.
    PcSim_Unplug();
    PcSim_Plug();
    Pump();
    ASSERT_TRUE(gw->Opened());
    char tag[8];
    int vid = 0, pid = 0;
    // The init call must have received the tag and the ids checked below.
    ASSERT_EQ(PcSim_LastInit(tag, sizeof tag, &vid, &pid), 1);
    EXPECT_STREQ(tag, "NUV");
    EXPECT_EQ(vid, 0x324);
    EXPECT_EQ(pid, 4);
    // The telephone line was selected at creation but is offline: no switch.
    EXPECT_EQ(Commands(), (std::vector<uint8_t>{1, 5}));
    EXPECT_EQ(Take(), (std::vector<std::string>{"open"}));

    // A second activation of an open gateway sends no command, as the command list after the
    // unplug shows.
    gw->SetActive(true);  // already open
    PcSim_Unplug();
    Pump();
    EXPECT_FALSE(gw->Opened());
    // Closing hands the handset to the telephone line even while it is offline.
    EXPECT_EQ(Commands(), (std::vector<uint8_t>{1, 5, 10}));
    EXPECT_EQ(gw->ForegroundLine(), &gw->PSTNLine());
    EXPECT_EQ(Take(), (std::vector<std::string>{"close"}));
    EXPECT_TRUE(Contains(Logs(), "Close success."));
}

TEST_F(Gateway, TelephoneLineCallFromRingToHangUp) {
    Make();
    OpenPlugged();
    auto& pstn = gw->PSTNLine();

    // Each PcSim_ call returns 1 once it has posted its event, which Pump then delivers.
    auto run = [this](int posted) {
        ASSERT_EQ(posted, 1);
        Pump();
    };
    run(PcSim_LineStatus(1, 0));  // line connected, handset on hook
    EXPECT_TRUE(pstn.Online());
    EXPECT_EQ(Take(), (std::vector<std::string>{"pstn online"}));
    EXPECT_EQ(gw->ForegroundLine(), &pstn);  // default line takes the handset
    EXPECT_EQ(Commands().back(), 10);

    run(PcSim_CallerId("5551234"));
    EXPECT_EQ(gw->CallerId(), "5551234");
    EXPECT_EQ(pstn.State(), TCustomLine::Ringing);
    // A repeated ring reports the incoming call again, with the stored number.
    run(PcSim_RingAgain());  // rings again with the same number
    EXPECT_EQ(Take(), (std::vector<std::string>{"pstn incoming 5551234", "pstn incoming 5551234"}));

    // Picking up during a ring moves the line from Ringing to Talking; hanging up takes it back to
    // Idle.
    run(PcSim_LineStatus(1, 1));  // picked up
    EXPECT_EQ(pstn.State(), TCustomLine::Talking);
    run(PcSim_PressKey(5));
    run(PcSim_LineStatus(1, 0));  // hung up
    EXPECT_EQ(pstn.State(), TCustomLine::Idle);
    run(PcSim_LineStatus(0, 0));  // line gone: the internet line takes the handset
    EXPECT_EQ(Take(), (std::vector<std::string>{"pstn pickup", "pstn key 5", "pstn hangup",
                                                "pstn offline"}));
    EXPECT_EQ(gw->ForegroundLine(), &gw->VoIPLine());
    EXPECT_EQ(Commands().back(), 9);
}

TEST_F(Gateway, StatusWithBothBitsBringsLineOnlineOffHook) {
    Make();
    OpenPlugged();
    // Both bits in one status event report the line online first, then the pickup.
    Post(Event(0, 3), 4);
    EXPECT_EQ(Take(), (std::vector<std::string>{"pstn online", "pstn pickup"}));
    EXPECT_FALSE(gw->PSTNLine().OnHook());
}

TEST_F(Gateway, KeyNumbersAndHookBitsOfTheInternetLine) {
    Make();
    OpenPlugged();
    gw->SelectLine(1);
    ASSERT_EQ(gw->ForegroundLine(), &gw->VoIPLine());

    // Key numbers 0 to 9 give their own digits, 10 gives '0', 11 gives '*' and 12 gives '#'.
    // Numbers 13 and 200 are dropped, and 13 is logged.
    const struct {
        int n;
        const char* event;
    } keys[] = {{0, "voip key 0"},  {7, "voip key 7"},  {9, "voip key 9"}, {10, "voip key 0"},
                {11, "voip key *"}, {12, "voip key #"}, {13, nullptr},     {200, nullptr}};
    for (const auto& k : keys) {
        Post(Event(k.n), 3);
        auto got = Take();
        if (k.event) {
            EXPECT_EQ(got, std::vector<std::string>{k.event}) << k.n;
        } else {
            EXPECT_TRUE(got.empty()) << k.n;
        }
    }
    EXPECT_TRUE(Contains(Logs(), "unknown key number 13 dropped"));

    // lParam bit 1 clear: the internet line's handset is off hook; bit 0 set:
    // no event is read.
    ASSERT_EQ(PcSim_PostRaw(5, 1), 1);
    Pump();
    EXPECT_EQ(Take(), (std::vector<std::string>{"voip pickup"}));
    ASSERT_EQ(PcSim_PostRaw(5, 3), 1);
    Pump();
    EXPECT_EQ(Take(), (std::vector<std::string>{"voip hangup"}));
    // The handset going off hook on its own is reported as a pickup.
    ASSERT_EQ(PcSim_InternetHandset(1), 1);
    Pump();
    ASSERT_EQ(PcSim_PressKey(11), 1);  // keys carry the handset state too
    Pump();
    EXPECT_EQ(Take(), (std::vector<std::string>{"voip pickup", "voip key *"}));

    // Opened and gone notices change nothing.
    ASSERT_EQ(PcSim_PostRaw(1, 0), 1);
    Pump();
    EXPECT_TRUE(Take().empty());
    Post(Event(7), 3, 1);  // bit 0 set: the queued key event is not read
    EXPECT_TRUE(Take().empty());
}

TEST_F(Gateway, MalformedEventsAreDropped) {
    Make();
    OpenPlugged();
    // Types 9 and 0 produce no event; type 9 is logged as unknown.
    Post(Event(), 9);
    Post(Event(), 0);
    EXPECT_TRUE(Take().empty());
    EXPECT_TRUE(Contains(Logs(), "unknown type 9 dropped"));
    // A caller number without its NUL ends with the buffer.
    std::vector<uint8_t> e(256, '7');
    Post(e, 2);
    EXPECT_EQ(gw->CallerId(), std::string(256 - 17, '7'));
    // A short event leaves the rest of the cleared buffer empty.
    const uint8_t shortEvent[] = {0, 0, 0, 4};
    ASSERT_EQ(PcSim_PostEvent(1, shortEvent, 4, 2), 1);
    Pump();
    EXPECT_EQ(gw->CallerId(), "");
    // Both the caller-id event and the short event report the incoming call, the second with an
    // empty number.
    EXPECT_EQ(Take(), (std::vector<std::string>{"pstn incoming " + std::string(239, '7'),
                                                "pstn incoming "}));
}

TEST_F(Gateway, LineSelectionAndOfflineRefusal) {
    Make();
    OpenPlugged();
    gw->SelectLine(1);
    EXPECT_EQ(gw->ForegroundLine(), &gw->VoIPLine());
    // Command count after the switch, to show that the next two selections send nothing.
    const auto sent = Commands().size();
    gw->SelectLine(1);  // same line: nothing
    EXPECT_EQ(Commands().size(), sent);
    gw->SelectLine(0);  // telephone line offline: refused, handset stays
    EXPECT_EQ(gw->DefaultLine(), 0);
    EXPECT_EQ(gw->ForegroundLine(), &gw->VoIPLine());
    EXPECT_EQ(Commands().size(), sent);
    EXPECT_TRUE(Contains(Logs(), "SetForeground exit, Line is Offline."));

    auto& voip = gw->VoIPLine();
    // Line states are changed here by direct calls, with no device event: off hook is reached only
    // from Idle, and EndTalk returns to Idle.
    voip.SetOffHook();
    EXPECT_EQ(voip.State(), TCustomLine::OffHook);
    voip.SetTalking();
    voip.SetOffHook();  // only from idle
    EXPECT_EQ(voip.State(), TCustomLine::Talking);
    voip.EndTalk();
    EXPECT_EQ(voip.State(), TCustomLine::Idle);
}

TEST_F(Gateway, SingleRingBurstsTwiceFromOneThreadAndEndsIdle) {
    std::mutex m;
    std::map<int, int> waitsAfterBurst;  // bursts so far -> ring waits seen
    // Counts each 100 ms ring wait under the number of bursts sent so far, so the waits after each
    // burst can be read off.
    Make([&](jx::TJxEvent& e, std::chrono::milliseconds step) {
        if (step == 100ms) {
            std::lock_guard lock(m);
            ++waitsAfterBurst[PcSim_CommandCount(6)];
        }
        return e.Wait(1ms);
    });
    OpenPlugged();
    Post(Event(0, 0, "42"), 1);
    ASSERT_EQ(gw->PSTNLine().State(), TCustomLine::Ringing);

    gw->StartRing(false);
    // The second start arrives while the first ring is still running. It wakes that ring's thread,
    // which sends a second burst instead of a new thread being started.
    gw->StartRing(false);  // within the ring: wakes the same thread
    ASSERT_TRUE(WaitFor([&] { return !gw->Ringing(); }));
    EXPECT_EQ(PcSim_CommandCount(6), 2);
    EXPECT_EQ(PcSim_CommandThreads(6), 1);
    // When a single ring ends, the line goes back from Ringing to Idle.
    EXPECT_EQ(gw->PSTNLine().State(), TCustomLine::Idle);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(waitsAfterBurst[2], 61);  // 6.1 s after the last burst
    }
    // A new ring starts a new thread once the last one has ended.
    gw->StartRing(false);
    // The third burst comes from a fresh ring; StopRing then frees its thread, as the log line
    // shows.
    ASSERT_TRUE(WaitFor([&] { return PcSim_CommandCount(6) == 3; }));
    gw->StopRing();
    EXPECT_FALSE(gw->Ringing());
    EXPECT_TRUE(Contains(Logs(), "StopRing , _RingThread.Free ..."));
}

TEST_F(Gateway, ContinuousRingEveryFiftyOneSleepsUntilStopped) {
    std::mutex m;
    std::map<int, int> waitsAfterBurst;
    Make([&](jx::TJxEvent& e, std::chrono::milliseconds step) {
        if (step == 100ms) {
            std::lock_guard lock(m);
            ++waitsAfterBurst[PcSim_CommandCount(6)];
        }
        return e.Wait(1ms);
    });
    OpenPlugged();
    Post(Event(0, 0, "42"), 1);
    const auto before = testsupport::ThreadIds();
    gw->StartRing(true);
    // At least three bursts show that the ring repeats without any further StartRing.
    ASSERT_TRUE(WaitFor([&] { return PcSim_CommandCount(6) >= 3; }));
    gw->StopRing();
    const int bursts = PcSim_CommandCount(6);
    // Waits until the ring thread has ended, so the burst count below is final.
    ASSERT_TRUE(Ended(before));
    EXPECT_EQ(PcSim_CommandCount(6), bursts);
    std::lock_guard lock(m);
    // 51 waits of 100 ms, that is 5.1 s, separate consecutive bursts.
    EXPECT_EQ(waitsAfterBurst[1], 51);
    EXPECT_EQ(waitsAfterBurst[2], 51);
    // A continuous ring does not end by itself, so the line keeps ringing.
    EXPECT_EQ(gw->PSTNLine().State(), TCustomLine::Ringing);
}

TEST_F(Gateway, HeartbeatEveryFortySecondsWhileOpen) {
    std::atomic<int> simulatedMs{0};
    std::atomic<int> firstBeatAt{-1};
    Make([&](jx::TJxEvent& e, std::chrono::milliseconds step) {
        // Each 500 ms heartbeat wait adds 500 simulated ms. The time is read before the increment,
        // so a beat sent after the 80th wait is recorded at 40000.
        if (step == 500ms) {
            if (firstBeatAt < 0 && PcSim_CommandCount(13) > 0) firstBeatAt = simulatedMs.load();
            simulatedMs += 500;
        }
        return e.Wait(1ms);
    });
    OpenPlugged();
    ASSERT_TRUE(WaitFor([&] { return firstBeatAt >= 0; }));
    EXPECT_EQ(firstBeatAt, 40000);
    // Closing joins the heartbeat thread, so the count is final once it returns. Waiting
    // for every new thread to end would not do: under TSan the first thread start also
    // starts the sanitizer's own, which never ends.
    gw->SetActive(false);
    const int beats = PcSim_CommandCount(13);
    EXPECT_FALSE(gw->Opened());
    EXPECT_EQ(PcSim_CommandCount(13), beats);
}

TEST_F(Gateway, FindsItsSoundDevicesByNameThenIds) {
    namespace snd = platform::sound;
    const ombrix::testsupport::TempDir dir("gateway");
    snd::WavSoundConfig cfg;
    // Inputs and outputs are wave files in a temporary folder, each with a device name and two
    // ids.
    cfg.inputs = {{dir / "gw-i0.wav", "Built-in", 1, 101},
                  {dir / "gw-i1.wav", "USB Audio Device", 1, 101}};
    cfg.outputs = {{dir / "gw-o0.wav", "USB Audio Device", 1, 100},
                   {dir / "gw-o1.wav", "C-Media USB Headphone Set", 1, 100},
                   {dir / "gw-o2.wav", "C-Media USB Headphone Set", 0xFFFF, 0xFFFF}};
    snd::setSoundSystem(snd::makeWavSoundSystem(cfg));
    Make();
    // Index 1 has the same name but other ids, so the entry whose ids are both 0xFFFF wins over
    // it.
    EXPECT_EQ(gw->FindWaveOutDevice(), 2);  // the gateway's name with ids 0xFFFF first
    EXPECT_EQ(gw->FindWaveInDevice(), 1);   // any "USB Audio" with the generic ids last
    cfg.inputs.resize(1);
    snd::setSoundSystem(snd::makeWavSoundSystem(cfg));
    // Without a USB Audio input nothing matches, and -1 comes back.
    EXPECT_EQ(gw->FindWaveInDevice(), -1);
    // Restores the silent sound system so later tests do not see these files.
    snd::setSoundSystem(snd::makeNullSoundSystem());
}
