/*
 * Drives TPhoneController through its line state machine against a FakeCallClient, with no real
 * line behind it. Each test builds its options, registry and user data inside a fresh temporary
 * folder, then injects line events through the fake client's event callback and drains the message
 * loop until the controller reaches an expected state. The loop runs on a FakeClock, so the
 * post-call and relogin timers fire only when a test advances the clock. Results are checked three
 * ways: the controller's state, the call log the fake client records, and a trace string that the
 * event handlers append to in firing order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "FakeCallClient.h"
#include "ScratchUserData.h"
#include "appdb/UserData.h"
#include "dataserver/DataClient.h"
#include "morvandel/Morvandel.h"
#include "options/AppOptions.h"
#include "phone/PhoneController.h"
#include "platform/registry.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Login key for every test; LogIn expects it back as the account password, and the relogin test
// expects the fake client to have received it again.
const std::string kKey = "00112233445566778899aabbccddeeff";

class PhoneControllerTest : public ::testing::Test {
protected:
    // All state lives under dir, so the destructor can delete the registry, configuration and user
    // database together.
    PhoneControllerTest() {
        dir = ombrix::testsupport::MakeTempFolder("phonectl");
        registry = std::make_unique<platform::RegistryStore>(dir + "/reg");
        registry->Load();
        OptionsEnvironment env;
        env.registry = registry.get();
        env.programPath = dir + "/bin/ombrix";
        env.configHome = dir + "/config";
        env.dataHome = dir + "/data";
        // One playback and one record device are reported, so the device settings do not depend on
        // the machine running the test.
        env.waveOutCount = [] { return 1; };
        env.waveInCount = [] { return 1; };
        options = std::make_unique<TimOptions>(
            env, std::make_unique<appdb::TUserData>(
                     ombrix::testsupport::ScratchUserData(dir, nullptr), nullptr));
        options->Load();
        options->AutoRun = false;
        // With the fake clock set on the loop, timers move only when a test calls clock->Advance
        // and then pumps the loop.
        clock = std::make_shared<platform::FakeClock>();
        loop.SetClock(clock);
        TPhoneController::Settings ps;
        ps.callClient = &client;
        ps.options = options.get();
        ps.loop = &loop;
        phone = std::make_unique<TPhoneController>(ps, [](uint8_t, const std::string&) {});
        // Each handler appends a token such as "talkend13;" to trace, so a whole sequence of
        // events can be compared as one string.
        phone->OnIdle = [this](auto&) { trace += "idle;"; };
        phone->OnLoginSuccess = [this](auto&) { trace += "login;"; };
        phone->OnLoginFail = [this](auto&, int r) { trace += "fail" + std::to_string(r) + ";"; };
        phone->OnLogout = [this](auto&, int r) { trace += "logout" + std::to_string(r) + ";"; };
        phone->OnTalkEnd = [this](auto&, int r) { trace += "talkend" + std::to_string(r) + ";"; };
        phone->OnIncomingAbort = [this](auto&, int r) {
            trace += "inabort" + std::to_string(r) + ";";
        };
        phone->OnAfterCallOut = [this](auto&) { trace += "admitted;"; };
    }
    // The phone is destroyed before the options because the controller keeps a reference to them;
    // the folder is removed last.
    ~PhoneControllerTest() override {
        phone.reset();
        options.reset();
        fs::remove_all(dir);
    }

    template <typename Pred>
    bool Pump(Pred pred) {
        // Line messages reach the controller only through the loop, so each wait step drains the
        // pending messages before the predicate is checked again.
        return testsupport::WaitPumping([&] { loop.ProcessPending(); }, pred);
    }
    bool WaitState(PhoneState s) {
        return Pump([&] { return phone->State() == s; });
    }
    // Passes a raw line event to the controller as the line would; Event32 sends a single 4-byte
    // integer as the payload.
    void Event(int32_t id, const void* data, int32_t len) { client.events(id, data, len); }
    void Event32(int32_t id, int32_t v) { Event(id, &v, 4); }
    // Logs in by the direct route, then answers with event 1 carrying the login record; the alias
    // copy is 12 bytes because "alice" is 5 UTF-16 units plus the terminator, at 2 bytes each.
    void LogIn() {
        phone->Login(0, "127.0.0.1", 0, 30, 10001, u"alice", kKey, false);
        TLoginInfo info{};
        info.Number = 10001;
        std::memcpy(info.Alias, u"alice", 12);
        info.AccountValue = 5;
        // Two bind numbers separated by CRLF; the first becomes the primary number used as the
        // caller number.
        std::strcpy(info.BindList, "0086123\r\n0044555");
        Event(1, &info, sizeof(info));
        ASSERT_TRUE(Pump([&] { return trace.find("login;") != std::string::npos; }));
    }
    void Incoming() {
        client.ReportIncomingCall();
        ASSERT_TRUE(WaitState(psIncoming));
    }
    // Counts exact matches in the fake client's call log, for example "HangupCall".
    int Count(const std::string& call) {
        int n = 0;
        for (const auto& c : client.Calls()) n += c == call;
        return n;
    }

    std::string dir;
    std::unique_ptr<platform::RegistryStore> registry;
    std::unique_ptr<TimOptions> options;
    std::shared_ptr<platform::FakeClock> clock;
    platform::MessageLoop loop;
    testing::FakeCallClient client;
    std::unique_ptr<TPhoneController> phone;
    std::string trace;
};

// The SavePassword flag is copied into the account at login, OnIdle fires before OnLoginSuccess,
// and login sends exactly one HangupCall.
TEST_F(PhoneControllerTest, LoginSuccessOpensTheDatabaseAndAppliesTheSettings) {
    phone->SavePassword = false;
    LogIn();
    EXPECT_EQ(phone->State(), psReady);
    EXPECT_EQ(trace, "idle;login;");
    const auto& a = options->Account;
    EXPECT_TRUE(a.LoggedIn);
    EXPECT_EQ(a.Number, 10001);
    EXPECT_EQ(a.Alias, u"alice");
    EXPECT_EQ(a.Passwd, kKey);
    EXPECT_FALSE(a.SavePasswd);
    ASSERT_EQ(a.BindNumbers.Count(), 2);
    EXPECT_EQ(a.GetPrimaryNumber(), a.BindNumbers.Items(0).Number);
    EXPECT_TRUE(fs::exists(options->UserData()->DatabaseFile(10001)));
    EXPECT_EQ(options->UserData()->Number(), 10001);
    const auto calls = client.Calls();
    auto has = [&](const std::string& c) {
        return std::find(calls.begin(), calls.end(), c) != calls.end();
    };
    EXPECT_EQ(Count("HangupCall"), 1);
    EXPECT_TRUE(has("SetCodecOn(16,5,0,1)"));
    EXPECT_TRUE(has("BindNumber(1,0086123)"));
    EXPECT_TRUE(has("SetMicrophoneDevice(" + std::to_string(options->GetRecordDevice()) + ")"));
    // The caller number is the primary number made international.
    phone->MakeCall(0, "10002");
    EXPECT_EQ(client.Calls().back(), "MakeCall(0086123,10002)");
}

// The user database does not open (its home cannot be made): the login goes on,
// and the data server's other requests still go as this user, not as nobody (whom
// the server refuses, which the user would be told as a refusal).
TEST_F(PhoneControllerTest, WithoutTheDatabaseTheDataServerStillKnowsTheUser) {
    // Replaces the fixture's controller with one that has a data client, so that client's number
    // and key can be inspected after login.
    dataserver::TdmDataClient data({});
    TPhoneController::Settings ps;
    ps.callClient = &client;
    ps.options = options.get();
    ps.loop = &loop;
    ps.dataClient = &data;
    phone.reset();
    phone = std::make_unique<TPhoneController>(ps, [](uint8_t, const std::string&) {});
    phone->OnLoginSuccess = [this](auto&) { trace += "login;"; };
    // A plain file at this path stands where the user's home would be created.
    std::ofstream(dir + "/home") << "in the way";
    LogIn();
    EXPECT_EQ(phone->State(), psReady);
    EXPECT_FALSE(options->UserData()->OpenProblem().empty());
    EXPECT_EQ(data.Number(), 10001);
    EXPECT_EQ(data.Key(), kKey);
}

// Event 9's first integer becomes the account value (42), event 5's byte becomes the call status
// (2) and moves the call to remote ringing, and event 7 starts the talk.
TEST_F(PhoneControllerTest, OutgoingCallRemoteHangupPassesThroughAfterCall) {
    LogIn();
    ASSERT_TRUE(phone->MakeCall(3, "10002"));
    EXPECT_EQ(phone->State(), psCallingOut);
    EXPECT_EQ(phone->CallItem().RemoteNumber, "10002");
    EXPECT_FALSE(phone->CallItem().Incoming);
    const int32_t admitted[2] = {42, 0};
    Event(9, admitted, 8);
    const uint8_t model = 2;
    Event(5, &model, 1);
    ASSERT_TRUE(WaitState(psRemoteRinging));
    EXPECT_EQ(options->Account.AccountValue, 42);
    EXPECT_EQ(phone->CallItem().Status, 2);
    Event(7, nullptr, 0);
    ASSERT_TRUE(WaitState(psTalking));
    Event32(6, 18);  // remote hang-up while talking
    ASSERT_TRUE(WaitState(psAfterCall));
    EXPECT_TRUE(phone->CallItem().Talked);
    trace.clear();
    // 5100 ms of fake time lets the post-call timer fire; OnIdle is the only event heard on the
    // way back to ready.
    clock->Advance(5100ms);
    ASSERT_TRUE(WaitState(psReady));
    EXPECT_EQ(trace, "idle;");
}

// A local hang-up reports reason 13 instead of the line's 18, skips the after-call state and
// leaves no post-call timer pending.
TEST_F(PhoneControllerTest, LocalHangupInTalkGoesStraightToReady) {
    LogIn();
    ASSERT_TRUE(phone->MakeCall(0, "10002"));
    Event(7, nullptr, 0);
    ASSERT_TRUE(WaitState(psTalking));
    trace.clear();
    phone->Reset();
    // The second Reset sends no further hang-up, as the count below shows.
    phone->Reset();
    EXPECT_EQ(Count("HangupCall"), 2);  // one at login, one for this call
    Event32(6, 18);
    ASSERT_TRUE(WaitState(psReady));
    EXPECT_EQ(trace, "talkend13;idle;");
    EXPECT_FALSE(phone->PostCallPending());
}

// The incoming party's number and id come from the fake caller 10002, and a new call is refused
// while the phone rings.
TEST_F(PhoneControllerTest, IncomingCallAnsweredByOffHookAndRingTimeout) {
    LogIn();
    Incoming();
    EXPECT_TRUE(phone->CallItem().Incoming);
    EXPECT_EQ(phone->CallItem().RemoteNumber, "10002");
    EXPECT_EQ(phone->CallItem().PartyId, 10002);
    EXPECT_FALSE(phone->MakeCall(0, "10003"));
    phone->OffHookKey();
    EXPECT_EQ(client.Calls().back(), "AnswerCall(1)");
    // The caller gave up while it rang: ends at once.
    trace.clear();
    // Event 6 with 24 while ringing is reported as OnIncomingAbort with reason 10.
    Event32(6, 24);
    ASSERT_TRUE(WaitState(psReady));
    EXPECT_EQ(trace, "inabort10;idle;");
}

// From ready, OffHookKey gives psOffHook and the first digit moves to psDialing; keys ends as "15"
// because the '9' pressed while calling out is refused and OnKey never hears it.
TEST_F(PhoneControllerTest, DialRulesAndKeys) {
    LogIn();
    std::string keys;
    phone->OnKey = [&](auto&, char k) { keys += k; };
    phone->OffHookKey();
    EXPECT_EQ(phone->State(), psOffHook);
    EXPECT_TRUE(phone->KeyPress('1'));
    EXPECT_EQ(phone->State(), psDialing);
    // "850" numbers present the own number for that call only.
    ASSERT_TRUE(phone->MakeCall(0, "8501234"));
    EXPECT_EQ(client.Calls().back(), "MakeCall(10001,8501234)");
    EXPECT_FALSE(phone->KeyPress('9')) << "no part of a number while calling out";
    EXPECT_FALSE(phone->MakeCall(0, "10002"));  // calling out
    Event(7, nullptr, 0);
    ASSERT_TRUE(WaitState(psTalking));
    EXPECT_TRUE(phone->KeyPress('5'));
    EXPECT_EQ(client.Calls().back(), "UserInput(5)");
    EXPECT_EQ(keys, "15");
    Event32(6, 2);
    ASSERT_TRUE(WaitState(psAfterCall));
    // A key in the after-call state starts dialing again, and the post-call timer then leaves the
    // state alone.
    phone->KeyPress('7');
    EXPECT_EQ(phone->State(), psDialing);
    clock->Advance(6s);
    loop.ProcessPending();
    EXPECT_EQ(phone->State(), psDialing);  // the post-call timer no longer matters
    ASSERT_TRUE(phone->MakeCall(0, "10002"));
    EXPECT_EQ(client.Calls().back(), "MakeCall(0086123,10002)");
    // Indexes 10 and 11 are the star and hash keys; 12 is outside the pad.
    EXPECT_EQ(KeyCodeToChar(10), '*');
    EXPECT_EQ(KeyCodeToChar(11), '#');
    EXPECT_EQ(KeyCodeToChar(12), '?');
}

// Logging out while offline is allowed and sends nothing to the line.
TEST_F(PhoneControllerTest, LogoutWhileOfflineAndMuting) {
    bool allow = false;
    phone->Cmd_Logout(allow, false);
    EXPECT_TRUE(allow);
    EXPECT_EQ(Count("RASLogout"), 0);
    LogIn();
    options->MicrophoneVolume = 60;
    phone->MuteMicrophone(true);
    // The second mute keeps the saved 60 instead of overwriting it with 0, which is why unmuting
    // restores 60.
    phone->MuteMicrophone(true);
    EXPECT_EQ(options->MicrophoneVolume, 0);
    phone->MuteMicrophone(false);
    EXPECT_EQ(options->MicrophoneVolume, 60);
    EXPECT_EQ(client.Calls().back(), "SetMicrophoneVolume(60)");
    // A refusal by the central controller keeps the login.
    phone->OnBeforeLogout = [](auto&, bool& a, bool) { a = false; };
    // A handler's refusal blocks a normal logout, but a forced logout goes through.
    phone->Cmd_Logout(allow, false);
    EXPECT_EQ(Count("RASLogout"), 0);
    phone->Cmd_Logout(allow, true);
    EXPECT_EQ(Count("RASLogout"), 1);
}

// OnBeforeLogin fires once per Login call, hence "bbb" for three calls.
TEST_F(PhoneControllerTest, LoginRoutes) {
    std::string before;
    phone->OnBeforeLogin = [&](auto&) { before += "b"; };
    phone->Login(1, "proxy.example", 8080, 30, 10001, u"", kKey, false);
    EXPECT_EQ(client.Calls().back(), "RASLogin2(1,proxy.example,8080,30,10001)");
    // The tunnel route takes the tunnel client's address from the options.
    options->STunnelClientAddress = "127.0.0.9";
    options->STunnelClientPort = 4433;
    // The tunnel route ignores the given host and port; with UseLocalSTunnelClient set, an empty
    // address and port 0 are sent instead.
    phone->Login(2, "ignored", 1, 30, 10001, u"", kKey, false);
    EXPECT_EQ(client.Calls().back(), "RASLoginWithSTunnel(127.0.0.9,4433,30,10001)");
    options->UseLocalSTunnelClient = true;
    phone->Login(2, "ignored", 1, 30, 10001, u"", kKey, true);
    EXPECT_EQ(client.Calls().back(), "RASLoginWithSTunnel(,0,30,10001)");
    EXPECT_TRUE(phone->AutoLogin);
    EXPECT_EQ(before, "bbb");
}

// A lost link logs out with reason 12, closes the user database and arms the relogin timer; 31 s
// of fake time lets that timer fire a login with the stored details and AutoLogin set.
TEST_F(PhoneControllerTest, LostLinkAndAutomaticRelogin) {
    LogIn();
    Event32(3, 27);  // link lost
    ASSERT_TRUE(WaitState(psOffline));
    EXPECT_NE(trace.find("logout12;"), std::string::npos);
    EXPECT_FALSE(options->Account.LoggedIn);
    EXPECT_FALSE(options->UserData()->Connection().isOpen());
    EXPECT_TRUE(phone->ReloginPending());
    client.ClearCalls();
    clock->Advance(31s);
    ASSERT_TRUE(Pump([&] { return Count("RASLogin2(0,127.0.0.1,0,30,10001)") == 1; }));
    EXPECT_TRUE(phone->AutoLogin);
    EXPECT_FALSE(phone->ReloginPending());
    EXPECT_EQ(client.lastKey, kKey);
    // No server: try again later.
    Event32(3, 254);
    ASSERT_TRUE(Pump([&] { return trace.find("fail5;") != std::string::npos; }));
    EXPECT_TRUE(phone->ReloginPending());
    clock->Advance(31s);
    ASSERT_TRUE(Pump([&] { return Count("RASLogin2(0,127.0.0.1,0,30,10001)") == 2; }));
    // A refusal for another reason stops the attempts.
    Event32(2, 7);
    ASSERT_TRUE(Pump([&] { return trace.find("fail2;") != std::string::npos; }));
    EXPECT_FALSE(phone->ReloginPending());
}

}  // namespace
}  // namespace ombrix
