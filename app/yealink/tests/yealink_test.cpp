/*
 * Tests the handset driver against a simulated device library that the YlSim_ functions control
 * and inspect. They plug and unplug the device, make opens fail, fire callbacks, and list the
 * control codes the library received. The fixture binds a message loop with a fake clock to the
 * test thread. Each Tick advances one second and then pumps, which runs the reopen timer and
 * whatever the library's thread posted. Logs are kept as "level text" lines under a mutex, and
 * each On... handler appends its event name in order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/clock.h"
#include "platform/main_loop.h"
#include "usbhandset/UsbHandset.h"
#include "yealink/Yealink.h"

using namespace ombrix;
using namespace std::chrono_literals;

namespace {

// True if any line contains text anywhere.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A line logged at `level` that holds `text`.
bool LoggedAt(const std::vector<std::string>& lines, int level, const std::string& text) {
    // rfind at 0 is a prefix test, so level 0 matches lines that start with "0 ".
    const std::string prefix = std::to_string(level) + " ";
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind(prefix, 0) == 0 && l.find(text) != std::string::npos;
    });
}

std::vector<int32_t> Controls() {
    // The first call with null and 0 returns the count; the second fills the vector.
    std::vector<int32_t> out(size_t(YlSim_Controls(nullptr, 0)));
    YlSim_Controls(out.data(), int(out.size()));
    return out;
}

std::string LastText(int32_t code) {
    char b[128] = {};
    // A negative return means no text was recorded for that code.
    return YlSim_LastText(code, b, sizeof b) < 0 ? "<none>" : b;
}

class Handset : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears the simulator so each test starts from its first state, with no controls
        // recorded.
        YlSim_Reset();
        loop.BindToCurrentThread();
        loop.SetClock(clock);
    }
    void TearDown() override {
        // The driver goes before the simulator reset, so its close runs against the state it
        // opened.
        yl.reset();
        YlSim_Reset();
    }
    void Make(std::string library = TYealink::kLibraryName) {
        yl = std::make_unique<TYealink>(
            [this](uint8_t level, const std::string& t) {
                std::lock_guard lock(logMutex);
                logs.push_back(std::to_string(level) + " " + t);
            },
            library, &loop);
        yl->OnPickup = [this](TYealink&) { events.push_back("pickup"); };
        yl->OnHangup = [this](TYealink&) { events.push_back("hangup"); };
        yl->OnConnect = [this](TYealink&) { events.push_back("connect"); };
        yl->OnDisconnect = [this](TYealink&) { events.push_back("disconnect"); };
        yl->OnOtherOpened = [this](TYealink&) { events.push_back("other"); };
        yl->OnKeyPress = [this](TYealink&, uint8_t k) {
            events.push_back("key " + std::to_string(k));
        };
        yl->OnKeyBufferChanged = [this](TYealink&, const std::string& t) {
            events.push_back("buffer " + t);
        };
    }
    // Lets the library's thread deliver, then runs what it posted.
    void Pump() {
        // Several rounds, since a handled callback may queue a control call that leads to further
        // callbacks, e.g. open, then the version callback, then the state read.
        for (int i = 0; i < 4; ++i) {
            YlSim_WaitIdle();
            loop.ProcessPending();
        }
    }
    void Tick(int seconds = 1) {
        for (int i = 0; i < seconds; ++i) {
            // One second on the fake clock makes the reopen timer due; Pump then runs it.
            clock->Advance(1s);
            Pump();
        }
    }
    void Connect() {
        // Plugged, active and one tick: the open succeeds, and events are cleared so each test
        // sees only its own.
        YlSim_Plug();
        yl->SetActive(true);
        Tick();
        ASSERT_TRUE(yl->Connected());
        events.clear();
    }
    std::vector<std::string> Take() { return std::exchange(events, {}); }
    std::vector<std::string> Logs() {
        std::lock_guard lock(logMutex);
        return logs;
    }
    void ClearLogs() {
        std::lock_guard lock(logMutex);
        logs.clear();
    }

    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
    platform::MessageLoop loop;
    std::unique_ptr<TYealink> yl;
    std::mutex logMutex;
    std::vector<std::string> logs;
    std::vector<std::string> events;
};

}  // namespace

TEST_F(Handset, MissingLibraryIsLoggedAndNothingIsTried) {
    // A library name that cannot be loaded.
    Make("libNoSuchHandset.so");
    EXPECT_FALSE(yl->LibraryLoaded());
    EXPECT_TRUE(Contains(Logs(), "libNoSuchHandset.so not usable"));
    yl->SetActive(true);
    Tick(3);
    EXPECT_FALSE(yl->Connected());
    // No open is ever attempted.
    EXPECT_FALSE(Contains(Logs(), "OpenYLDevice"));
}

// The owner's one tick drives the attempts; with the system's arrivals
// watched, an absent handset costs no call into the library until a device comes.
TEST_F(Handset, SharedTickTriesOnlyAfterADeviceArrives) {
    Make();
    int changes = 0;
    yl->UseSharedTick([&] { ++changes; });
    yl->SetArrivalsWatched(true);
    yl->SetActive(true);
    // SetActive calls SetTimerEnabled, which with a shared tick calls the owner back.
    EXPECT_GT(changes, 0);
    EXPECT_TRUE(yl->WantsTick());
    Tick(3);  // the driver's own timer no longer runs
    // Three seconds on the clock reached the library with no call at all.
    EXPECT_TRUE(Controls().empty());
    // Only the owner's Tick tries; nothing is plugged, so this open fails.
    yl->Tick();
    Pump();
    EXPECT_EQ(Controls(), std::vector<int32_t>({TYealink::YL_IOCTL_OPEN_DEVICE}));
    EXPECT_FALSE(yl->Connected());
    // No handset: the next ticks ask the library nothing.
    EXPECT_FALSE(yl->WantsTick());
    // WantsTick is false, so these ticks do nothing and the count stays 1.
    for (int i = 0; i < 5; ++i) yl->Tick();
    Pump();
    EXPECT_EQ(Controls().size(), 1u);
    YlSim_Plug();
    changes = 0;
    // The arrival tells the owner once that WantsTick changed.
    yl->DeviceArrived();
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(yl->WantsTick());
    yl->Tick();
    Pump();
    EXPECT_TRUE(yl->Connected());
    EXPECT_FALSE(yl->WantsTick());  // an open handset needs no tick
    // Pulled out: the attempts come back.
    YlSim_Unplug();
    // The unplug error closes the handset, and Disconnect makes attempts due again.
    Pump();
    EXPECT_FALSE(yl->Connected());
    EXPECT_TRUE(yl->WantsTick());
}

// Without a device watch the attempts stay once a second.
TEST_F(Handset, UnwatchedArrivalsKeepTryingEveryTick) {
    Make();
    // Arrivals are not watched here, so a failed open does not wait for one.
    yl->UseSharedTick([] {});
    yl->SetActive(true);
    for (int i = 0; i < 3; ++i) {
        yl->Tick();
        Pump();
    }
    // Three ticks, three failed opens.
    EXPECT_EQ(Controls().size(), 3u);
    EXPECT_TRUE(yl->WantsTick());
}

TEST_F(Handset, RetriesEverySecondUntilTheOpenSucceeds) {
    Make();
    yl->SetActive(true);
    Pump();
    EXPECT_TRUE(Controls().empty());  // nothing before the first tick
    Tick();
    EXPECT_FALSE(yl->Connected());
    EXPECT_TRUE(Contains(Logs(), "YL_DeviceIoControl (YL_IOCTL_OPEN_DEVICE ...) fail."));
    YlSim_Plug();
    // Plugged, but the next open fails once.
    YlSim_FailOpens(1);
    Tick();
    EXPECT_FALSE(yl->Connected());
    // The simulator hands back 0x33 to the state read after connecting.
    YlSim_SetStateByte(0x33);
    Tick();
    ASSERT_TRUE(yl->Connected());
    // Three tries, then the reset report; the version callback asks for the state byte.
    EXPECT_EQ(Controls(), (std::vector<int32_t>{0, 0, 0, 0x1002, 0x1009}));
    // Only the last of the three tries connected.
    EXPECT_EQ(Take(), std::vector<std::string>{"connect"});
    EXPECT_EQ(yl->ReportState(), 0);
    EXPECT_EQ(yl->Version(), 0x0102u);
    EXPECT_EQ(yl->SerialNo(), "YL-SIM-0001");
    EXPECT_EQ(yl->StateByte(), 0x33);
    Tick(3);  // connected: no more opens
    EXPECT_EQ(Controls().size(), 5u);
}

// With no handset the retry goes on every second, but only the first failing
// try is logged; a success, and the first failure after it, are logged again.
TEST_F(Handset, FailingRetriesAreLoggedOnceUntilTheOutcomeChanges) {
    // Counts log lines that contain text.
    const auto count = [this](const std::string& text) {
        const auto l = Logs();
        return std::count_if(l.begin(), l.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    };
    const std::string enter = "OpenYLDevice Enter ...";
    const std::string fail = "YL_DeviceIoControl (YL_IOCTL_OPEN_DEVICE ...) fail.";
    const std::string success = "YL_DeviceIoControl (YL_IOCTL_OPEN_DEVICE ...) success.";
    Make();
    yl->SetActive(true);
    // Sixty seconds of failing tries with nothing plugged.
    Tick(60);
    const auto tries = Controls();
    EXPECT_EQ(std::count(tries.begin(), tries.end(), 0), 60);  // still trying
    EXPECT_EQ(count(enter), 1);
    EXPECT_EQ(count(fail), 1);
    const std::size_t quietLines = Logs().size();
    Tick(10);
    // Ten more failing tries add no log line at all.
    EXPECT_EQ(Logs().size(), quietLines);

    YlSim_Plug();
    Tick();
    ASSERT_TRUE(yl->Connected());
    EXPECT_EQ(count(success), 1);

    // Pulled out: closed, and the first failing reopen is logged again, once.
    YlSim_Unplug();
    Pump();
    ASSERT_FALSE(yl->Connected());
    Tick(5);
    // The success cleared the quiet flag, so the first failure after the unplug logs again, once.
    EXPECT_EQ(count(enter), 2);
    EXPECT_EQ(count(fail), 2);
}

TEST_F(Handset, CallbacksBecomeEvents) {
    Make();
    Connect();
    ClearLogs();
    YlSim_Hook(1);
    YlSim_KeyBuffer("0123");
    // 0x191 is 401, and its low byte 145 is the key reported.
    YlSim_PressKey(0x191);
    YlSim_Hook(0);
    YlSim_Callback(14, 7);  // logged only
    YlSim_Callback(42, 0);  // unlisted
    Pump();
    // The events come in the order of the callbacks, since posted messages are handled in order.
    EXPECT_EQ(Take(), (std::vector<std::string>{"pickup", "buffer 0123", "key 145", "hangup"}));
    const auto l = Logs();
    EXPECT_TRUE(Contains(l, "ProcessDeviceEvent (YL_CALLBACK_GEN_KEYDOWN, 0x191) Enter ..."));
    EXPECT_TRUE(Contains(l, "DoKeyPress Enter , Key = 145"));
    EXPECT_TRUE(Contains(l, "DoKeyBufferChanged Leave , Text = 0123"));
    EXPECT_TRUE(Contains(l, "ProcessDeviceEvent (YL_CALLBACK_GEN_INUSB, 0x7) Leave ."));
    EXPECT_TRUE(Contains(l, "ProcessDeviceEvent (42, 0x0) Enter ..."));

    // A text event whose text is missing is dropped.
    YlSim_CallbackText(10, nullptr);
    // Code 10 is a text code, so a null text drops it with a warning.
    Pump();
    EXPECT_TRUE(Take().empty());
    EXPECT_TRUE(Contains(Logs(), "YL_CALLBACK_GEN_KEYBUF_CHANGED without its text dropped."));
}

TEST_F(Handset, StateReportsOnlyWhileConnected) {
    Make();
    // Not connected yet, so both reports are dropped.
    yl->ReportIncoming("555");
    yl->ReportCallout("777");
    Pump();
    EXPECT_TRUE(Controls().empty());
    EXPECT_EQ(yl->ReportState(), 0);

    Connect();
    const size_t before = Controls().size();
    yl->ReportIncoming("555");
    EXPECT_EQ(yl->ReportState(), 2);
    // An empty callout number sends nothing and the state stays 2.
    yl->ReportCallout("");
    EXPECT_EQ(yl->ReportState(), 2);
    EXPECT_TRUE(Contains(Logs(), "Call Number is Null"));
    yl->ReportCallout("777");
    yl->ReportRingback();
    yl->ReportTalking();
    yl->ReportIdle();
    EXPECT_EQ(yl->ReportState(), 1);
    EXPECT_EQ(Controls().size(), before);  // queued, not run yet
    Pump();
    auto c = Controls();
    // The queued reports reached the library in the order they were made.
    EXPECT_EQ(std::vector<int32_t>(c.begin() + long(before), c.end()),
              (std::vector<int32_t>{0x1003, 0x1004, 0x1005, 0x1006, 0x1001}));
    // The number given as input reaches the library with its code.
    EXPECT_EQ(LastText(0x1003), "555");
    EXPECT_EQ(LastText(0x1004), "777");
    EXPECT_TRUE(Contains(Logs(), "ReportRingback Leave."));
}

TEST_F(Handset, AnotherProgramHoldingTheHandsetStopsAllTries) {
    Make();
    Connect();
    // Error value 183 marks the handset held by another program.
    YlSim_Callback(-1, 183);
    Pump();
    EXPECT_TRUE(yl->OtherOpened());
    EXPECT_EQ(Take(), std::vector<std::string>{"other"});
    // The message is logged at level 0, the level this log uses for errors.
    EXPECT_TRUE(LoggedAt(Logs(), 0, "Other Program have opened USB Phone!"));
    // Still connected; a later error is ignored without a word.
    ClearLogs();
    // Any error after that is dropped silently.
    YlSim_Callback(-1, 31);
    Pump();
    EXPECT_TRUE(Logs().empty());
    EXPECT_TRUE(yl->Connected());

    // Once closed, no open is ever tried again.
    yl->SetActive(false);
    // otherOpened_ stays set, so reactivating never attempts an open again.
    yl->SetActive(true);
    Pump();
    const size_t before = Controls().size();
    Tick(3);
    EXPECT_EQ(Controls().size(), before);
}

TEST_F(Handset, ErrorsCloseTheHandsetAndTheNextTickReopens) {
    Make();
    Connect();
    ClearLogs();
    YlSim_Callback(-1, 259);  // quietly
    Pump();
    EXPECT_FALSE(yl->Connected());
    // The close ran against the simulator, which no longer reports the device open.
    EXPECT_EQ(YlSim_IsOpen(), 0);
    EXPECT_EQ(Take(), std::vector<std::string>{"disconnect"});
    auto c = Controls();
    ASSERT_GE(c.size(), 2u);
    // The reset report was queued before the close call.
    EXPECT_EQ(std::vector<int32_t>(c.end() - 2, c.end()), (std::vector<int32_t>{0x1002, 0xFFFF}));
    // Error value 259 logs nothing at level 0.
    for (const auto& line : Logs()) EXPECT_EQ(line.rfind("0 ", 0), std::string::npos) << line;
    // Close cleared the serial number.
    EXPECT_EQ(yl->SerialNo(), "");

    Tick();
    EXPECT_TRUE(yl->Connected());
    Take();

    // Pulling the handset out reports an error: closed with the system's text, and
    // the reopen attempts go on.
    ClearLogs();
    // The simulator's unplug sends an error callback with value 1167, which closes and logs the
    // system text.
    YlSim_Unplug();
    Pump();
    EXPECT_FALSE(yl->Connected());
    EXPECT_TRUE(LoggedAt(Logs(), 0, std::system_category().message(1167)));
    EXPECT_EQ(Take(), std::vector<std::string>{"disconnect"});
    const size_t before = Controls().size();
    Tick(2);
    // Two ticks, two failed opens.
    EXPECT_EQ(Controls().size(), before + 2);  // two failed opens

    YlSim_Plug();
    Tick();
    EXPECT_TRUE(yl->Connected());
    YlSim_Callback(-2, 5);  // warning: logged at level 0 only
    Pump();
    EXPECT_TRUE(yl->Connected());
    EXPECT_TRUE(LoggedAt(Logs(), 0, std::system_category().message(5)));
}

TEST_F(Handset, GoingAwayClosesTheHandset) {
    Make();
    Connect();
    ASSERT_EQ(YlSim_IsOpen(), 1);
    // Destroying a connected driver runs the queued reset and close directly.
    yl.reset();
    EXPECT_EQ(YlSim_IsOpen(), 0);
    auto c = Controls();
    EXPECT_EQ(c.back(), 0xFFFF);
}

TEST(HandsetNames, CallbackNames) {
    EXPECT_EQ(TYealink::CallbackName(0), "YL_CALLBACK_MSG_USBPHONE_VERSION");
    // 18 is the last code in the name table; 19 is the first unlisted one and comes back as its
    // number.
    EXPECT_EQ(TYealink::CallbackName(18), "YL_CALLBACK_GEN_CALLERID");
    EXPECT_EQ(TYealink::CallbackName(-2), "YL_CALLBACK_MSG_WARNING");
    EXPECT_EQ(TYealink::CallbackName(-1), "YL_CALLBACK_MSG_ERROR");
    EXPECT_EQ(TYealink::CallbackName(19), "19");
}
