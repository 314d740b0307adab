/*
 * End-to-end tests of the core against one in-process local service shared by the whole suite:
 * login and database opening, voicemail notices, a malformed notice, a dropped link with automatic
 * re-login, and a wrong password. LinkKeeper, registered for handler 250, remembers the core's
 * link on the service thread, so a test can push hand-built packets such as those from Notice.
 * Each test gets a fresh harness and waits after teardown until the service sees 10001
 * unregistered, so the next login starts clean.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "CoreHarness.h"
#include "appdb/UserData.h"
#include "foundation/PackageCtrls.h"
#include "localservice/config.h"
#include "localservice/local_service.h"
#include "localservice/signalling_server.h"
#include "testsupport/TempDir.h"

namespace ombrix::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Remembers the last registered link, so a test can push its own packets to it.
class LinkKeeper : public localservice::PacketHandler {
public:
    // Packets are ignored; the keeper only tracks which link is registered.
    void OnPacket(localservice::SignallingServer&, localservice::ClientLink&, const std::uint8_t*,
                  std::size_t) override {}
    void OnRegistered(localservice::SignallingServer&, localservice::ClientLink& l) override {
        link = &l;
    }
    void OnLinkClosed(localservice::SignallingServer&, localservice::ClientLink& l) override {
        // Only the remembered link clears the pointer, so closing some other link leaves it in
        // place.
        if (link == &l) link = nullptr;
    }
    localservice::ClientLink* link = nullptr;  // service thread only
};

// A voicemail notice signed with the zero key; attribute 70 cut to shortLen bytes when set.
localservice::Bytes Notice(int32_t number, int32_t newCount, size_t shortLen = 0) {
    static const uint8_t zero[16] = {};
    std::vector<uint8_t> buf(4096 + 16);
    jx::PacketWriter w(buf.data(), zero);
    // Packet type 93, then the number in attribute 3 and 0 in attribute 9.
    w.Begin(93, 0).AddInt32(3, static_cast<uint32_t>(number)).AddInt32(9, 0);
    if (shortLen) {
        const uint8_t value[4] = {0, 0, 0, static_cast<uint8_t>(newCount)};
        // With shortLen 3, only the first three bytes of the four-byte value go out, giving the
        // attribute a length the core rejects.
        w.Add(70, value, shortLen);
    } else {
        w.AddInt32(70, static_cast<uint32_t>(newCount));
    }
    w.AddInt32(71, 0);
    // The buffer is trimmed to the length Finish reports.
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
        service = new localservice::LocalService(*parsed.config);
        keeper = std::make_shared<LinkKeeper>();
        service->SetHandler(250, keeper);
        service->Start("127.0.0.1");
        appDir = ombrix::testsupport::MakeTempFolder("core-e2e");
        const std::string locator = "127.0.0.1:" + std::to_string(service->LocatorPort());
        // The locator and app folder are set before any harness exists, because the call client
        // reads them only once.
        setenv("MORVANDEL_LOCATOR1", locator.c_str(), 1);
        setenv("MORVANDEL_APPDIR", appDir.c_str(), 1);
    }
    static void TearDownTestSuite() {
        service->Stop();
        delete service;
        fs::remove_all(appDir);
    }
    void SetUp() override {
        dir = ombrix::testsupport::MakeTempFolder("core-user");
        core = std::make_unique<CoreHarness>(dir);
    }
    void TearDown() override {
        core.reset();
        // Waiting until 10001 is unregistered keeps the next test's login from meeting the old
        // registration.
        service->WaitRegistered(10001, false, 5s);
        fs::remove_all(dir);
    }
    void LogInAlice() {
        core->Login(10001, "alice");
        ASSERT_TRUE(core->WaitState(psReady));
        // Both sides must agree: the core reaches ready and the service has alice registered.
        ASSERT_TRUE(service->WaitRegistered(10001));
    }

    static inline localservice::LocalService* service = nullptr;
    static inline std::shared_ptr<LinkKeeper> keeper;
    static inline std::string appDir;
    std::string dir;
    std::unique_ptr<CoreHarness> core;
};

TEST_F(CoreEndToEnd, LoginReachesReadyAndOpensTheUsersDatabase) {
    LogInAlice();
    const auto& a = core->options->Account;
    EXPECT_TRUE(a.LoggedIn);
    EXPECT_EQ(a.Number, 10001);
    EXPECT_EQ(a.Alias, u"alice");
    ASSERT_EQ(a.BindNumbers.Count(), 1);
    EXPECT_EQ(a.BindNumbers.Items(0).Number, "8612345");
    EXPECT_EQ(a.GetPrimaryNumber(), "8612345");
    auto* data = core->options->UserData();
    EXPECT_TRUE(data->Connection().isOpen());
    EXPECT_TRUE(fs::exists(data->DatabaseFile(10001)));
    // The check after login is answered with the account's count.
    ASSERT_TRUE(core->Pump([&] { return !core->voicemailCounts.empty(); }));
    // The check after login yields 2, matching the account's voicemail setting.
    EXPECT_EQ(core->voicemailCounts[0], 2u);
    // The password key never reaches the log.
    for (const auto& l : core->Logs()) EXPECT_EQ(l.find(a.Passwd), std::string::npos) << l;

    // A logout the user asks for closes the database and saves the account.
    bool allow = true;
    // A logout the user asks for ends with reason 10 and schedules no re-login.
    core->phone->Cmd_Logout(allow, false);
    ASSERT_TRUE(core->WaitState(psOffline));
    EXPECT_EQ(core->trace.back(), "logout 10");
    EXPECT_FALSE(data->Connection().isOpen());
    EXPECT_FALSE(core->phone->ReloginPending());
    EXPECT_EQ(core->voicemail, nullptr);
}

TEST_F(CoreEndToEnd, VoicemailNoticesPostTheNewCount) {
    LogInAlice();
    ASSERT_TRUE(core->Pump([&] { return core->voicemailCounts.size() == 1; }));
    ASSERT_TRUE(service->SendVoicemailNotice(10001, 5, 3));
    ASSERT_TRUE(core->Pump([&] { return core->voicemailCounts.size() == 2; }));
    EXPECT_EQ(core->voicemailCounts[1], 5u);
    // No new messages: the main window is not told.
    ASSERT_TRUE(service->SendVoicemailNotice(10001, 0, 8));
    ASSERT_TRUE(service->SendVoicemailNotice(10001, 1, 8));
    ASSERT_TRUE(core->Pump([&] { return core->voicemailCounts.size() == 3; }));
    EXPECT_EQ(core->voicemailCounts[2], 1u);
}

TEST_F(CoreEndToEnd, MalformedNoticeIsDroppedWithALogLine) {
    LogInAlice();
    ASSERT_TRUE(core->Pump([&] { return core->voicemailCounts.size() == 1; }));
    service->RunOnLoop([&] {
        ASSERT_NE(keeper->link, nullptr);
        // Both packets are sent from the service loop in order; the short one is dropped, so the
        // next count seen is 6.
        keeper->link->Send(Notice(10001, 4, 3));
        keeper->link->Send(Notice(10001, 6));
    });
    ASSERT_TRUE(core->Pump([&] { return core->voicemailCounts.size() == 2; }));
    EXPECT_EQ(core->voicemailCounts[1], 6u);
    EXPECT_TRUE(core->Logged("Attribute 70 has length 5"));
}

TEST_F(CoreEndToEnd, DroppedLinkLogsOutWithReason12AndLogsInAgain) {
    LogInAlice();
    // A lost link gives reason 12 and leaves a re-login pending.
    service->DropAllLinks();
    ASSERT_TRUE(core->WaitState(psOffline));
    ASSERT_FALSE(core->trace.empty());
    EXPECT_EQ(core->trace.back(), "logout 12");
    EXPECT_TRUE(core->phone->ReloginPending());
    EXPECT_FALSE(core->options->Account.LoggedIn);
    // The logged-out event reached the messaging library; the login event never does.
    // The call client's thread hands it on after it posts to the main loop.
    std::vector<int32_t> fwd;
    EXPECT_TRUE(core->Pump([&] {
        fwd = core->Forwarded();
        return std::find(fwd.begin(), fwd.end(), 3) != fwd.end();
    }));
    // Event 1 must never appear among the forwarded ids.
    EXPECT_EQ(std::find(fwd.begin(), fwd.end(), 1), fwd.end());

    // The re-login interval passes on the main loop's clock.
    core->clock->Advance(31s);
    // Advancing the fake clock alone does not run the loop, so Wake makes it check its timers
    // again.
    core->loop.Wake();
    ASSERT_TRUE(core->WaitState(psReady));
    EXPECT_TRUE(core->phone->AutoLogin);
    EXPECT_TRUE(service->WaitRegistered(10001));
    EXPECT_TRUE(core->options->UserData()->Connection().isOpen());
}

TEST_F(CoreEndToEnd, WrongPasswordFailsWithoutRelogin) {
    core->Login(10001, "not-alice");
    // The trace wait makes sure the failure callback has run before its reason, 2, is read.
    ASSERT_TRUE(core->WaitState(psOffline) && core->Pump([&] { return !core->trace.empty(); }));
    EXPECT_EQ(core->trace.back(), "fail 2");
    EXPECT_FALSE(core->phone->ReloginPending());
    EXPECT_FALSE(core->options->UserData()->Connection().isOpen());
}

}  // namespace
}  // namespace ombrix::e2e
