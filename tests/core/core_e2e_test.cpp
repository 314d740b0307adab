#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "CoreHarness.h"
#include "appdb/UserData.h"
#include "localservice/config.h"
#include "localservice/local_service.h"

namespace ombrix::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One service for the whole binary: the call client reads its locator once.
class CoreEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto parsed = localservice::ParseConfig(
            "[account]\nnumber = 10001\npassword = alice\nalias = alice\nbind = 8612345\n"
            "voicemail = 2,1\n"
            "[account]\nnumber = 10002\npassword = bob\nalias = bob\n");
        service = new localservice::LocalService(*parsed.config);
        service->Start("127.0.0.1");
        char tmpl[] = "/tmp/core-e2eXXXXXX";
        appDir = mkdtemp(tmpl);
        const std::string locator = "127.0.0.1:" + std::to_string(service->LocatorPort());
        setenv("MORVANDEL_LOCATOR1", locator.c_str(), 1);
        setenv("MORVANDEL_APPDIR", appDir.c_str(), 1);
    }
    static void TearDownTestSuite() {
        service->Stop();
        delete service;
        fs::remove_all(appDir);
    }
    void SetUp() override {
        char tmpl[] = "/tmp/core-userXXXXXX";
        dir = mkdtemp(tmpl);
        core = std::make_unique<CoreHarness>(dir);
    }
    void TearDown() override {
        core.reset();
        service->WaitRegistered(10001, false, 5s);
        fs::remove_all(dir);
    }
    void LogInAlice() {
        core->Login(10001, "alice");
        ASSERT_TRUE(core->WaitState(psReady));
        ASSERT_TRUE(service->WaitRegistered(10001));
    }

    static inline localservice::LocalService* service = nullptr;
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
    EXPECT_EQ(core->voicemailCounts[0], 2u);
    // The password key never reaches the log.
    for (const auto& l : core->Logs()) EXPECT_EQ(l.find(a.Passwd), std::string::npos) << l;

    // A logout the user asks for closes the database and saves the account.
    bool allow = true;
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

TEST_F(CoreEndToEnd, DroppedLinkLogsOutWithReason12AndLogsInAgain) {
    LogInAlice();
    service->DropAllLinks();
    ASSERT_TRUE(core->WaitState(psOffline));
    ASSERT_FALSE(core->trace.empty());
    EXPECT_EQ(core->trace.back(), "logout 12");
    EXPECT_TRUE(core->phone->ReloginPending());
    EXPECT_FALSE(core->options->Account.LoggedIn);
    // The logged-out event reached the messaging library; the login event never does.
    const auto fwd = core->Forwarded();
    EXPECT_NE(std::find(fwd.begin(), fwd.end(), 3), fwd.end());
    EXPECT_EQ(std::find(fwd.begin(), fwd.end(), 1), fwd.end());

    // The re-login interval passes on the main loop's clock.
    core->clock->Advance(31s);
    core->loop.Wake();
    ASSERT_TRUE(core->WaitState(psReady));
    EXPECT_TRUE(core->phone->AutoLogin);
    EXPECT_TRUE(service->WaitRegistered(10001));
    EXPECT_TRUE(core->options->UserData()->Connection().isOpen());
}

TEST_F(CoreEndToEnd, WrongPasswordFailsWithoutRelogin) {
    core->Login(10001, "not-alice");
    ASSERT_TRUE(core->WaitState(psOffline) && core->Pump([&] { return !core->trace.empty(); }));
    EXPECT_EQ(core->trace.back(), "fail 2");
    EXPECT_FALSE(core->phone->ReloginPending());
    EXPECT_FALSE(core->options->UserData()->Connection().isOpen());
}

}  // namespace
}  // namespace ombrix::e2e
