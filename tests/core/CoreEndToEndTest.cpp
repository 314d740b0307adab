/*
 * Runs the controller in a CenterRig against one LocalService that each suite starts on loopback,
 * with environment variables pointing the call client's locator and app folder at it. A
 * LinkKeeper, installed as handler 250, remembers the registered client link so a test can push
 * hand-built packets to it on the service loop. Each test builds and starts a fresh rig and traces
 * its phone events. Teardown prints the rig log after a failure and waits for account 10001 to
 * unregister, so the next test starts with the account no longer registered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "CenterRig.h"
#include "appdb/UserData.h"
#include "center/TextFormat.h"
#include "foundation/PackageCtrls.h"
#include "lang/LangStrings.h"
#include "localservice/config.h"
#include "localservice/local_service.h"
#include "localservice/signalling_server.h"
#include "testsupport/TempDir.h"

namespace ombrix::e2e {

using centertest::CenterRig;
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Remembers the last registered link, so a test can push its own packets to it.
class LinkKeeper : public localservice::PacketHandler {
public:
    // Packets are ignored; only registration and closing matter.
    void OnPacket(localservice::SignallingServer&, localservice::ClientLink&, const std::uint8_t*,
                  std::size_t) override {}
    void OnRegistered(localservice::SignallingServer&, localservice::ClientLink& l) override {
        // A later registration replaces the earlier link.
        link = &l;
    }
    void OnLinkClosed(localservice::SignallingServer&, localservice::ClientLink& l) override {
        // Cleared only when the closing link is the remembered one, so closing an older link
        // leaves a newer one in place.
        if (link == &l) link = nullptr;
    }
    // Read inside RunOnLoop, which keeps every access on the service thread.
    localservice::ClientLink* link = nullptr;  // service thread only
};

// A voicemail notice signed with the zero key; attribute 70 cut to shortLen bytes when set.
localservice::Bytes Notice(int32_t number, int32_t newCount, size_t shortLen = 0) {
    static const uint8_t zero[16] = {};
    std::vector<uint8_t> buf(4096 + 16);
    jx::PacketWriter w(buf.data(), zero);
    w.Begin(93, 0).AddInt32(3, static_cast<uint32_t>(number)).AddInt32(9, 0);
    // With shortLen 3, the attribute carries only the leading zero bytes and never the count byte.
    if (shortLen) {
        const uint8_t value[4] = {0, 0, 0, static_cast<uint8_t>(newCount)};
        w.Add(70, value, shortLen);
    } else {
        w.AddInt32(70, static_cast<uint32_t>(newCount));
    }
    w.AddInt32(71, 0);
    // Shrinks the buffer to the length Finish reports, so only the packet itself is sent.
    buf.resize(w.Finish());
    return buf;
}

// One service for the whole binary: the call client reads its locator once.
class CoreEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto parsed = localservice::ParseConfig(
            "[account]\nnumber = 10001\npassword = alice\nalias = alice\nbind = 8612345\n"
            "voicemail = 2,1\n"
            "[account]\nnumber = 10002\npassword = bob\nalias = bob\n");
        // A raw pointer kept for the whole suite; TearDownTestSuite stops it before deleting it.
        service = new localservice::LocalService(*parsed.config);
        keeper = std::make_shared<LinkKeeper>();
        service->SetHandler(250, keeper);
        service->Start("127.0.0.1");
        appDir = ombrix::testsupport::MakeTempFolder("core-e2e");
        const std::string locator = "127.0.0.1:" + std::to_string(service->LocatorPort());
        // Set before any rig is built, with overwrite on, because the call client reads its
        // locator only once.
        setenv("MORVANDEL_LOCATOR1", locator.c_str(), 1);
        setenv("MORVANDEL_APPDIR", appDir.c_str(), 1);
    }
    static void TearDownTestSuite() {
        service->Stop();
        delete service;
        fs::remove_all(appDir);
    }
    void SetUp() override {
        rig = std::make_unique<CenterRig>(CenterRig::Options{});
        ASSERT_TRUE(C().Start());
        rig->TracePhoneEvents();
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "%s\n", rig->LogText().c_str());
        rig.reset();
        // Waits up to five seconds for 10001 to go unregistered; the result is not checked.
        service->WaitRegistered(10001, false, 5s);
    }
    TCenterController& C() { return *rig->controller; }
    void LogInAlice() {
        C().Commands().Login(10001, "", true, "alice");
        ASSERT_TRUE(rig->WaitState(psReady, 20s));
        ASSERT_TRUE(service->WaitRegistered(10001));
    }
    // How many voicemail notices showed count.
    int VoicemailNotices(int count) {
        // Only exact matches of the formatted text count, so a notice for 2 is not counted when
        // asking for 5.
        const std::string text = FormatText(GetLangStr(2130), {std::to_string(count)});
        return static_cast<int>(std::count(rig->view.infos.begin(), rig->view.infos.end(), text));
    }
    bool LogHas(const std::string& part) {
        return rig->Pump([&] { return rig->LogText().find(part) != std::string::npos; });
    }

    static inline localservice::LocalService* service = nullptr;
    static inline std::shared_ptr<LinkKeeper> keeper;
    static inline std::string appDir;
    std::unique_ptr<CenterRig> rig;
};

TEST_F(CoreEndToEnd, LoginReachesReadyAndOpensTheUsersDatabase) {
    LogInAlice();
    const auto& a = C().Options()->Account;
    EXPECT_TRUE(a.LoggedIn);
    EXPECT_EQ(a.Number, 10001);
    EXPECT_EQ(a.Alias, u"alice");
    ASSERT_EQ(a.BindNumbers.Count(), 1);
    EXPECT_EQ(a.BindNumbers.Items(0).Number, "8612345");
    EXPECT_EQ(a.GetPrimaryNumber(), "8612345");
    EXPECT_EQ(rig->view.primaryNumber, "8612345");
    EXPECT_EQ(rig->view.login.page, LoginPage::LoggedIn);
    EXPECT_TRUE(rig->view.menus.logout);
    auto* data = C().Options()->UserData();
    EXPECT_TRUE(data->Connection().isOpen());
    EXPECT_TRUE(fs::exists(data->DatabaseFile(10001)));
    EXPECT_EQ(rig->announced, 1);
    // The check after login is answered with the account's count: a voicemail notice.
    ASSERT_TRUE(rig->Pump([&] { return VoicemailNotices(2) == 1; }));
    EXPECT_EQ(C().Notices().Kind(), kNoticeVoicemail);

    // A logout the user asks for closes the database and saves the account.
    C().Commands().Logout();
    ASSERT_TRUE(rig->WaitState(psOffline));
    ASSERT_TRUE(rig->Pump([&] { return rig->Traced("logout 10"); }));
    EXPECT_FALSE(data->Connection().isOpen());
    EXPECT_FALSE(C().Phone()->ReloginPending());
    EXPECT_EQ(C().Voicemail(), nullptr);
    EXPECT_EQ(rig->view.login.page, LoginPage::Welcome);
    // The password key never reaches the log.
    const std::string key = a.Passwd;
    rig->Finish();
    EXPECT_EQ(rig->LogText().find(key), std::string::npos);
}

TEST_F(CoreEndToEnd, RememberedKeyLogsInAtTheNextStart) {
    LogInAlice();
    rig->Restart();
    // Clearing the recorded view operations means the check for page 0 sees only the second run.
    rig->view.ops.clear();
    ASSERT_TRUE(C().Start());
    rig->TracePhoneEvents();
    ASSERT_TRUE(rig->WaitState(psReady, 20s));
    EXPECT_TRUE(service->WaitRegistered(10001));
    EXPECT_FALSE(rig->view.Did("page 0"));  // no login page
    EXPECT_EQ(rig->announced, 2);           // once per run
}

TEST_F(CoreEndToEnd, VoicemailNoticesBecomeNotices) {
    LogInAlice();
    ASSERT_TRUE(rig->Pump([&] { return VoicemailNotices(2) == 1; }));
    // The arguments are number, new count and old count, as the log line checked below shows for 0
    // and 8.
    ASSERT_TRUE(service->SendVoicemailNotice(10001, 5, 3));
    ASSERT_TRUE(rig->Pump([&] { return VoicemailNotices(5) == 1; }));
    // No new messages: no notice.
    ASSERT_TRUE(service->SendVoicemailNotice(10001, 0, 8));
    // A notice for 0 shows nothing, so this later notice for 1 gives the pump something visible to
    // wait for before the log is checked.
    ASSERT_TRUE(service->SendVoicemailNotice(10001, 1, 8));
    ASSERT_TRUE(rig->Pump([&] { return VoicemailNotices(1) == 1; }));
    EXPECT_TRUE(LogHas("OnVoicemailNotify, NUV=10001, NewCount=0, OldCount=8"));
    // A click on the notice dials the voicemail.
    C().CallPanel().InfoClick();
    EXPECT_EQ(C().CurrentParty().name, GetLangStr(2128));
}

TEST_F(CoreEndToEnd, MalformedNoticeIsDroppedWithALogLine) {
    LogInAlice();
    ASSERT_TRUE(rig->Pump([&] { return VoicemailNotices(2) == 1; }));
    service->RunOnLoop([&] {
        ASSERT_NE(keeper->link, nullptr);
        // The cut notice goes first and the valid one second. Waiting for the 6 notice and then
        // finding no 4 notice shows the cut one was dropped rather than shown.
        keeper->link->Send(Notice(10001, 4, 3));
        keeper->link->Send(Notice(10001, 6));
    });
    ASSERT_TRUE(rig->Pump([&] { return VoicemailNotices(6) == 1; }));
    EXPECT_EQ(VoicemailNotices(4), 0);
    EXPECT_TRUE(LogHas("Attribute 70 has length 5"));
}

TEST_F(CoreEndToEnd, DialledVoicemailPasswordStaysOutOfTheLog) {
    LogInAlice();
    auto& a = C().Options()->Account;
    a.VMAutoLogin = true;
    a.VMPasswd = "7391";
    const std::string access = GetLangStr(2120);
    C().CallPanel().CallVoicemail();
    EXPECT_EQ(C().State(), psCallingOut);
    EXPECT_TRUE(LogHas("JX_MakeCall"));
    // No number shown as called may contain the voicemail password.
    for (const auto& n : rig->view.called) EXPECT_EQ(n.find("7391"), std::string::npos) << n;
    rig->Finish();
    // The log must not hold the access string followed by the password.
    EXPECT_EQ(rig->LogText().find(access + "7391"), std::string::npos);
}

TEST_F(CoreEndToEnd, DroppedLinkLogsOutWithReason12AndLogsInAgain) {
    LogInAlice();
    service->DropAllLinks();
    ASSERT_TRUE(rig->WaitState(psOffline));
    ASSERT_TRUE(rig->Pump([&] { return rig->Traced("logout 12"); }));
    EXPECT_TRUE(C().Phone()->ReloginPending());
    EXPECT_FALSE(C().Options()->Account.LoggedIn);
    EXPECT_TRUE(rig->dialogs.messages.empty());  // a lost link shows no message
    // The logged-out event reached the messaging host; the login event only
    // as the controller's own record.
    std::vector<int32_t> fwd;
    // Pumps until event 3 reaches the messaging host.
    EXPECT_TRUE(rig->Pump([&] {
        fwd = rig->host->Events();
        return std::find(fwd.begin(), fwd.end(), 3) != fwd.end();
    }));
    // Only one event 1 has been forwarded by then.
    EXPECT_EQ(std::count(fwd.begin(), fwd.end(), 1), 1);

    // The re-login interval passes on the main loop's clock.
    rig->clock->Advance(31s);
    // Wakes the loop so it checks its timers against the advanced clock.
    rig->loop.Wake();
    ASSERT_TRUE(rig->WaitState(psReady, 20s));
    EXPECT_TRUE(C().Phone()->AutoLogin);
    EXPECT_TRUE(service->WaitRegistered(10001));
    EXPECT_TRUE(C().Options()->UserData()->Connection().isOpen());
}

TEST_F(CoreEndToEnd, WrongPasswordFailsWithoutRelogin) {
    C().Commands().Login(10001, "", true, "not-alice");
    // The failed login is waited for on the trace, allowing up to 20 seconds.
    ASSERT_TRUE(rig->Pump([&] { return rig->Traced("fail 2"); }, 20s));
    EXPECT_EQ(C().State(), psOffline);
    EXPECT_FALSE(C().Phone()->ReloginPending());
    EXPECT_FALSE(C().Options()->UserData()->Connection().isOpen());
    ASSERT_EQ(rig->dialogs.messages.size(), 1u);
    EXPECT_EQ(rig->dialogs.messages[0], GetLangStr(1023));
    EXPECT_EQ(rig->view.login.page, LoginPage::Welcome);
}

}  // namespace
}  // namespace ombrix::e2e
