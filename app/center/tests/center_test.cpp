// The controller with a recording call client: start and shutdown, the
// event tables, keys, devices, dialling and the messaging host's side.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "CenterRig.h"
#include "DemoLogin.h"
#include "FakeCallClient.h"
#include "PhoneEventTables.h"
#include "SoundCheck.h"
#include "appdb/DbKey.h"
#include "center/TextFormat.h"
#include "contacts/ContactMgmt.h"
#include "cordless/WirelessPhone.h"
#include "dataserver/DataClient.h"
#include "dsproto/Codec.h"
#include "foundation/AsciiText.h"
#include "gateway/DoubleLineGW.h"
#include "lang/LangStrings.h"
#include "localdataserver/DataServer.h"
#include "localdataserver/ServiceComponent.h"
#include "localservice/config.h"
#include "mixer/AudioMixer.h"
#include "mixer/PhoneMixer.h"
#include "morvandel/Morvandel.h"
#include "pcsmartphone/PcSmartPhone.h"
#include "platform/sound/Sound.h"
#include "testsupport/SmallDisk.h"
#include "wirelessphone/WirelessPhoneModule.h"
#include "yealink/Yealink.h"

namespace ombrix::centertest {
namespace {

bool Has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

int CountOf(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<int>(std::count(v.begin(), v.end(), s));
}

// True when want appears in lines in this order (other lines may come between).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
    std::size_t i = 0;
    for (const auto& l : lines)
        if (i < want.size() && l == want[i]) ++i;
    return i == want.size();
}

class CenterTest : public ::testing::Test {
protected:
    void Make(CenterRig::Options o = {}) {
        o.callClient = &client;
        rig = std::make_unique<CenterRig>(o);
    }
    TCenterController& C() { return *rig->controller; }
    void Event(int32_t id, const void* data, int32_t len) { client.events(id, data, len); }
    void LogIn(bool save = true) {
        LogInAlice(C(), client, save);
        ASSERT_TRUE(rig->WaitState(psReady));
        ASSERT_TRUE(rig->Pump([&] { return C().History() != nullptr; }));
    }
    void Incoming() {
        client.ReportIncomingCall();
        ASSERT_TRUE(rig->WaitState(psIncoming));
    }
    void Key(char key) {
        platform::PostMessage(C().MainTarget(), PHONE_MSG_KEY, static_cast<platform::WParam>(key),
                              0);
        rig->loop.ProcessPending();
    }
    int Calls(const std::string& call) { return CountOf(client.Calls(), call); }

    testing::FakeCallClient client;
    std::unique_ptr<CenterRig> rig;
};

TEST_F(CenterTest, StartAndShutdownLogTheirStepsInOrderOnce) {
    CenterRig::Options o;
    o.withResources = true;
    Make(o);
    ASSERT_TRUE(C().Start());
    const auto* host = rig->hostPtr;
    EXPECT_TRUE(C().Start());  // changes nothing
    EXPECT_EQ(rig->hostPtr, host);
    EXPECT_TRUE(C().Started());
    // No stored size yet: the window keeps its designed bounds.
    EXPECT_FALSE(rig->view.Did("bounds"));
    C().LogSink(4, "a detail line");
    C().LogSink(3, "a kept line");
    rig->Finish();
    EXPECT_EQ(rig->LogText().find("a detail line"), std::string::npos);
    EXPECT_NE(rig->LogText().find("a kept line"), std::string::npos);

    const auto lines = rig->LogLines();
    EXPECT_TRUE(InOrder(
        lines, {"Create ...", "Load Ombrix Config Success.", "Create ToneSvr Success.",
                "Create USB Phone Manager Success.", "Create DoubleLineGW Success.",
                "Create USBDevice Success.", "Create PhoneController Success.",
                "Create Parlovine Success.", "Create Success.", "Free Parlovine Success."}));
    EXPECT_EQ(CountOf(lines, "Create Success."), 1);
    EXPECT_EQ(CountOf(lines, "Create PhoneController Success."), 1);
    EXPECT_TRUE(rig->host->freed);
    // A fresh registry names "US.lang", which is not shipped: the start falls
    // back to the shipped English file and finishes.
    const std::string log = rig->LogText();
    EXPECT_NE(log.find("US.lang not loaded"), std::string::npos);
    EXPECT_EQ(GetLangStr(1002), "Ready");
    // With no remembered account the login page shows.
    EXPECT_TRUE(rig->view.Did("page 0"));
    EXPECT_EQ(rig->view.login.page, LoginPage::Welcome);
    EXPECT_EQ(rig->view.login.alias, "");  // no account: nothing to delete first
    EXPECT_FALSE(rig->view.menus.logout);
    EXPECT_TRUE(rig->view.menus.login);
}

TEST_F(CenterTest, RememberedKeyLogsInWithoutTheLoginPage) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn(true);
    EXPECT_EQ(C().Options()->Account.Passwd, KeyOf("alice"));
    // The stored window bounds and the account survive the shutdown.
    rig->view.bounds = {5, 6, 320, 640};

    client.ClearCalls();
    rig->view.ops.clear();
    rig->Restart();
    ASSERT_TRUE(C().Start());
    EXPECT_TRUE(Has(client.Calls(), "RASLogin2(0," + C().Options()->GetServerAddress() + "," +
                                        std::to_string(C().Options()->GetServerPort()) + ",30," +
                                        "10001)"));
    EXPECT_EQ(jx::AsciiUpper(client.lastKey), KeyOf("alice"));
    EXPECT_FALSE(rig->view.Did("page 0"));
    EXPECT_TRUE(rig->view.Did("page 1"));
    EXPECT_EQ(rig->view.bounds.width, 320);
}

TEST_F(CenterTest, DamagedSettingsAreKeptAndTheUserIsToldWhichFile) {
    Make();
    const std::string file = rig->dir + "/reg/registry.reg";
    const std::string damaged = "REGEDIT4\n[HKEY_CURRENT_USER\\Software\n\"half";
    std::filesystem::create_directories(rig->dir + "/reg");
    { std::ofstream(file, std::ios::binary) << damaged; }
    rig->registry->Load();
    ASSERT_TRUE(C().Start());
    ASSERT_EQ(rig->dialogs.fileProblems.size(), 1u);
    const std::string& told = rig->dialogs.fileProblems[0];
    EXPECT_EQ(told.rfind("registry.reg: The settings file " + file + " is damaged", 0), 0u) << told;
    EXPECT_NE(told.find("move it aside"), std::string::npos) << told;
    rig->Finish();
    EXPECT_EQ(ReadFile(file), damaged);
}

// The address book file or its key file damaged between two runs: the login goes
// on, nothing of either file changes, and the window names the file and what to do.
TEST_F(CenterTest, ADamagedAddressBookOrKeyFileIsKeptAndTheUserIsTold) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn(true);
    const std::string userDat = C().Options()->UserData()->DatabaseFile(10001);
    const std::string keyFile = appdb::databaseKeyFile(rig->dir + "/cfg");
    EXPECT_TRUE(rig->dialogs.fileProblems.empty());
    rig->Restart();  // shut down: the file is closed and whole
    const std::string stored = ReadFile(userDat);
    const std::string storedKey = ReadFile(keyFile);
    ASSERT_GT(stored.size(), 3u * 4096);
    auto write = [](const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    };
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::vector<std::string> told;
    } cases[] = {
        // A restored backup of the settings, say.
        {"another key",
         [&] { write(keyFile, std::string(64, 'a')); },
         {"cannot be opened with the database key in " + keyFile, "Put back the key file"}},
        // The disk damaged two bytes of a page.
        {"damaged pages",
         [&] {
             std::string bytes = stored;
             bytes[2 * 4096 + 1000] ^= 0x5a;
             bytes[2 * 4096 + 1001] ^= 0x24;
             write(userDat, bytes);
         },
         {"is damaged", "backup", "move the file aside"}},
        {"key file garbled", [&] { write(keyFile, "garbled\n"); }, {keyFile, "is damaged"}},
        {"key file cut", [&] { write(keyFile, storedKey.substr(0, 33)); }, {keyFile, "is damaged"}},
        {"key file others may read",
         [&] { ::chmod(keyFile.c_str(), 0644); },
         {keyFile, "other users", "chmod 600"}},
        {"key file missing",
         [&] { std::filesystem::rename(keyFile, keyFile + ".away"); },
         {keyFile, "is missing"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig->dialogs.fileProblems.clear();
        c.prepare();
        const std::string before = ReadFile(userDat);
        const bool keyThere = std::filesystem::exists(keyFile);
        const std::string keyBefore = keyThere ? ReadFile(keyFile) : "";
        ASSERT_TRUE(C().Start());  // logs in with the remembered key; the service says yes
        TLoginInfo info{};
        info.Number = 10001;
        std::memcpy(info.Alias, u"alice", 12);
        client.events(1, &info, sizeof info);
        ASSERT_TRUE(rig->WaitState(psReady));
        ASSERT_TRUE(rig->Pump([&] { return !rig->dialogs.fileProblems.empty(); }));
        const std::string& told = rig->dialogs.fileProblems[0];
        EXPECT_EQ(told.rfind("User.dat: ", 0), 0u) << told;
        EXPECT_NE(told.find(userDat), std::string::npos) << told;
        for (const auto& part : c.told) EXPECT_NE(told.find(part), std::string::npos) << told;
        rig->Restart();
        EXPECT_EQ(ReadFile(userDat), before);
        EXPECT_EQ(std::filesystem::exists(keyFile), keyThere);
        if (keyThere) {
            EXPECT_EQ(ReadFile(keyFile), keyBefore);
        }
        write(userDat, stored);
        if (!keyThere) std::filesystem::rename(keyFile + ".away", keyFile);
        write(keyFile, storedKey);
        ::chmod(keyFile.c_str(), 0600);
    }
}

// HOME is full when a second user logs in for the first time: User.dat cannot be made,
// and the user is told which file and why, as for any other store that cannot be opened.
TEST_F(CenterTest, AFullDiskWhileUserDatIsMadeIsToldToTheUser) {
    testsupport::SmallDisk disk;
    if (!disk.Ready()) GTEST_SKIP() << disk.WhyNot();
    const std::string tmp = testsupport::TempRoot().string();
    ::setenv("TMPDIR", disk.path().c_str(), 1);
    Make();
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ASSERT_TRUE(C().Start());
    LogIn();  // alice: the database key is made
    const int reason = 30;
    Event(3, &reason, 4);
    ASSERT_TRUE(rig->WaitState(psOffline));
    rig->dialogs.fileProblems.clear();
    disk.Fill();
    LogInUser(C(), client, 10002, u"bob", false);
    ASSERT_TRUE(rig->WaitState(psReady));
    std::string told;
    ASSERT_TRUE(rig->Pump([&] {
        for (const auto& p : rig->dialogs.fileProblems)
            if (p.rfind("User.dat: ", 0) == 0) told = p;
        return !told.empty();
    }));
    EXPECT_NE(told.find("User.dat could not be made or brought up to date"), std::string::npos)
        << told;
    EXPECT_NE(told.find("full"), std::string::npos) << told;
    EXPECT_NE(told.find("make room"), std::string::npos) << told;
    disk.Free();
}

// HOME is full when the user ticks an option and presses OK: the OK says so at once, naming
// the file and why; the tick stays in effect, the file keeps what it held, and once there is
// room the tick is stored (here as the program closes).
TEST_F(CenterTest, AFullDiskIsToldAtTheOptionsOkAndTheChangeIsStoredOnceThereIsRoom) {
    testsupport::SmallDisk disk;
    if (!disk.Ready()) GTEST_SKIP() << disk.WhyNot();
    const std::string tmp = testsupport::TempRoot().string();
    ::setenv("TMPDIR", disk.path().c_str(), 1);
    Make();
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ASSERT_TRUE(C().Start());
    LogIn();
    const std::string file = rig->dir + "/reg/registry.reg";
    const std::string before = ReadFile(file);
    ASSERT_FALSE(C().Options()->VADEnabled);
    rig->dialogs.fileProblems.clear();
    disk.Fill();

    C().Options()->VADEnabled = true;  // ticked in the dialog
    C().Commands().ShowOptions();
    ASSERT_EQ(rig->dialogs.fileProblems.size(), 1u);
    const std::string& told = rig->dialogs.fileProblems[0];
    EXPECT_EQ(told.rfind("registry.reg: ", 0), 0u) << told;
    EXPECT_NE(told.find(file), std::string::npos) << told;
    EXPECT_NE(told.find("No space left on device"), std::string::npos) << told;
    EXPECT_EQ(ReadFile(file), before);
    EXPECT_TRUE(C().Options()->VADEnabled);

    // The primary number chosen from the menu is another save the user made.
    C().Commands().SetPrimaryNumber("0086123");
    EXPECT_EQ(rig->dialogs.fileProblems.size(), 2u);

    disk.Free();
    rig->Finish();
    rig->registry->Load();
    EXPECT_EQ(rig->registry->ReadDword(platform::RegRoot::CurrentUser, kOptionsKey, "VAD Enabled"),
              1u);
}

TEST_F(CenterTest, ShutdownRunsLogoutSaveAndJoinsWhenAStepFails) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn();
    ASSERT_TRUE(rig->Pump([&] { return C().Voicemail() != nullptr; }));
    C().Options()->SpeakerVolume = 30;
    rig->view.throwOnBounds = true;
    rig->Finish();
    EXPECT_GE(Calls("RASLogout"), 1);
    const auto lines = rig->LogLines();
    EXPECT_TRUE(InOrder(lines, {"Free Parlovine Success.", "Free Voicemail Manager Success.",
                                "Free Call Histroy Success."}));
    bool failed = false;
    for (const auto& l : lines) failed |= l.find("window bounds failed") != std::string::npos;
    EXPECT_TRUE(failed);
    // The options were saved all the same.
    rig->registry->Load();
    EXPECT_EQ(
        rig->registry->ReadDword(platform::RegRoot::CurrentUser, kOptionsKey, "Speaker Volume"),
        30u);
}

TEST_F(CenterTest, CalloutAbortTable) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn();
    struct Row {
        int reason, tone, text;
    };
    const Row rows[] = {{1, -1, 1071},  {2, 6, 1072},   {3, 6, 1073},   {4, 8, 1074},
                        {5, 2, 1075},   {11, -1, 0},    {14, 10, 1082}, {15, 11, 0},
                        {16, -1, 1078}, {17, -1, 1079}, {18, 3, 1080},  {19, 6, 1084},
                        {20, 3, 1081},  {21, 6, 1087},  {22, 6, 1088},  {99, -1, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reason);
        C().PlayTone(TToneRouter::kNone);
        C().HideNotice();
        const auto before = rig->host->Events().size();
        C().Phone()->OnCalloutAbort(*C().Phone(), r.reason);
        EXPECT_EQ(C().ToneRouter().Last().tone, r.tone);
        EXPECT_EQ(rig->view.infoShown, r.text != 0);
        if (r.text) {
            EXPECT_EQ(rig->view.info, GetLangStr(r.text));
            EXPECT_EQ(C().Notices().Kind(), kNoticeProgress);
            EXPECT_EQ(rig->view.status, GetLangStr(1010));
        }
        const auto ev = rig->host->Events();
        ASSERT_EQ(ev.size(), before + 1);
        EXPECT_EQ(ev.back(), 6);  // the call ended
        EXPECT_EQ(CalloutAbortReaction(r.reason).tone, r.tone);
    }
}

TEST_F(CenterTest, WaitRemoteAnswerAbortTable) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn();
    struct Row {
        int reason, tone, text;
    };
    const Row rows[] = {{6, 3, 1076}, {8, 2, 1077}, {11, -1, 0}, {20, 6, 1081}, {3, 6, 1086}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reason);
        C().PlayTone(TToneRouter::kNone);
        C().HideNotice();
        C().Phone()->OnWaitRemoteAnswerAbort(*C().Phone(), r.reason);
        EXPECT_EQ(C().ToneRouter().Last().tone, r.tone);
        EXPECT_EQ(rig->view.infoShown, r.text != 0);
        if (r.text) {
            EXPECT_EQ(rig->view.info, GetLangStr(r.text));
        }
    }
}

TEST_F(CenterTest, LoginFailTable) {
    Make();
    ASSERT_TRUE(C().Start());
    struct Row {
        int reason;
        std::string message;  // empty: none
    };
    const std::vector<Row> rows = {{1, GetLangStr(1022)},
                                   {2, GetLangStr(1023)},
                                   {3, GetLangStr(1024)},
                                   {4, GetLangStr(1026)},
                                   {5, GetLangStr(1027)},
                                   {6, GetLangStr(1023)},
                                   {21, GetLangStr(1087)},
                                   {-42, FormatText(GetLangStr(1025), {"-42"})},
                                   {9, FormatText(GetLangStr(1025), {"9"})}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reason);
        rig->dialogs.messages.clear();
        C().Phone()->OnLoginFail(*C().Phone(), r.reason);
        ASSERT_EQ(rig->dialogs.messages.size(), 1u);
        EXPECT_EQ(rig->dialogs.messages[0], r.message);
        EXPECT_EQ(rig->view.login.page, LoginPage::Welcome);
    }
    // No server is silent while a re-login is pending.
    EXPECT_EQ(LoginFailText(5, true), 0);
    EXPECT_NE(FormatText(GetLangStr(1025), {"-42"}).find("-42"), std::string::npos);
}

// A received message reaches the messaging host with the call client's receipt, through the
// real line controller and its thread; logged out, nothing stores it and the call client is
// told so (its sender is never told it arrived).
TEST_F(CenterTest, AReceivedMessageTakesItsReceiptToTheMessagingHost) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn();
    const std::string text = "hello";
    TChatMessageInfo rec{};
    rec.Sender = 10002;
    rec.TextLen = static_cast<uint16_t>(text.size());
    rec.Text = text.c_str();
    client.ReceiveChatMessage(rec, 41);
    auto receipts = [&] {
        std::lock_guard lock(rig->host->mutex);
        return rig->host->receipts;
    };
    ASSERT_TRUE(testsupport::WaitFor([&] { return !receipts().empty(); }));
    EXPECT_EQ(receipts(), std::vector<std::uint32_t>{41});
    EXPECT_EQ(rig->host->Events().back(), CE_ChatMessage);
    EXPECT_EQ(CountOf(client.Calls(), "ChatMessageStored(41,0)"), 0) << "the host's to name";

    const int reason = 30;
    Event(3, &reason, 4);
    ASSERT_TRUE(rig->WaitState(psOffline));
    client.ReceiveChatMessage(rec, 42);
    EXPECT_TRUE(
        testsupport::WaitFor([&] { return Has(client.Calls(), "ChatMessageStored(42,0)"); }));
    EXPECT_EQ(receipts(), std::vector<std::uint32_t>{41});
}

TEST_F(CenterTest, LogoutTable) {
    Make();
    ASSERT_TRUE(C().Start());
    struct Row {
        int clientReason, reason;
        int text;  // 0: none; 1025 is formatted with the reason
    };
    const Row rows[] = {{33, 13, 1030}, {30, 10, 0},    {31, 11, 0},
                        {27, 12, 0},    {36, 21, 1087}, {99, -99, 1025}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reason);
        LogIn();
        rig->dialogs.messages.clear();
        const int closed = rig->dialogs.closeAll;
        Event(3, &r.clientReason, 4);
        ASSERT_TRUE(rig->WaitState(psOffline));
        ASSERT_TRUE(rig->Pump([&] { return C().History() == nullptr; }));
        EXPECT_EQ(rig->dialogs.closeAll, closed + 1);
        EXPECT_EQ(C().Voicemail(), nullptr);
        EXPECT_FALSE(rig->view.calls.dialPad);
        EXPECT_TRUE(rig->view.menus.login);
        // A lost link (12) is logged in again by itself, and the page says so.
        EXPECT_EQ(rig->view.login.page,
                  r.reason == 12 ? LoginPage::Reconnecting : LoginPage::Welcome);
        if (r.text == 0) {
            EXPECT_TRUE(rig->dialogs.messages.empty());
        } else {
            ASSERT_EQ(rig->dialogs.messages.size(), 1u);
            EXPECT_EQ(rig->dialogs.messages[0],
                      r.text == 1025 ? FormatText(GetLangStr(1025), {std::to_string(r.reason)})
                                     : GetLangStr(r.text));
            EXPECT_EQ(rig->dialogs.kinds.back(),
                      r.text == 1030 ? kMbIconInformation : kMbIconError);
        }
    }
}

TEST_F(CenterTest, HistoryDeletesAskThroughTheDialogsWithNoAsTheDefault) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn();
    const DateTime t{2026, 4, 5, 6, 7, 8};
    auto& h = *C().History();
    h.AddCall("10001", "", "555", 0, kCallOutgoing, t, t, t);
    h.AddCall("10001", "", "666", 0, kCallOutgoing, t, t, t);
    rig->view.called = {"666", "555"};
    const std::string guid = h.Shown()[1].guid;

    rig->dialogs.confirmAnswer = false;
    h.DeleteRecord(guid);
    ASSERT_EQ(rig->dialogs.questions, std::vector<std::string>{GetLangStr(1101)});
    EXPECT_EQ(rig->dialogs.questionFlags[0], unsigned(kMbIconQuestion | kMbDefButton2));
    EXPECT_EQ(h.Shown().size(), 2u);
    rig->dialogs.confirmAnswer = true;
    h.DeleteRecord(guid);
    EXPECT_EQ(h.Shown().size(), 1u);
    EXPECT_EQ(rig->view.called, std::vector<std::string>{"666"});
    h.ClearAll();
    EXPECT_EQ(rig->dialogs.questions.back(), GetLangStr(1102));
    EXPECT_TRUE(h.Shown().empty());
    EXPECT_TRUE(rig->view.called.empty());
}

TEST_F(CenterTest, LostLinkSaysReconnectingUntilTheAutomaticLoginIsBack) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn();
    const int32_t lost = 27;  // the call client's "link lost": local reason 12
    Event(3, &lost, 4);
    ASSERT_TRUE(rig->WaitState(psOffline));
    EXPECT_EQ(rig->view.login.page, LoginPage::Reconnecting);
    ASSERT_TRUE(C().Phone()->ReloginPending());
    // An automatic attempt that finds no server keeps the page and says nothing more.
    rig->dialogs.messages.clear();
    C().Phone()->OnBeforeLogin(*C().Phone());
    EXPECT_EQ(rig->view.login.page, LoginPage::Reconnecting);
    C().Phone()->OnLoginFail(*C().Phone(), 5);
    EXPECT_EQ(rig->view.login.page, LoginPage::Reconnecting);
    EXPECT_TRUE(rig->dialogs.messages.empty());
    // Back: the logged-in page.
    LogIn();
    EXPECT_EQ(rig->view.login.page, LoginPage::LoggedIn);
    // A refused password at a login by hand is the login page with its message.
    C().Commands().Login(10001, "", false, "wrong");
    C().Phone()->OnLoginFail(*C().Phone(), 2);
    EXPECT_EQ(rig->view.login.page, LoginPage::Welcome);
    ASSERT_EQ(rig->dialogs.messages.size(), 1u);
    EXPECT_EQ(rig->dialogs.kinds.back(), kMbIconError);
}

TEST_F(CenterTest, PhoneKeysAndAnswerModes) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn();
    auto& opts = *C().Options();

    // Answer mode 1: any key answers a ringing call; the digit itself changes nothing.
    opts.AnswerMode = 1;
    Incoming();
    rig->view.number.clear();
    Key('5');
    EXPECT_EQ(Calls("AnswerCall(1)"), 1);
    EXPECT_EQ(rig->view.number, "");

    // Answer mode 0: a digit does not answer, 'T' does.
    client.ClearCalls();
    opts.AnswerMode = 0;
    Key('5');
    EXPECT_EQ(Calls("AnswerCall(1)"), 0);
    Key('T');
    EXPECT_EQ(Calls("AnswerCall(1)"), 1);

    // 'V' and 'Q' refuse a ringing call, and never answer it, even in mode 1.
    opts.AnswerMode = 1;
    for (char refuse : {'V', 'Q'}) {
        SCOPED_TRACE(refuse);
        client.ClearCalls();
        Key(refuse);
        EXPECT_EQ(Calls("AnswerCall(0)"), 1);
        EXPECT_EQ(Calls("AnswerCall(1)"), 0);
    }

    // Not ringing: 'V' deletes a character, the arrows step the dialled list.
    const int32_t reason = 24;
    Event(6, &reason, 4);  // the caller gave up
    ASSERT_TRUE(rig->WaitState(psReady));
    Key('1');
    Key('2');
    EXPECT_EQ(rig->view.number, "12");
    Key('V');
    EXPECT_EQ(rig->view.number, "1");
    Key('&');
    Key('(');
    EXPECT_TRUE(rig->view.Did("list up"));
    EXPECT_TRUE(rig->view.Did("list down"));
    // 'U' redials the last party (the caller) and plays the redial tone.
    ASSERT_EQ(C().State(), psDialing);
    client.ClearCalls();
    Key('U');
    EXPECT_TRUE(Has(client.Calls(), "MakeCall(0086123,10002)"));
    EXPECT_EQ(C().ToneRouter().Last().tone, TToneRouter::kRedial);
}

TEST_F(CenterTest, TypedNumberDialsAndTheCallButtonIsEnabledAgainAfterTheCall) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn();
    for (char k : {'1', 'x', '0'}) C().CallPanel().NumberKeyPress(k);
    EXPECT_EQ(C().State(), psDialing);
    EXPECT_EQ(rig->view.number, "10");
    client.ClearCalls();
    C().CallPanel().NumberKeyPress('\r');
    EXPECT_EQ(C().State(), psCallingOut);
    EXPECT_TRUE(Has(client.Calls(), "MakeCall(0086123,10)"));
    EXPECT_FALSE(rig->view.calls.callButton);
    const int32_t ended = 2;
    Event(6, &ended, 4);
    ASSERT_TRUE(rig->Pump([&] { return C().State() != psCallingOut; })) << int(C().State());
    rig->clock->Advance(6s);
    ASSERT_TRUE(rig->WaitState(psReady)) << int(C().State());
    EXPECT_TRUE(rig->view.calls.callButton);
}

TEST_F(CenterTest, SpecialHandsetIgnoresAPickupRightAfterItsHangup) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn();
    FakeUsbPhones::phones = 1;
    FakeUsbPhones::vendor = 0x0D8C;
    FakeUsbPhones::product = 0x000C;
    platform::PostMessage(C().MainTarget(), PHONE_MSG_ARRIVAL, 1, 0);
    rig->loop.ProcessPending();
    C().Options()->AnswerMode = 0;
    Incoming();
    client.ClearCalls();
    // Its keys come already translated by the key mapper.
    C().DeviceKey('Q');  // only noted
    EXPECT_EQ(Calls("AnswerCall(0)"), 0);
    rig->clock->Advance(100ms);
    C().DeviceKey('P');  // too soon after the hang-up key: ignored
    EXPECT_EQ(Calls("AnswerCall(1)"), 0);
    rig->clock->Advance(400ms);
    C().DeviceKey('P');
    EXPECT_EQ(Calls("AnswerCall(1)"), 1);
}

TEST_F(CenterTest, ClearKeyTimingOnTheLoopClock) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn();
    // Four quick presses: three characters, then the whole box.
    C().CallPanel().NumberChosen("123456");
    for (int i = 0; i < 3; ++i) {
        C().CallPanel().ClearKey();
        rig->clock->Advance(100ms);
    }
    EXPECT_EQ(rig->view.number, "123");
    C().CallPanel().ClearKey();
    EXPECT_EQ(rig->view.number, "");
    EXPECT_EQ(C().ToneRouter().Last().tone, 12);
    // A slow fourth press deletes one character.
    rig->clock->Advance(1s);
    C().CallPanel().NumberChosen("123456");
    for (int i = 0; i < 3; ++i) {
        C().CallPanel().ClearKey();
        rig->clock->Advance(100ms);
    }
    rig->clock->Advance(300ms);
    C().CallPanel().ClearKey();
    EXPECT_EQ(rig->view.number, "12");
}

TEST_F(CenterTest, DiallingUsesTheLastAttachedDevice) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn();
    // A USB phone only: its devices.
    FakeUsbPhones::phones = 1;
    client.ClearCalls();
    C().CallPanel().NumberChosen("10002");
    C().CallPanel().ReportDialClick();
    EXPECT_TRUE(Has(client.Calls(), "SetMicrophoneDevice(7)"));
    EXPECT_TRUE(Has(client.Calls(), "SetSpeakerDevice(8)"));
    EXPECT_TRUE(Has(client.Calls(), "MakeCall(0086123,10002)"));
    EXPECT_EQ(C().CurrentParty().id, 0);  // typed
    const int32_t ended = 2;
    Event(6, &ended, 4);
    ASSERT_TRUE(rig->Pump([&] { return C().State() != psCallingOut; }));
    rig->clock->Advance(6s);
    ASSERT_TRUE(rig->WaitState(psReady));

    // The cordless phone arrives: it wins over the USB phone.
    WpSim_Reset();
    WpSim_Plug();
    ASSERT_TRUE(rig->Pump([&] { return C().Devices().Cordless()->Opened(); }));
    client.ClearCalls();
    const int in = C().Devices().Cordless()->FindWaveInDevice();
    const int out = C().Devices().Cordless()->FindWaveOutDevice();
    C().OnCallParty(10002, "bob", "10002");
    const auto calls = client.Calls();
    std::string lastMic, lastSpk;
    for (const auto& c : calls) {
        if (c.rfind("SetMicrophoneDevice(", 0) == 0) lastMic = c;
        if (c.rfind("SetSpeakerDevice(", 0) == 0) lastSpk = c;
    }
    EXPECT_EQ(lastMic, "SetMicrophoneDevice(" + std::to_string(in) + ")");
    EXPECT_EQ(lastSpk, "SetSpeakerDevice(" + std::to_string(out) + ")");
    // A friend keeps its number as party id.
    EXPECT_EQ(C().CurrentParty().id, 10002);
    EXPECT_TRUE(rig->view.Did("front"));
    // With a cordless phone attached tones other than the dial tone stay off the sound card.
    C().PlayTone(3);
    EXPECT_TRUE(C().ToneRouter().Last().byDevice);
    WpSim_Unplug();
    WpSim_Reset();
}

// The gateway comes and goes while the program runs: the system's device
// changes reach its detection, so tones, the ring and dialling follow it.
TEST_F(CenterTest, GatewayPluggedOrPulledWhileRunningIsNoticed) {
    namespace snd = platform::sound;
    PcSim_Reset();
    const std::string wav = testsupport::MakeTempFolder("gwsound");
    snd::WavSoundConfig cfg;
    cfg.inputs = {{wav + "/i0.wav", "Built-in", 1, 101},
                  {wav + "/i1.wav", "C-Media USB Headphone Set", 0xFFFF, 0xFFFF}};
    cfg.outputs = {{wav + "/o0.wav", "Built-in", 1, 100},
                   {wav + "/o1.wav", "C-Media USB Headphone Set", 0xFFFF, 0xFFFF}};
    snd::setSoundSystem(snd::makeWavSoundSystem(cfg));
    CenterRig::Options o;
    o.withResources = true;
    Make(o);
    ASSERT_TRUE(C().Start());
    LogIn();
    auto& gw = *C().Devices().Gateway();
    ASSERT_TRUE(gw.LibraryLoaded());
    EXPECT_FALSE(gw.Opened());
    const auto lastMic = [&] {
        std::string last;
        for (const auto& c : client.Calls())
            if (c.rfind("SetMicrophoneDevice(", 0) == 0) last = c;
        return last;
    };
    // Ends the call the line reports, as the call client would.
    const auto ended = [&] {
        const int32_t reason = 2;
        Event(6, &reason, 4);
        EXPECT_TRUE(
            rig->Pump([&] { return C().State() != psCallingOut && C().State() != psIncoming; }));
        rig->clock->Advance(6s);
        EXPECT_TRUE(rig->WaitState(psReady)) << int(C().State());
    };
    const auto dial = [&] {
        client.ClearCalls();
        C().CallPanel().NumberChosen("10002");
        C().CallPanel().ReportDialClick();
        EXPECT_EQ(C().State(), psCallingOut);
        const std::string mic = lastMic();
        ended();
        return mic;
    };

    // Plugged in after the start: it opens, and its devices serve the call.
    PcSim_Plug();
    ASSERT_TRUE(rig->Pump([&] { return gw.Opened(); }));
    EXPECT_EQ(dial(), "SetMicrophoneDevice(1)");
    C().PlayTone(3);
    EXPECT_TRUE(C().ToneRouter().Last().byDevice);
    Incoming();
    EXPECT_TRUE(C().ToneRouter().Last().byDevice);
    EXPECT_TRUE(rig->Pump([] { return PcSim_CommandCount(6) >= 1; }));  // the handset rings

    // Pulled out while it rings: closed, and the sound card takes the ring and
    // the tones again.
    PcSim_Unplug();
    ASSERT_TRUE(rig->Pump([&] { return !gw.Opened(); }));
    C().PlayTone(TToneRouter::kRing);
    EXPECT_FALSE(C().ToneRouter().Last().byDevice);
    EXPECT_TRUE(C().ToneRouter().Last().toneServer);
    ended();
    C().PlayTone(3);
    EXPECT_FALSE(C().ToneRouter().Last().byDevice);
    EXPECT_TRUE(C().ToneRouter().Last().toneServer);
    // Dialling no longer takes its gone sound devices.
    EXPECT_EQ(dial(), "SetMicrophoneDevice(-1)");

    // Plugged again: noticed again.
    PcSim_Plug();
    ASSERT_TRUE(rig->Pump([&] { return gw.Opened(); }));

    // After the shutdown no device change reaches the controller's target.
    C().Shutdown();
    while (rig->loop.ProcessPending() != 0) {
    }
    PcSim_Unplug();
    EXPECT_EQ(rig->loop.ProcessPending(), 0u);
    rig.reset();
    PcSim_Reset();
    snd::setSoundSystem(snd::makeNullSoundSystem());
    std::filesystem::remove_all(wav);
}

// A machine without a working sound device is told so in the notice panel after
// the login (the login page hides the panel), never by a box, and a voicemail
// notice that arrives meanwhile follows it. A start that never got to a login
// leaves it to the next one; once seen, it is said again only for a new finding
// (a device came and went). The audio wizard says it whenever it opens.
TEST_F(CenterTest, NoSoundDeviceIsSeenAfterTheLoginOncePerFinding) {
    bool none = true;
    CenterRig::Options o;
    o.adjust = [&none](TCenterController::Settings& s) {
        s.noSoundDevice = [&none] { return none; };
    };
    Make(o);
    const std::string notice = GetLangStr(1087);
    auto said = [&] { return CountOf(rig->view.infos, notice); };
    ASSERT_TRUE(C().Start());
    rig->loop.ProcessPending();
    EXPECT_EQ(said(), 0);
    rig->Restart();  // quit on the login page
    ASSERT_TRUE(C().Start());
    rig->loop.ProcessPending();
    EXPECT_EQ(said(), 0);

    LogIn();
    EXPECT_EQ(said(), 1);
    EXPECT_TRUE(rig->view.infoShown);
    EXPECT_EQ(rig->view.info, notice);
    // The voicemail count waits for the sound notice's time, then stays.
    platform::PostMessage(C().MainTarget(), APP_MSG_VOICEMAIL_COUNT, 2, 0);
    rig->loop.ProcessPending();
    EXPECT_EQ(rig->view.info, notice);
    const std::string voicemail = LangFormat(2130, {"2"});
    for (int i = 0; i < 10 && rig->view.info != voicemail; ++i) C().ClockTick();
    EXPECT_EQ(rig->view.info, voicemail);
    for (int i = 0; i < 10; ++i) C().ClockTick();
    EXPECT_TRUE(rig->view.infoShown);
    EXPECT_EQ(rig->view.info, voicemail);
    C().Commands().ShowTuneWizard();
    EXPECT_EQ(rig->dialogs.tuneProblem, notice);

    struct Step {
        bool none;
        int saidAfter;
    };
    // Still none (seen already), then a device, then none again (new).
    for (const Step step : {Step{true, 1}, Step{false, 1}, Step{true, 2}}) {
        none = step.none;
        rig->Restart();
        ASSERT_TRUE(C().Start());
        LogIn();
        EXPECT_EQ(said(), step.saidAfter) << "none " << step.none;
        C().Commands().ShowTuneWizard();
        EXPECT_EQ(rig->dialogs.tuneProblem, step.none ? notice : "");
    }
    EXPECT_TRUE(rig->dialogs.messages.empty());
    rig->Finish();
    EXPECT_TRUE(Has(rig->LogLines(), "No sound device works: calls and tones stay silent."));
}

TEST_F(CenterTest, VoicemailPasswordNeverReachesTheListOrTheLog) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn();
    auto& a = C().Options()->Account;
    ASSERT_TRUE(a.VMAutoLogin);
    a.VMPasswd = "7391";
    const std::string access = GetLangStr(2120);
    C().CallPanel().CallVoicemail();
    const std::string called = access + "7391";
    bool dialled = false;
    for (const auto& c : client.Calls()) dialled |= c.find("," + called + ")") != std::string::npos;
    EXPECT_TRUE(dialled);
    ASSERT_FALSE(rig->view.called.empty());
    EXPECT_EQ(rig->view.called.front(), access);
    for (const auto& n : rig->view.called) EXPECT_EQ(n.find("7391"), std::string::npos);
    // The voicemail call is a service call: no history record.
    C().Phone()->OnCalloutAbort(*C().Phone(), 5);
    rig->Finish();
    EXPECT_EQ(rig->LogText().find(called), std::string::npos);
    EXPECT_NE(rig->LogText().find(access + "****"), std::string::npos);
}

TEST_F(CenterTest, WebPagesCarryTheKeyButNeverReachTheLog) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn();
    C().Commands().EditProfile();
    ASSERT_EQ(rig->urls.size(), 1u);
    EXPECT_EQ(rig->urls[0],
              platform::AccountPageUrl(platform::kServiceWebHost, 10001, KeyOf("alice"), "user"));
    // The messaging plug-in's pages open on this same host.
    EXPECT_EQ(rig->urls[0].rfind(std::string("https://") + platform::kServiceWebHost + "/", 0), 0u);
    rig->Finish();
    EXPECT_EQ(rig->LogText().find(KeyOf("alice")), std::string::npos);
}

// Every page the program opens follows the "Web Site" setting, its values
// encoded: the account pages, another user's page, and the language and
// partner codes after them. What reaches the browser is checked; the
// messaging plug-in is handed the same site.
TEST_F(CenterTest, EveryPageOpensOnTheWebSiteSetting) {
    CenterRig::Options o;
    o.adjust = [](TCenterController::Settings& s) { s.openUrl = nullptr; };
    Make(o);
    std::vector<std::string> opened;
    platform::SetUrlOpener([&opened](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    ASSERT_TRUE(C().Start());
    C().Options()->WebSite = "web.test:8080";
    LogIn();
    EXPECT_EQ(rig->hostPtr->webSite, "web.test:8080");
    const auto keptTexts = LanguageStrings().Lines();
    LanguageStrings().SetLines({"101=zh cn", "102=P&1"});

    const std::string key = KeyOf("alice");
    const std::string codes = "&lang=zh%20cn&partner=P%261";
    const std::string page = "https://web.test:8080/voip/softphone/main.html?user_id=";
    std::vector<std::string> expected;
    C().Commands().EditProfile();
    C().Commands().EditNameCard();
    expected.push_back(page + "10001&pwd=" + key + "&page_id=user" + codes);
    expected.push_back(page + "10001&pwd=" + key + "&page_id=namecard" + codes);
    for (const char* id :
         {"cdr", "recharge", "call_fwd", "sms", "smsdr", "invite", "vm_sub", "callback"}) {
        C().Commands().OpenWebPage(id);
        expected.push_back(page + "10001&pwd=" + key + "&page_id=" + id + codes);
    }
    C().Commands().OpenUserPage(731);
    expected.push_back(page + "731&page_id=userview" + codes);
    EXPECT_EQ(opened, expected);
    EXPECT_TRUE(rig->dialogs.messages.empty());

    platform::SetUrlOpener(nullptr);
    LanguageStrings().SetLines(keptTexts);
    rig->Finish();
}

// With no browser installed, opening a page says so in words with the address
// to copy; an address that carries the password key is shown without it.
TEST_F(CenterTest, APageNoBrowserOpensIsSaidWithItsAddress) {
    CenterRig::Options o;
    o.adjust = [](TCenterController::Settings& s) { s.openUrl = nullptr; };
    Make(o);
    ASSERT_TRUE(C().Start());
    C().Options()->WebSite = "web.test";
    LogIn();
    const std::string key = KeyOf("alice");

    // The opener is there but finds no browser: it ends at once with a failure.
    platform::SetUrlOpenerCommand({"/bin/sh", "-c", "exit 3"});
    C().Commands().OpenUrl("mailto:help@web.test", false);
    ASSERT_TRUE(rig->Pump([&] { return !rig->dialogs.messages.empty(); }));
    EXPECT_EQ(rig->dialogs.messages.back(), LangFormat(2168, {"mailto:help@web.test"}));

    // No opener at all: said at once; the account page without its key.
    platform::SetUrlOpenerCommand({"/nonexistent/xdg-open"});
    C().Commands().OpenWebPage("vm_sub");
    ASSERT_EQ(rig->dialogs.messages.size(), 2u);
    const std::string& said = rig->dialogs.messages.back();
    EXPECT_NE(said.find("https://web.test/voip/softphone/main.html?user_id=10001&page_id=vm_sub"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find(key), std::string::npos) << said;
    EXPECT_EQ(said.find("pwd"), std::string::npos) << said;
    platform::SetUrlOpenerCommand({});
    rig->Finish();
    EXPECT_EQ(rig->LogText().find(key), std::string::npos);
}

TEST_F(CenterTest, PresenceDuringAndAfterACall) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn();
    auto& phone = *C().Phone();
    rig->hostPtr->ownState = 3;  // busy
    phone.OnTalkStart(phone);
    phone.OnTalkEnd(phone, 18);
    {
        std::lock_guard lock(rig->host->mutex);
        EXPECT_EQ(rig->host->states, (std::vector<std::pair<int, int>>{{6, 1}, {3, 1}}));
        rig->host->states.clear();
    }
    // Appear offline is left alone.
    rig->hostPtr->ownState = 8;
    phone.OnTalkStart(phone);
    phone.OnTalkEnd(phone, 18);
    std::lock_guard lock(rig->host->mutex);
    EXPECT_TRUE(rig->host->states.empty());
}

// "hh:mm:ss" in text 2014.
bool ShowsTimeOfDay(const std::string& clock) {
    const std::string head = LangFormat(2014, {""});
    if (clock.size() != head.size() + 8 || clock.compare(0, head.size(), head) != 0) return false;
    const std::string t = clock.substr(head.size());
    for (std::size_t i = 0; i < t.size(); ++i)
        if ((i == 2 || i == 5) ? t[i] != ':' : !std::isdigit(static_cast<unsigned char>(t[i])))
            return false;
    return true;
}

TEST_F(CenterTest, ClockShowsTheTimeWhileLoggedInAndShownOnTheOneTimer) {
    Make();
    ASSERT_TRUE(C().Start());
    // Logged out, the tick runs only for the handset's open attempts.
    const bool handsetTicks = C().Devices().Yealink() && C().Devices().Yealink()->WantsTick();
    EXPECT_EQ(C().ClockRunning(), handsetTicks);
    LogIn();
    // Idle and logged in: the time of day, at once and every second.
    EXPECT_TRUE(C().ClockRunning());
    EXPECT_TRUE(ShowsTimeOfDay(rig->view.clock)) << rig->view.clock;
    rig->view.clock.clear();
    rig->clock->Advance(1s);
    rig->loop.ProcessPending();
    EXPECT_TRUE(ShowsTimeOfDay(rig->view.clock)) << rig->view.clock;

    // Hidden or minimised: no clock tick.
    C().Commands().WindowShown(false);
    EXPECT_EQ(C().ClockRunning(), C().Devices().Yealink() && C().Devices().Yealink()->WantsTick());
    rig->view.clock = "stale";
    for (int i = 0; i < 3; ++i) {
        rig->clock->Advance(1s);
        rig->loop.ProcessPending();
    }
    EXPECT_EQ(rig->view.clock, "stale");
    // A notice still counts down to hiding while the window is away.
    C().ShowNotice("progress", kNoticeProgress);
    EXPECT_TRUE(C().ClockRunning());
    for (int i = 0; i < 7; ++i) {
        rig->clock->Advance(1s);
        rig->loop.ProcessPending();
    }
    EXPECT_FALSE(rig->view.infoShown);
    EXPECT_EQ(rig->view.clock, "stale");
    // Shown again: the time is right at once.
    C().Commands().WindowShown(true);
    EXPECT_TRUE(ShowsTimeOfDay(rig->view.clock)) << rig->view.clock;
    EXPECT_TRUE(C().ClockRunning());

    // In a call the talk time shows and counts.
    Incoming();
    const int32_t none = 0;
    Event(7, &none, 4);
    ASSERT_TRUE(rig->WaitState(psTalking)) << int(C().State());
    const std::string talkTime = LangFormat(2013, {""});
    EXPECT_EQ(rig->view.clock.substr(0, talkTime.size()), talkTime);
    EXPECT_GT(rig->view.clock.size(), talkTime.size());
    // Hung up here: back to the time of day.
    const int32_t local = 13;
    Event(6, &local, 4);
    ASSERT_TRUE(rig->Pump([&] { return C().State() != psTalking; })) << int(C().State());
    rig->clock->Advance(1s);
    rig->loop.ProcessPending();
    EXPECT_TRUE(ShowsTimeOfDay(rig->view.clock)) << rig->view.clock;

    // Logged out: the label is empty and only the handset may keep the tick.
    const int32_t asked = 33;
    Event(3, &asked, 4);
    ASSERT_TRUE(rig->WaitState(psOffline));
    EXPECT_EQ(rig->view.clock, "");
    EXPECT_EQ(C().ClockRunning(), C().Devices().Yealink() && C().Devices().Yealink()->WantsTick());
}

TEST_F(CenterTest, RedialAfterACallDialsTheLastPartyAgain) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn();
    for (char k : {'1', '0'}) C().CallPanel().NumberKeyPress(k);
    C().CallPanel().NumberKeyPress('\r');
    ASSERT_EQ(C().State(), psCallingOut);
    EXPECT_FALSE(rig->view.calls.redialButton);
    const int32_t busy = 2;
    Event(6, &busy, 4);
    ASSERT_TRUE(rig->Pump([&] { return C().State() != psCallingOut; })) << int(C().State());
    rig->clock->Advance(6s);
    ASSERT_TRUE(rig->WaitState(psReady)) << int(C().State());
    // Back to idle, the redial key is live again and places the call once more.
    EXPECT_TRUE(rig->view.calls.dialPad);
    EXPECT_TRUE(rig->view.calls.redialButton);
    client.ClearCalls();
    C().CallPanel().Redial();
    EXPECT_EQ(C().State(), psCallingOut);
    EXPECT_EQ(Calls("MakeCall(0086123,10)"), 1);
}

TEST_F(CenterTest, AFailedLoginKeepsTheTypedNumberAndClearsThePassword) {
    Make();
    ASSERT_TRUE(C().Start());
    // The remembered account is alice with her saved key.
    auto& a = C().Options()->Account;
    a.Number = 10001;
    a.Alias = u"alice";
    a.SavePasswd = true;
    a.Passwd = KeyOf("alice");
    C().ShowLoginPage();
    EXPECT_EQ(rig->view.login.alias, "alice");
    // Someone types 10002 and a wrong password.
    C().Commands().Login(10002, "", false, "wrong");
    const int32_t refused = 2;
    Event(2, &refused, 4);
    ASSERT_TRUE(rig->Pump([&] { return !rig->dialogs.messages.empty(); }));
    EXPECT_EQ(rig->view.login.page, LoginPage::Welcome);
    EXPECT_EQ(rig->view.login.alias, "10002");
    EXPECT_EQ(rig->view.login.password, "");
    EXPECT_FALSE(rig->view.login.savePassword);
    // An alias typed stays as typed.
    C().Commands().Login(0, "carol", true, "wrong");
    Event(2, &refused, 4);
    ASSERT_TRUE(rig->Pump([&] { return rig->dialogs.messages.size() == 2; }));
    EXPECT_EQ(rig->view.login.alias, "carol");
    EXPECT_EQ(rig->view.login.password, "");
    EXPECT_TRUE(rig->view.login.savePassword);
}

TEST_F(CenterTest, WorkAskedForBeforeTheLoginRunsOnceAfterIt) {
    Make();
    ASSERT_TRUE(C().Start());
    int runs = 0;
    C().RunAfterLogin([&] {
        ++runs;
        C().Dial(TPartyInfo{0, "10002", "10002", 0, kPartyTyped});
    });
    for (int i = 0; i < 5; ++i) rig->loop.ProcessPending();
    EXPECT_EQ(runs, 0);
    LogIn();
    ASSERT_TRUE(rig->Pump([&] { return runs == 1; }));
    EXPECT_EQ(C().State(), psCallingOut);
    EXPECT_EQ(Calls("MakeCall(0086123,10002)"), 1);
    // Once only: the next login dials nothing.
    C().CallPanel().HangupClick();
    const int32_t asked = 33;
    Event(3, &asked, 4);
    ASSERT_TRUE(rig->WaitState(psOffline));
    LogIn();
    for (int i = 0; i < 5; ++i) rig->loop.ProcessPending();
    EXPECT_EQ(runs, 1);
    // Asked for while logged in: soon.
    C().RunAfterLogin([&] { ++runs; });
    ASSERT_TRUE(rig->Pump([&] { return runs == 2; }));
}

TEST_F(CenterTest, LogInAsWaitsForAnAccount) {
    Make();
    ASSERT_TRUE(C().Start());
    // A brand-new user: no "Log in as 0".
    EXPECT_FALSE(rig->view.menus.logInAs);
    EXPECT_FALSE(rig->view.menus.logInAsVisible);
    LogIn(true);
    const int32_t asked = 33;
    Event(3, &asked, 4);
    ASSERT_TRUE(rig->WaitState(psOffline));
    EXPECT_TRUE(rig->view.menus.logInAs);
    EXPECT_TRUE(rig->view.menus.logInAsVisible);
    EXPECT_EQ(rig->view.menus.logInAsCaption, LangFormat(2015, {"10001"}));
}

// What the login page and the window read: nothing before the start, then the
// account the options remember, and the web site its setting names.
TEST_F(CenterTest, TheWindowsFactsFollowTheOptionsAndTheLogin) {
    Make();
    EXPECT_FALSE(C().Commands().LoggedIn());
    EXPECT_EQ(C().Commands().StoredAccount().number, 0);
    EXPECT_EQ(C().Commands().WebBase(), std::string("http://") + platform::kServiceWebHost);
    ASSERT_TRUE(C().Start());
    C().Options()->WebSite = "www.partner.invalid";
    EXPECT_EQ(C().Commands().WebBase(), "http://www.partner.invalid");

    LogIn(true);
    EXPECT_TRUE(C().Commands().LoggedIn());
    EXPECT_EQ(C().Commands().AccountNumber(), 10001);
    EXPECT_EQ(C().Commands().PhoneStateNow(), static_cast<std::uint8_t>(psReady));
    const int32_t loggedOut = 33;
    Event(3, &loggedOut, 4);
    ASSERT_TRUE(rig->WaitState(psOffline));
    EXPECT_FALSE(C().Commands().LoggedIn());
    const StoredLogin stored = C().Commands().StoredAccount();
    EXPECT_EQ(stored.number, 10001);
    EXPECT_EQ(stored.alias, "alice");
    EXPECT_EQ(stored.passwordKey, KeyOf("alice"));
}

// The windows only widgets have open where their command applies: the import
// and export wizard needs the user's address book, and a language file is
// loaded again only when its editor applied the change.
TEST_F(CenterTest, CommandWindowsOpenWhereTheCommandApplies) {
    Make();
    ASSERT_TRUE(C().Start());
    auto& opened = rig->commandWindows.opened;
    C().Commands().ImportExport();
    C().Commands().AddFriend(1);
    EXPECT_EQ(opened, (std::vector<std::string>{"search 1"}));
    LogIn();
    C().Commands().ImportExport();
    C().Commands().AddFriend(0);
    C().Commands().ShowKeyMapper();
    EXPECT_EQ(opened,
              (std::vector<std::string>{"search 1", "import export", "search 0", "key learning"}));

    const std::string file = LanguageStrings().FileName();
    ASSERT_FALSE(file.empty());
    opened.clear();
    const auto reloads = [&] { return CountOf(rig->view.ops, "language"); };
    const int before = reloads();
    C().Commands().EditLanguage();  // closed without Apply
    EXPECT_EQ(reloads(), before);
    rig->commandWindows.languageApplied = true;
    C().Commands().EditLanguage();
    EXPECT_EQ(reloads(), before + 1);
    EXPECT_EQ(opened, (std::vector<std::string>{"language " + file, "language " + file}));
}

// The windows are made after the controller, as its commands' users: it starts
// only once they are bound, and they are bound once.
TEST_F(CenterTest, TheControllerStartsOnlyWithItsWindowsBound) {
    Make();
    rig->Finish();
    TCenterController bare(rig->settings);
    EXPECT_THROW(bare.Start(), std::logic_error);
    EXPECT_THROW(bare.Bind({}), std::invalid_argument);
    TCenterController::Windows w;
    w.view = &rig->view;
    w.callView = &rig->view;
    w.dialogs = &rig->dialogs;
    bare.Bind(w);
    EXPECT_THROW(bare.Bind(w), std::logic_error);
    EXPECT_FALSE(bare.Started());
}

TEST_F(CenterTest, OptionsDialogOnlyOutsideACall) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn();
    C().Commands().ShowOptions();
    EXPECT_EQ(rig->dialogs.optionsOpened.size(), 1u);
    Incoming();
    C().Commands().ShowOptions();
    EXPECT_EQ(rig->dialogs.optionsOpened.size(), 1u);
    ASSERT_EQ(rig->dialogs.messages.size(), 1u);
    EXPECT_EQ(rig->dialogs.messages[0], GetLangStr(2002));
}

TEST_F(CenterTest, DriverEventsBecomePhoneInput) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn();
    auto& yl = *C().Devices().Yealink();
    // The handset's key buffer switches to dialling and fills the number box.
    yl.OnKeyBufferChanged(yl, "100");
    EXPECT_EQ(C().State(), psDialing);
    EXPECT_EQ(rig->view.number, "100");
    // Its hang-up key clears the box and hangs up through the phone-key path.
    yl.OnHangup(yl);
    EXPECT_EQ(rig->view.number, "");
    rig->loop.ProcessPending();
    EXPECT_EQ(C().State(), psReady);
    // Its pick-up key takes the phone off hook.
    yl.OnPickup(yl);
    rig->loop.ProcessPending();
    EXPECT_EQ(C().State(), psOffHook);
    // The cordless phone: digits, '#' dials in psDialing, the talk key dials.
    auto& wp = *C().Devices().Cordless();
    wp.OnKey(wp, '1');
    wp.OnKey(wp, '0');
    EXPECT_EQ(C().State(), psDialing);
    EXPECT_EQ(rig->view.number, "10");
    client.ClearCalls();
    wp.OnKey(wp, '#');
    EXPECT_EQ(C().State(), psCallingOut);
    EXPECT_TRUE(Has(client.Calls(), "MakeCall(0086123,10)"));
    wp.OnHangup(wp);
    rig->loop.ProcessPending();
    EXPECT_EQ(Calls("HangupCall"), 1);
    // The gateway's VoIP line: '*' while it rings answers.
    const int32_t ended = 2;
    Event(6, &ended, 4);
    ASSERT_TRUE(rig->Pump([&] { return C().State() != psCallingOut; })) << int(C().State());
    rig->clock->Advance(6s);
    ASSERT_TRUE(rig->WaitState(psReady)) << int(C().State());
    Incoming();
    auto& voip = C().Devices().Gateway()->VoIPLine();
    EXPECT_EQ(voip.State(), TCustomLine::Ringing);
    client.ClearCalls();
    voip.OnDTMF(voip, '*');
    EXPECT_EQ(Calls("AnswerCall(1)"), 1);
}

// Another program turns the sound card's volumes: the change comes on the
// mixer's watching thread, and the sliders follow on the main loop.
TEST_F(CenterTest, VolumesTurnedElsewhereMoveTheSliders) {
    Make();
    ASSERT_TRUE(C().Start());
    auto& mixer = static_cast<TFakeMixer&>(C().Devices().Mixer().Mixer());
    mixer.At(0).destinations = {{{kMixerDstSpeakers, 65535}, {}},
                                {{kMixerDstWaveIn, 0}, {{kMixerSrcMicrophone, 32768}}}};
    rig->view.speaker = rig->view.mic = -1;
    std::thread outside([&] { mixer.Change(0, 3); });
    outside.join();
    EXPECT_TRUE(rig->Pump([&] { return rig->view.speaker == 100; }));
    EXPECT_EQ(rig->view.mic, 50);
}

TEST_F(CenterTest, PhoneArrivalAndVolumes) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn();
    FakeUsbPhones::phones = 1;
    client.ClearCalls();
    C().DevicePlugged(true, 0, 0);
    EXPECT_EQ(rig->view.info, GetLangStr(1060));
    EXPECT_EQ(C().Options()->PlaybackDevice, 0);
    EXPECT_EQ(C().Options()->RecordDevice, 0);
    EXPECT_TRUE(Has(client.Calls(), "SetMicrophoneDevice(0)"));
    // The call client's playback stays at 100: the speaker acts through the mixer.
    EXPECT_TRUE(Has(client.Calls(), "SetSpeakerVolume(100)"));
    client.ClearCalls();
    C().DevicePlugged(false, 0, 0);
    EXPECT_EQ(rig->view.info, GetLangStr(1061));
    EXPECT_TRUE(Has(client.Calls(), "SetMicrophoneDevice(-1)"));

    // Track bars: position times ten; the same value changes nothing.
    C().Commands().MicroTrackChanged(7);
    EXPECT_EQ(C().Options()->MicrophoneVolume, 70);
    client.ClearCalls();
    C().Commands().MicroTrackChanged(7);
    EXPECT_TRUE(client.Calls().empty());
    C().Commands().SpeakerTrackChanged(3);
    EXPECT_EQ(C().Options()->SpeakerVolume, 30);

    // A friend request goes out under the own name once the host is ready.
    rig->hostPtr->SetOwnName(u"Alice A.");
    C().SendAddFriendRequest(10003);
    EXPECT_TRUE(Has(client.Calls(), "AddAsFriendReq(10003,8)"));
    // Exit logs out and ends the program when the host allows it.
    rig->hostPtr->allowLogout = false;
    rig->dialogs.messages.clear();
    C().Commands().ExitApp();
    EXPECT_EQ(rig->terminated, 0);
    // The user hears why the program is still running.
    ASSERT_EQ(rig->dialogs.messages.size(), 1u);
    EXPECT_EQ(rig->dialogs.messages[0], GetLangStr(2164));
    rig->hostPtr->allowLogout = true;
    C().Commands().ExitApp();
    EXPECT_EQ(rig->terminated, 1);
}

TEST_F(CenterTest, NewVersionIsOfferedAfterLogin) {
    localdataserver::DemoAccount a;
    a.number = 10001;
    a.passwordKey = KeyOf("alice");
    localdataserver::DataServerConfig cfg;
    cfg.accounts = {a};
    cfg.newestVersion = "99.1.0.0";
    cfg.downloadAddress = "https://download.ombrix.invalid/setup";
    localdataserver::DataServer server(cfg);
    const auto port = server.Start("127.0.0.1", 0);
    CenterRig::Options o;
    o.adjust = [](TCenterController::Settings& s) {
        s.oem.checkNewVersion = true;
        s.oem.newVersionURL = "https://oem.invalid/new";
    };
    Make(o);
    ASSERT_TRUE(C().Start());
    C().Options()->DataServerPort = port;
    rig->dialogs.confirmAnswer = true;
    LogIn();
    ASSERT_TRUE(rig->Pump([&] { return !rig->dialogs.questions.empty(); }));
    // The OEM file's address replaces the server's.
    EXPECT_EQ(rig->dialogs.questions[0],
              FormatText(GetLangStr(1034), {"99.1.0.0", "https://oem.invalid/new"}));
    EXPECT_EQ(rig->dialogs.questionFlags[0], unsigned(kMbIconQuestion | kMbDefButton2));
    ASSERT_EQ(rig->urls.size(), 1u);
    EXPECT_EQ(rig->urls[0], "https://oem.invalid/new");
    rig.reset();
    server.Stop();
}

// The empty friend groups survive a quit and a new start, also when the demo's
// service was started again in between (its data server keeps nothing).
TEST_F(CenterTest, EmptyFriendGroupsStayAfterARestart) {
    auto parsed = localservice::ParseConfig(
        "[account]\nnumber = 10001\nalias = alice\npassword = alice\nfriend = 10002\n"
        "[account]\nnumber = 10002\nalias = bob\npassword = bob\n");
    ASSERT_TRUE(parsed.config) << parsed.error->Text();
    const localdataserver::DataServerConfig cfg =
        localdataserver::FromServiceConfig(*parsed.config);
    Make();
    auto groups = [&] {
        appdb::Statement st(C().Options()->UserData()->Connection(),
                            "select Caption from FriendGroup order by GroupID");
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.getText(0));
        return out;
    };
    const std::vector<std::string> three = {"Friends", "Family", "Colleagues"};
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        localdataserver::DataServer server(cfg);
        const auto port = server.Start("127.0.0.1", 0);
        ASSERT_TRUE(C().Start());
        C().Options()->DataServerPort = port;
        LogIn();
        ASSERT_TRUE(rig->Pump([&] { return C().DataQuestionsPending() == 0; }, 30s));
        EXPECT_EQ(groups(), three);
        // The program ends (and starts again) before its service does.
        rig->Restart();
        server.Stop();
    }
}

// A damaged (here emptied) English.lang: the program's own English texts stand in,
// and the version the server names is compared with the real one.
TEST_F(CenterTest, EmptyEnglishFileShowsEnglishAndAsksNoUpdateQuestion) {
    localdataserver::DemoAccount a;
    a.number = 10001;
    a.passwordKey = KeyOf("alice");
    localdataserver::DataServerConfig cfg;
    cfg.accounts = {a};
    cfg.newestVersion = "1.0.0.0";
    cfg.downloadAddress = "https://download.ombrix.invalid/setup";
    localdataserver::DataServer server(cfg);
    const auto port = server.Start("127.0.0.1", 0);
    const std::string programFolder = ombrix::testsupport::MakeTempFolder("center-program");
    { std::ofstream(programFolder + "/English.lang", std::ios::binary); }
    CenterRig::Options o;
    o.adjust = [&](TCenterController::Settings& s) {
        s.programFolder = programFolder;
        s.oem.checkNewVersion = true;
    };
    Make(o);
    ASSERT_TRUE(C().Start());
    EXPECT_EQ(AppCaption(), "Ombrix");
    EXPECT_EQ(GetLangStr(1008), "Talking");
    C().Options()->DataServerPort = port;
    rig->dialogs.confirmAnswer = true;
    LogIn();
    // The answer to the version question has been handled.
    ASSERT_TRUE(rig->Pump(
        [&] {
            return server.CommandCount(dsproto::kNewestVersion) > 0 &&
                   C().DataQuestionsPending() == 0;
        },
        30s));
    EXPECT_TRUE(rig->dialogs.questions.empty());
    EXPECT_TRUE(rig->urls.empty());
    rig.reset();
    server.Stop();
    std::filesystem::remove_all(programFolder);
}

// A data server with alice, her friend bob, her stored friend requests and
// carol, who may become a friend. Alice is logged in and her friend tables are synced.
class CenterDataTest : public CenterTest {
protected:
    void SetUp() override {
        Serve();
        LogIn();
        ASSERT_TRUE(rig->Pump([&] { return C().DataQuestionsPending() == 0; }, 30s));
    }
    void Serve(std::chrono::milliseconds timeout = 2000ms) {
        localdataserver::DemoAccount a;
        a.number = 10001;
        a.passwordKey = KeyOf("alice");
        a.offline = {{2, 10003, "carol"}, {1, 10004, "not a request"}, {2, 10005, ""}};
        a.groups = {{1, "Friends"}, {2, "Work"}};
        a.friends = {{10002, 2, "bob"}};
        a.balance = 12.5;
        localdataserver::DemoAccount b;
        b.number = 10002;
        b.passwordKey = KeyOf("bob");
        b.balance = 3.25;
        localdataserver::DemoAccount c;
        c.number = 10003;
        c.passwordKey = KeyOf("carol");
        localdataserver::DataServerConfig cfg;
        cfg.accounts = {a, b, c};
        server = std::make_unique<localdataserver::DataServer>(cfg);
        port = server->Start("127.0.0.1", 0);
        CenterRig::Options o;
        o.dataServerTimeout = timeout;
        Make(o);
        ASSERT_TRUE(C().Start());
        C().Options()->DataServerPort = port;
    }
    void TearDown() override {
        rig.reset();
        server->Stop();
    }
    std::vector<std::vector<std::uint8_t>> Requests() {
        std::vector<std::vector<std::uint8_t>> out;
        std::lock_guard lock(rig->host->mutex);
        for (std::size_t i = 0; i < rig->host->events.size(); ++i)
            if (rig->host->events[i] == 58) out.push_back(rig->host->payloads[i]);
        return out;
    }
    // One number from User.dat.
    std::int64_t Count(const std::string& sql) {
        appdb::Statement st(C().Options()->UserData()->Connection(), sql);
        return st.step() ? st.getInt(0) : -1;
    }
    // Steps the loop's clock n times by 100 ms; how often a 100 ms timer fired meanwhile.
    int TimerTicks(int n) {
        int ticks = 0;
        const platform::Handle target = platform::CreateMessageTarget(
            [&](const platform::Message& m) {
                if (m.id == platform::kMsgTimer) ++ticks;
                return platform::LResult{0};
            },
            &rig->loop);
        platform::SetTimer(target, 1, 100ms);
        for (int i = 0; i < n; ++i) {
            rig->clock->Advance(100ms);
            rig->loop.ProcessPending();
        }
        platform::DestroyMessageTarget(target);
        return ticks;
    }
    void Hold() { server->SetFault(0, {localdataserver::Fault::Hold}); }
    void Release() { server->SetFault(0, {}); }
    bool Arrived(std::uint32_t command) {
        return rig->Pump([&] { return server->CommandCount(command) >= 1; });
    }
    int RefreshCount() { return CountOf(rig->host->Calls(), "refresh friends"); }
    // Threads of this process that are a login's data-server worker.
    static int DataWorkers() {
        int n = 0;
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == dataserver::TDataServerCalls::kWorkerThreadName) ++n;
        }
        return n;
    }

    std::unique_ptr<localdataserver::DataServer> server;
    std::uint16_t port = 0;
};

class CenterLoginSyncTest : public CenterDataTest {
protected:
    void SetUp() override { Serve(30s); }
};

TEST_F(CenterLoginSyncTest, FriendTablesAreSyncedAfterTheLoginWhileTheLoopRuns) {
    Hold();
    LogIn();  // the login completes although the data server answers nothing
    ASSERT_TRUE(Arrived(dsproto::kUploadFriendData));
    EXPECT_EQ(TimerTicks(20), 20);
    EXPECT_GE(C().DataQuestionsPending(), 1u);
    EXPECT_EQ(Count("select count(*) from nuvFriendList where UserID=10002"), 0);
    EXPECT_EQ(RefreshCount(), 0);

    Release();
    ASSERT_TRUE(rig->Pump([&] { return C().DataQuestionsPending() == 0; }, 30s));
    // The server's friend and group are in User.dat, and the library reads them again.
    EXPECT_EQ(Count("select GroupID from nuvFriendList where UserID=10002 and OwnerNuv=10001"), 2);
    EXPECT_EQ(Count("select count(*) from FriendGroup where GroupID=2 and Caption='Work'"), 1);
    EXPECT_EQ(Count("select ParamValue from AppParam where ParamName='NeedUpload'"), 0);
    EXPECT_EQ(RefreshCount(), 1);
    EXPECT_EQ(server->CommandCount(dsproto::kTableVersions), 1);
}

TEST_F(CenterDataTest, FriendChangesBalanceSearchAndOfflineRequestsWaitOffTheLoop) {
    auto& ev = rig->host->events_;
    Hold();
    std::int32_t group = 0;
    ev.OnGroupCreated(group, u"Golf");
    // The id is the local one, given at once; a second group asked for before the
    // first is stored gets the next.
    EXPECT_EQ(group, 4);  // after the three default groups
    std::int32_t second = 0;
    ev.OnGroupCreated(second, u"Chess");
    EXPECT_EQ(second, 5);
    ev.OnFriendAdded(10003, 4, 1);
    ev.OnFriendMoved(10002, 1, u"bob");
    ev.OnGroupRenamed(1, u"Pals");
    ev.OnGroupDeleted(5);
    std::vector<double> balances;
    C().Commands().QueryBalance([&](std::int32_t code, double balance, double) {
        EXPECT_EQ(code, 0);
        balances.push_back(balance);
    });
    ev.OnStateChanged(1);  // asks for the stored friend requests
    C().Commands().UpdateAllFriends();
    std::vector<std::int32_t> found;
    const dsproto::Array byNumber{dsproto::Value(0),  dsproto::Value(0),  dsproto::Value(199),
                                  dsproto::Value(""), dsproto::Value(""), dsproto::Value(""),
                                  dsproto::Value(""), dsproto::Value(""), dsproto::Value(10003),
                                  dsproto::Value(""), dsproto::Value("")};
    C().SearchUsers(byNumber, 1, [&](std::int32_t code, const dsproto::Table& rows, std::int32_t) {
        EXPECT_EQ(code, 0);
        for (std::size_t i = 0; i < rows.rows.size(); ++i)
            found.push_back(static_cast<std::int32_t>(rows.cell(i, "UserID").asInt()));
    });
    ASSERT_TRUE(Arrived(dsproto::kAddFriendGroup));

    EXPECT_EQ(TimerTicks(20), 20);
    EXPECT_EQ(C().DataQuestionsPending(), 10u);
    EXPECT_EQ(Count("select count(*) from FriendGroup where GroupID=4"), 0);
    EXPECT_TRUE(balances.empty());
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(RefreshCount(), 1);  // the login's

    Release();
    ASSERT_TRUE(rig->Pump([&] { return C().DataQuestionsPending() == 0; }, 30s));
    EXPECT_EQ(Count("select count(*) from FriendGroup where GroupID=4 and Caption='Golf'"), 1);
    EXPECT_EQ(Count("select count(*) from FriendGroup where GroupID=5"), 0);
    EXPECT_EQ(Count("select count(*) from FriendGroup where GroupID=1 and Caption='Pals'"), 1);
    EXPECT_EQ(Count("select GroupID from nuvFriendList where UserID=10003"), 4);
    // The new friend's name is in the database: the library is told to show it.
    const auto calls = rig->host->Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "friend info 10003"), calls.end());
    EXPECT_EQ(Count("select GroupID from nuvFriendList where UserID=10002"), 1);
    EXPECT_EQ(balances, std::vector<double>{12.5});
    EXPECT_EQ(found, std::vector<std::int32_t>{10003});
    EXPECT_EQ(Requests().size(), 2u);
    EXPECT_EQ(RefreshCount(), 2);
    // The server holds the same.
    const auto acc = server->Account(10001);
    auto groupCaption = [&](std::int32_t id) {
        for (const auto& g : acc.groups)
            if (g.id == id) return g.caption;
        return std::string("(none)");
    };
    EXPECT_EQ(groupCaption(4), "Golf");
    EXPECT_EQ(groupCaption(5), "(none)");
    EXPECT_EQ(groupCaption(1), "Pals");
}

TEST_F(CenterDataTest, AnswersArrivingAfterTheLogoutAreDropped) {
    Hold();
    int balances = 0;
    C().Commands().QueryBalance([&](std::int32_t, double, double) { ++balances; });
    rig->host->events_.OnStateChanged(1);
    C().Commands().UpdateAllFriends();
    ASSERT_TRUE(Arrived(dsproto::kBalance));
    const int refreshes = RefreshCount();

    // The logout is not held by the question under way.
    const std::int32_t reason = 30;
    Event(3, &reason, 4);
    ASSERT_TRUE(rig->WaitState(psOffline));
    ASSERT_TRUE(rig->Pump([&] { return C().History() == nullptr; }));
    EXPECT_EQ(C().DataQuestionsPending(), 0u);
    Release();
    // Whatever the server still sends is never handled.
    rig->Pump([] { return false; }, 300ms);
    EXPECT_EQ(balances, 0);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(RefreshCount(), refreshes);
    EXPECT_EQ(server->CommandCount(dsproto::kOfflineRequests), 0);

    // Logged out, a question is answered with a failure, later.
    std::vector<std::int32_t> codes;
    C().Commands().QueryBalance([&](std::int32_t code, double, double) { codes.push_back(code); });
    EXPECT_TRUE(codes.empty());
    ASSERT_TRUE(rig->Pump([&] { return !codes.empty(); }));
    EXPECT_EQ(codes[0], 5);

    // The next login asks again and gets its answers.
    LogIn();
    C().Commands().QueryBalance([&](std::int32_t, double, double) { ++balances; });
    ASSERT_TRUE(rig->Pump([&] { return balances == 1; }));
}

TEST_F(CenterDataTest, TheNextUserSeesNothingOfTheLoginBefore) {
    // Alice's login: a call in the history, a contact, a question the server holds.
    const DateTime t{2026, 4, 5, 6, 7, 8};
    C().History()->AddCall("10001", "Ann", "13800001111", 0, kCallOutgoing, t, t, t);
    TimContact ann;
    ann.OwnerNuv = 10001;
    ann.DisplayAs = u"Ann";
    ann.MPhone = u"13800001111";
    ASSERT_TRUE(C().Contacts()->AddContact(ann));
    EXPECT_EQ(DataWorkers(), 1);
    Hold();
    int aliceBalances = 0;
    C().Commands().QueryBalance([&](std::int32_t, double, double) { ++aliceBalances; });
    ASSERT_TRUE(Arrived(dsproto::kBalance));

    const std::int32_t asked = 30;
    Event(3, &asked, 4);
    ASSERT_TRUE(rig->WaitState(psOffline));
    ASSERT_TRUE(rig->Pump([&] { return C().Session() == nullptr; }));
    EXPECT_EQ(C().History(), nullptr);
    EXPECT_EQ(C().Contacts(), nullptr);
    // Her worker was joined with the logout, its question given up.
    ASSERT_TRUE(rig->Pump([&] { return DataWorkers() == 0; }, 5s));
    Release();

    LogInUser(C(), client, 10002, u"bob");
    ASSERT_TRUE(rig->WaitState(psReady));
    ASSERT_TRUE(rig->Pump([&] { return C().Session() != nullptr; }));
    EXPECT_EQ(C().Session()->Number(), 10002);
    C().Commands().RefreshHistory();
    EXPECT_TRUE(C().History()->Shown().empty());
    std::vector<std::string> numbers{"stale"};
    C().History()->GetNumbers(numbers);
    EXPECT_TRUE(numbers.empty());
    EXPECT_TRUE(rig->view.called.empty());
    ASSERT_TRUE(C().Contacts()->ReloadContacts());
    for (const auto& c : C().Contacts()->Contacts()) EXPECT_NE(c->DisplayAs, u"Ann");
    EXPECT_EQ(DataWorkers(), 1);

    // Bob's questions are answered for bob; alice's answer never arrives.
    std::vector<double> balances;
    C().Commands().QueryBalance([&](std::int32_t code, double balance, double) {
        EXPECT_EQ(code, 0);
        balances.push_back(balance);
    });
    ASSERT_TRUE(rig->Pump([&] { return !balances.empty(); }));
    rig->Pump([&] { return C().DataQuestionsPending() == 0; });
    EXPECT_EQ(balances, std::vector<double>{3.25});
    EXPECT_EQ(aliceBalances, 0);

    // Back as alice: her own history and contact are there again.
    Event(3, &asked, 4);
    ASSERT_TRUE(rig->Pump([&] { return C().Session() == nullptr; }));
    LogIn();
    C().Commands().RefreshHistory();
    ASSERT_EQ(C().History()->Shown().size(), 1u);
    EXPECT_EQ(C().History()->Shown()[0].number, "13800001111");
    ASSERT_TRUE(C().Contacts()->ReloadContacts());
    bool found = false;
    for (const auto& c : C().Contacts()->Contacts()) found = found || c->DisplayAs == u"Ann";
    EXPECT_TRUE(found);
}

TEST_F(CenterDataTest, TheDataServersRefusalsAreShownThroughTheDialogs) {
    server->SetFault(dsproto::kBalance, {localdataserver::Fault::Refuse, 2});
    std::vector<std::int32_t> codes;
    C().Commands().QueryBalance([&](std::int32_t code, double, double) { codes.push_back(code); });
    ASSERT_TRUE(rig->Pump([&] { return !codes.empty(); }));
    EXPECT_EQ(codes, std::vector<std::int32_t>{2});
    server->SetFault(dsproto::kBalance, {localdataserver::Fault::Refuse, 103});
    C().Commands().QueryBalance([&](std::int32_t code, double, double) { codes.push_back(code); });
    ASSERT_TRUE(rig->Pump([&] { return codes.size() == 2; }));

    const dataserver::TdmDataClient& client = *C().DataClient();
    ASSERT_EQ(rig->dialogs.titled.size(), 2u);
    EXPECT_EQ(rig->dialogs.titled[0], "Error: " + client.ErrorText(2));
    EXPECT_EQ(rig->dialogs.titledKinds[0], kMbIconError);
    EXPECT_EQ(rig->dialogs.titled[1], AppCaption() + ": " + client.ErrorText(103));
    EXPECT_EQ(rig->dialogs.titledKinds[1], kMbIconInformation);
}

TEST_F(CenterDataTest, OfflineFriendRequestsAreReplayedOncePerLogin) {
    rig->host->events_.OnStateChanged(1);
    ASSERT_TRUE(rig->Pump([&] { return Requests().size() == 2; }));
    EXPECT_EQ(rig->view.userState, 1);
    const auto req = Requests();
    for (const auto& r : req) ASSERT_EQ(r.size(), 132u);
    auto number = [](const std::vector<std::uint8_t>& r) {
        std::int32_t n;
        std::memcpy(&n, r.data(), 4);
        return n;
    };
    auto alias = [](const std::vector<std::uint8_t>& r) {
        std::u16string a(64, u'\0');
        std::memcpy(a.data(), r.data() + 4, 128);
        return a.substr(0, a.find(u'\0'));
    };
    EXPECT_EQ(number(req[0]), 10003);
    EXPECT_EQ(alias(req[0]), u"carol");
    EXPECT_EQ(number(req[1]), 10005);
    EXPECT_EQ(alias(req[1]), u"10005");  // no alias: the number
    // Online again in the same login: nothing is asked again.
    rig->host->events_.OnStateChanged(1);
    rig->Pump([&] { return C().DataQuestionsPending() == 0; });
    EXPECT_EQ(server->CommandCount(dsproto::kOfflineRequests), 1);
    EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(CenterDataTest, AStalledQuestionGivesUpByItsTimeOut) {
    server->SetFault(0, {localdataserver::Fault::Stall, 0});
    rig->host->events_.OnStateChanged(1);  // asks for the stored requests
    ASSERT_TRUE(Arrived(dsproto::kOfflineRequests));
    EXPECT_EQ(TimerTicks(20), 20);
    EXPECT_EQ(C().DataQuestionsPending(), 1u);
    server->SetFault(0, {});
    // The stalled question gives up by its time-out; nothing is replayed.
    ASSERT_TRUE(rig->Pump([&] { return C().DataQuestionsPending() == 0; }, 30s));
    EXPECT_TRUE(Requests().empty());
}

TEST_F(CenterTest, LineEventsForwardedWhileTheHostIsFreed) {
    Make();
    ASSERT_TRUE(C().Start());
    LogIn();
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread spammer([&] {
        TFriendStatusRec rec{};
        rec.Number = 10002;
        rec.State = 1;
        while (!stop) {
            Event(48, &rec, sizeof rec);
            ++sent;
        }
    });
    ASSERT_TRUE(rig->Pump([&] { return rig->host->Events().size() > 20; }));
    // The events keep coming while the host goes; the call client stops
    // calling only once the host is gone.
    rig->host->onFreed = [&] {
        stop = true;
        spammer.join();
    };
    rig->Finish();
    EXPECT_TRUE(rig->host->freed);
    EXPECT_FALSE(rig->host->touchedAfterFree);
    EXPECT_GT(sent.load(), 20);
}

TEST(CenterLineEventGate, NoForwardOverlapsTheHostsEnd) {
    auto record = std::make_shared<HostRecord>();
    record->putDelay = 100us;
    auto host = std::make_unique<RecordingHost>(record);
    TLineEventGate gate;
    gate.Open(host.get());
    std::atomic<bool> stop{false};
    std::atomic<int> tries{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            const std::uint8_t byte = 1;
            while (!stop) {
                gate.Forward(48, &byte, 1, 0);
                ++tries;
            }
        });
    EXPECT_TRUE(testsupport::WaitFor([&] { return record->Events().size() >= 30; }));
    gate.Close();
    EXPECT_EQ(record->forwardingNow.load(), 0);
    host.reset();
    const auto seen = record->Events().size();
    // The forwarders keep trying on the closed gate; none of it may arrive.
    const int closedAt = tries.load();
    EXPECT_TRUE(testsupport::WaitFor([&] { return tries.load() >= closedAt + 300; }));
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(record->Events().size(), seen);
    EXPECT_FALSE(record->touchedAfterFree);
}

TEST(CenterTextFormat, ConversionsTakeArgumentsInOrderAndNeverReadMore) {
    EXPECT_EQ(FormatText("Calling %s (%s)", {"bob", "10002"}), "Calling bob (10002)");
    EXPECT_EQ(FormatText("%d missed, 100%%", {"3"}), "3 missed, 100%");
    EXPECT_EQ(FormatText("%8.2f left", {"1.50"}), "1.50 left");
    EXPECT_EQ(FormatText("%s %s %n %s", {"a"}), "a   ");
    EXPECT_EQ(FormatText("tail %", {}), "tail %");
}

}  // namespace
}  // namespace ombrix::centertest
