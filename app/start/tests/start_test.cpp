// Starts the real program from a private program folder with private XDG
// folders, and listens on the message bus the way a control client would.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/main_loop.h"
#include "platform/message_bus.h"
#include "platform/process.h"
#include "start/NuvHelper.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"
#include "textfiles/TextFiles.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns an empty string when the file is missing or unreadable, because ReadFileBytes clears the
// buffer on failure; tests print the result only for diagnosis.
std::string ReadAll(const std::string& path) {
    std::string bytes;
    ReadFileBytes(path, bytes);
    return bytes;
}

// Overlapping matches count too, because each search resumes one byte past the last hit:
// Count("aaa", "aa") is 2.
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Up to 60 s: program starts on a loaded machine.
template <typename Pred>
bool WaitUntil(Pred pred) {
    return testsupport::WaitFor(pred, 60s);
}

class ProgramStart : public ::testing::Test {
protected:
    // Each test gets its own copy of the program and its libraries, so the program folder it
    // resolves, where it looks for Ombrix.epr, is bin_ under a fresh temp folder.
    void SetUp() override {
        const std::string tmpl = ombrix::testsupport::MakeTempFolder("ombrixstart");
        root_ = tmpl;
        bin_ = root_ + "/bin/";
        runtime_ = root_ + "/run";
        fs::create_directories(bin_);
        fs::create_directories(runtime_);
        // XDG_RUNTIME_DIR must be owned by the user with mode 0700; the tests' bus path lies
        // inside it.
        fs::permissions(runtime_, fs::perms::owner_all);
        for (const char* f : {"ombrix", "libombrix_platform.so", "libpelkomora.so",
                              "libmorvandel.so", "libgipsshell.so"}) {
            fs::copy_file(std::string(OMBRIX_BIN_DIR) + "/" + f, bin_ + f);
        }
    }
    void TearDown() override { fs::remove_all(root_); }

    // SetUp leaves the module out so one test can start without it; overwrite_existing lets a test
    // add it after a failed start.
    void AddResourceModule() {
        fs::copy_file(std::string(OMBRIX_BIN_DIR) + "/Ombrix.epr", bin_ + "Ombrix.epr",
                      fs::copy_options::overwrite_existing);
    }

    platform::ChildProcess Start(const std::string& output) {
        // Everything the program finds of the user lives under root_.
        const std::string env = "env";
        // /usr/bin/env sets the XDG folders and HOME for the child only, so its runtime, config,
        // data and state files all land under root_.
        std::vector<std::string> argv = {"/usr/bin/env",
                                         "XDG_RUNTIME_DIR=" + runtime_,
                                         "XDG_CONFIG_HOME=" + root_ + "/config",
                                         "XDG_DATA_HOME=" + root_ + "/data",
                                         "XDG_STATE_HOME=" + root_ + "/state",
                                         "HOME=" + root_ + "/home",
                                         bin_ + "ombrix"};
        platform::SpawnOptions options;
        options.outputFile = root_ + "/" + output;
        auto child = platform::Spawn(argv, options);
        EXPECT_TRUE(child.has_value());
        return std::move(*child);
    }

    // The program's log lives under XDG_STATE_HOME; tests find messages by the ", " that precedes
    // each one.
    std::string LogText() { return ReadAll(root_ + "/state/ombrix/ombrix.log"); }

    std::string root_, bin_, runtime_;
};

TEST_F(ProgramStart, SecondStartAnnouncesItselfAndEnds) {
    AddResourceModule();
    // A control client listening for discover broadcasts.
    platform::MessageBus bus(runtime_ + "/ombrix-bus");
    // The listener is set up before any start, so the discover from the second start cannot be
    // missed.
    ASSERT_TRUE(bus.Listen());
    struct Heard {
        platform::WParam wParam;
        platform::LParam lParam;
    };
    std::vector<Heard> discovers;
    const platform::MessageId discover = platform::RegisterWindowMessage(kNuvDiscoverMessage);
    platform::Handle listener = platform::CreateMessageTarget([&](const platform::Message& m) {
        if (m.id == discover) discovers.push_back({m.wParam, m.lParam});
        return platform::LResult{1};
    });
    bus.Subscribe(listener);

    platform::ChildProcess first = Start("first.out");
    // The first instance counts as up only once its start line is logged, so the second start is
    // sure to find the lock held.
    ASSERT_TRUE(WaitUntil([&] { return LogText().find(", Ombrix started") != std::string::npos; }))
        << LogText() << ReadAll(root_ + "/first.out");

    platform::ChildProcess second = Start("second.out");
    auto status = second.WaitFor(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << ReadAll(root_ + "/second.out");
    EXPECT_TRUE(first.Running());

    // Messages reach listener only while this process pumps its loop, so the wait drives
    // ProcessPending itself.
    ASSERT_TRUE(WaitUntil([&] {
        platform::MainLoop().ProcessPending();
        return !discovers.empty();
    }));
    ASSERT_EQ(discovers.size(), 1u);
    EXPECT_EQ(discovers[0].lParam, 0);
    // The window named in wParam was the second program's, which is gone.
    EXPECT_NE(discovers[0].wParam, platform::kNoTarget);
    // The upper 32 bits of the handle carry the process id, which ties the window to the second
    // process.
    EXPECT_EQ(discovers[0].wParam >> 32, static_cast<platform::WParam>(second.Pid()));
    // The second start wrote nothing to the log.
    EXPECT_EQ(Count(LogText(), " Start, Last Update: "), 1u);

    // After the first ends, the next start is again a first instance.
    ASSERT_TRUE(first.Terminate());
    status = first.WaitFor(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // The ended line shows Shutdown ran after the main loop returned.
    EXPECT_NE(LogText().find(", Ombrix ended"), std::string::npos);
    platform::ChildProcess third = Start("third.out");
    // Two start lines in the same log show that the third start took the lock the first one gave
    // up.
    EXPECT_TRUE(WaitUntil([&] { return Count(LogText(), ", Ombrix started") == 2; })) << LogText();
    third.Terminate();
    third.WaitFor(60s);

    bus.Unsubscribe(listener);
    platform::DestroyMessageTarget(listener);
}

TEST_F(ProgramStart, RunningProgramAnswersControlClientsOfOtherProcesses) {
    AddResourceModule();
    platform::ChildProcess first = Start("first.out");
    ASSERT_TRUE(WaitUntil([&] { return LogText().find(", Ombrix started") != std::string::npos; }))
        << LogText() << ReadAll(root_ + "/first.out");

    // This test process is the other program: it listens, discovers and sends.
    platform::MessageBus bus(runtime_ + "/ombrix-bus");
    ASSERT_TRUE(bus.Listen());
    const platform::MessageId attach = platform::RegisterWindowMessage(kNuvAttachMessage);
    platform::Handle server = platform::kNoTarget;
    platform::Handle me = platform::CreateMessageTarget([&](const platform::Message& m) {
        // Takes wParam as the server only from an attach whose lParam is 0.
        if (m.id == attach && m.lParam == 0) server = m.wParam;
        return platform::LResult{1};
    });
    bus.Subscribe(me);
    // The program may still be setting up its listener: discover until it answers.
    ASSERT_TRUE(WaitUntil([&] {
        // Each round sends one broadcast and then pumps for up to 500 ms waiting for the answer;
        // WaitUntil repeats rounds until its 60 s run out.
        bus.Broadcast(kNuvDiscoverMessage, me, 0);
        return testsupport::WaitPumping([] { platform::MainLoop().ProcessPending(); },
                                        [&] { return server != platform::kNoTarget; }, 500ms);
    })) << LogText();
    // The answering handle belongs to the first program's process.
    EXPECT_EQ(server >> 32, static_cast<platform::Handle>(first.Pid()));
    const std::string standup = "STANDUP ";
    // The program's window accepts copy data from this attached client and returns 1.
    EXPECT_EQ(
        bus.SendCopyData(server, me,
                         {reinterpret_cast<const std::uint8_t*>(standup.data()), standup.size()}),
        1);

    // A second start with a call link hands the call over and ends.
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "XDG_RUNTIME_DIR=" + runtime_,
                                     "XDG_CONFIG_HOME=" + root_ + "/config",
                                     "HOME=" + root_ + "/home",
                                     bin_ + "ombrix",
                                     "nuvcall://10002"};
    // This start shares the runtime folder, and with it the bus and the lock, but gets no data or
    // state folders; it is handed a call link as its argument.
    platform::SpawnOptions options;
    options.outputFile = root_ + "/link.out";
    auto second = platform::Spawn(argv, options);
    ASSERT_TRUE(second.has_value());
    auto status = second->WaitFor(60s);
    ASSERT_TRUE(status.has_value());
    // Exit 0 with the first program still running means the link start neither took over from nor
    // ended the running program.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << ReadAll(root_ + "/link.out");
    EXPECT_TRUE(first.Running());

    bus.Unsubscribe(me);
    platform::DestroyMessageTarget(me);
    ASSERT_TRUE(first.Terminate());
    status = first.WaitFor(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(ProgramStart, AQuitSignalDuringALongLoadEndsTheProgramBeforeItStarts) {
    AddResourceModule();
    // A registry of 200,000 values takes a while to read on any machine.
    fs::create_directories(root_ + "/config/ombrix");
    {
        // The file holds REGEDIT4 text with 200,000 dword values under one key, placed in
        // XDG_CONFIG_HOME.
        std::ofstream out(root_ + "/config/ombrix/registry.reg", std::ios::binary);
        out << "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarv1511\\Ombrix\\1.0\\Many]\n";
        for (int i = 0; i < 200000; ++i) out << "\"Value " << i << "\"=dword:00000001\n";
    }
    platform::ChildProcess child = Start("long.out");
    ASSERT_TRUE(child.Valid());
    // As soon as the program holds the quit signals for itself (its first step);
    // it has not got through the registry yet.
    ASSERT_TRUE(WaitUntil([&] {
        // SigBlk in /proc/<pid>/status is the hex mask of blocked signals, with signal n at bit
        // n-1: SIGTERM (15) is bit 14, or 0x4000.
        std::ifstream status("/proc/" + std::to_string(child.Pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigBlk:", 0) == 0)
                return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
        }
        return false;
    }));
    // The signal arrives while the program is still loading; it must still end with 0 and never
    // log its start line.
    ASSERT_TRUE(child.Terminate());
    auto status = child.WaitFor(120s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << ReadAll(root_ + "/long.out");
    EXPECT_EQ(LogText().find(", Ombrix started"), std::string::npos) << LogText();
}

TEST(CallLink, NamesTheNumberOrNothing) {
    const struct {
        const char* link;
        const char* number;
    } cases[] = {
        {"nuvcall://10002", "10002"},
        {"NUVCALL:10002/", "10002"},
        {"callto://+49 (30) 123-45",
         "+4930123"
         "45"},
        {"nuvcall://%2A86%23", "*86#"},
        {"nuvcall://10002?x=1", "10002"},
        {"nuvcall://", ""},
        {"nuvcall://+", ""},
        {"nuvcall://100;rm", "100"},
        {"nuvcall://10a02", ""},
        {"nuvcall://1%0a2", ""},
        {"nuvcall://12%2", ""},
        {"nuvcall://1+2", ""},
        {"http://10002", ""},
        {"10002", ""},
    };
    // Blanks, brackets and '-' vanish from "+49 (30) 123-45", and %2A and %23 decode to '*' and
    // '#'. A query or ';' ends the number, while a letter, a decoded line feed, a cut-off escape
    // or a '+' after the first digit yields empty.
    for (const auto& c : cases) EXPECT_EQ(NumberFromCallLink(c.link), c.number) << c.link;
    // 65 digits are too many, and the result is empty rather than cut short.
    EXPECT_EQ(NumberFromCallLink("nuvcall://" + std::string(65, '1')), "");
}

TEST_F(ProgramStart, MissingResourceModuleEndsWithAMessage) {
    platform::ChildProcess child = Start("missing.out");
    auto status = child.WaitFor(60s);
    ASSERT_TRUE(status.has_value());
    // The nonzero exit comes from the return 1 after the module fails to open.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    EXPECT_NE(ReadAll(root_ + "/missing.out").find("Ombrix: Can't find Ombrix.epr!"),
              std::string::npos)
        << ReadAll(root_ + "/missing.out");
    // The same text also reaches the log, because the controller exists before the module is
    // opened.
    EXPECT_NE(LogText().find(", Can't find Ombrix.epr!"), std::string::npos) << LogText();

    // Nothing is left held: with the module in place the next start runs.
    AddResourceModule();
    // A leftover lock would make this start end at once as a second instance.
    platform::ChildProcess next = Start("next.out");
    EXPECT_TRUE(WaitUntil([&] { return LogText().find(", Ombrix started") != std::string::npos; }))
        << LogText();
    next.Terminate();
    status = next.WaitFor(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace ombrix

namespace ombrix {
namespace {

// The client object on its own, in this process, on a private bus folder.
TEST(NuvClient, AttachesToTheProgramThatAnswers) {
    const std::string tmpl = ombrix::testsupport::MakeTempFolder("nuvx");
    // Points the bus at the private folder; XDG_RUNTIME_DIR stays set for the rest of this test
    // process.
    setenv("XDG_RUNTIME_DIR", tmpl.c_str(), 1);
    const platform::MessageId discover = platform::RegisterWindowMessage(kNuvDiscoverMessage);
    const platform::MessageId attach = platform::RegisterWindowMessage(kNuvAttachMessage);
    std::vector<platform::Message> heard;
    platform::Handle listener = platform::CreateMessageTarget([&](const platform::Message& m) {
        if (m.id == discover) heard.push_back(m);
        return platform::LResult{1};
    });
    platform::MessageBus::Default().Subscribe(listener);
    {
        // Constructing the client broadcasts one discover that names its own window with lParam 0,
        // and leaves the client unconnected.
        TNuvX client;
        platform::MainLoop().ProcessPending();
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].wParam, client.Window());
        EXPECT_EQ(heard[0].lParam, 0);
        EXPECT_FALSE(client.Connected());

        const platform::Handle server = 0x1234;
        // An attach with lParam 0 from server connects the client and makes server its peer.
        EXPECT_EQ(platform::SendMessage(client.Window(), attach, server, 0), 1);
        EXPECT_TRUE(client.Connected());
        EXPECT_EQ(client.Peer(), server);
        const std::uint8_t data[] = {'h', 'i'};
        // Copy data is answered with 1 only from the peer; the same data from 0x999 gets 0.
        EXPECT_EQ(platform::SendMessage(client.Window(), platform::kMsgCopyData, server, 0, data),
                  1);
        EXPECT_EQ(platform::SendMessage(client.Window(), platform::kMsgCopyData, 0x999, 0, data),
                  0);

        // The program announces itself again: the client discovers again.
        EXPECT_EQ(platform::SendMessage(client.Window(), attach, server, 0x8001), 1);
        platform::MainLoop().ProcessPending();
        EXPECT_EQ(heard.size(), 2u);
        // The program is gone.
        EXPECT_EQ(platform::SendMessage(client.Window(), attach, server, 3), 1);
        EXPECT_FALSE(client.Connected());
        EXPECT_EQ(client.Peer(), platform::kNoTarget);
    }
    // The standalone announcement adds a third discover after the client is gone.
    NotifyRunningInstance();
    platform::MainLoop().ProcessPending();
    EXPECT_EQ(heard.size(), 3u);
    platform::MessageBus::Default().Unsubscribe(listener);
    platform::DestroyMessageTarget(listener);
    std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace ombrix
