// The control interface on a private message bus: a helper process discovers
// the program and sends commands; undiscovered or closed senders are refused.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <filesystem>

#include "ControlInterface.h"
#include "platform/main_loop.h"
#include "platform/message_bus.h"
#include "platform/process.h"
#include "testsupport/TempDir.h"

namespace {

using ombrix::ui::TNuvAPITrasnport;

class ControlInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string tmpl = ombrix::testsupport::MakeTempFolder("ombrix-bus");
        folder_ = tmpl;
        bus_ = std::make_unique<platform::MessageBus>(folder_);
        ASSERT_TRUE(bus_->Listen());
    }
    void TearDown() override {
        api_.reset();
        bus_.reset();
        std::filesystem::remove_all(folder_);
    }
    // Runs the helper: it discovers, waits for the attach and sends its command.
    int Helper(const std::string& command, bool discover) {
        return HelperIn(command, discover ? "1" : "0");
    }
    int HelperIn(const std::string& command, const std::string& mode) {
        std::vector<std::string> argv = {OMBRIX_API_CLIENT, folder_, command, mode};
        if (mode != "1" && api_) argv.push_back(std::to_string(api_->Window()));
        std::string error;
        auto started = platform::Spawn(argv, {}, &error);
        if (!started) {
            ADD_FAILURE() << error;
            return -1;
        }
        platform::ChildProcess& child = *started;
        // The main loop answers the helper's messages while it runs.
        QElapsedTimer t;
        t.start();
        while (child.Running() && t.elapsed() < 20000) {
            platform::MainLoop().ProcessPending();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        const int status = child.Wait();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string folder_;
    std::unique_ptr<platform::MessageBus> bus_;
    std::unique_ptr<TNuvAPITrasnport> api_;
    std::vector<std::string> executed_;
};

TEST_F(ControlInterfaceTest, DiscoveredClientDialsUndiscoveredOneChangesNothing) {
    api_ = std::make_unique<TNuvAPITrasnport>(
        *bus_, [this](const std::string& t) { executed_.push_back(t); });
    // Exit code: the copy-data result.
    EXPECT_EQ(Helper("CALL 5551234", true), 1);
    ASSERT_EQ(executed_.size(), 1u);
    EXPECT_EQ(executed_[0], "CALL 5551234");
    EXPECT_EQ(Helper("CALL 999", false), 0);
    EXPECT_EQ(executed_.size(), 1u);
}

TEST_F(ControlInterfaceTest, ClosedClientsAreForgotten) {
    api_ = std::make_unique<TNuvAPITrasnport>(
        *bus_, [this](const std::string& t) { executed_.push_back(t); });
    EXPECT_EQ(Helper("STANDUP ", true), 1);
    // The helper has ended: its handle is not listed any more.
    api_->ForgetClosedClients();
    EXPECT_EQ(api_->ClientCount(), 0u);
}

TEST_F(ControlInterfaceTest, AClientCannotSpeakForAnotherProcess) {
    api_ = std::make_unique<TNuvAPITrasnport>(
        *bus_, [this](const std::string& t) { executed_.push_back(t); });
    // The helper discovers and sends with a window handle of this (living) process.
    EXPECT_EQ(HelperIn("CALL 666", "forge"), 0);
    EXPECT_TRUE(executed_.empty());
    EXPECT_EQ(api_->ClientCount(), 0u);
}

TEST(CopyDataText, StopsAtNulAndAtTheBlockEnd) {
    EXPECT_EQ(ombrix::ui::CopyDataText({'C', 'A', 'L', 'L', ' ', '1', 0, 'x'}), "CALL 1");
    EXPECT_EQ(ombrix::ui::CopyDataText({'A', 'B'}), "AB");
    EXPECT_EQ(ombrix::ui::CopyDataText({}), "");
}

}  // namespace
