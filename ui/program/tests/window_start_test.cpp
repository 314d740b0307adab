// The program's main window at its start and end: a window whose construction
// fails says text 2003 and is gone cleanly, with or without a language loaded;
// a window tells the controller when it is shown, hidden or minimised (the
// clock sleeps while nobody can see it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <QApplication>

#include "RecordingCommands.h"
#include "StartFailure.h"
#include "lang/LangStrings.h"
#include "testsupport/TempDir.h"
#include "uimain/MainWindow.h"

namespace {

using namespace ombrix::ui;

class FailingWindow : public MainWindow {
public:
    explicit FailingWindow(Settings s) : MainWindow(std::move(s)) {
        throw std::runtime_error("skin pictures missing");
    }
};

// What fn writes to stderr.
std::string Stderr(const std::function<void()>& fn) {
    const std::string file = ombrix::testsupport::MakeTempFolder("startfail") + "/stderr";
    std::fflush(stderr);
    const int saved = dup(2);
    std::FILE* f = std::fopen(file.c_str(), "w");
    dup2(fileno(f), 2);
    fn();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(f);
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    std::filesystem::remove_all(std::filesystem::path(file).parent_path());
    return ss.str();
}

TEST(StartFailure, AWindowThatCannotBeBuiltSaysText2003) {
    struct Row {
        std::vector<std::string> lines;  // the loaded language
        std::string text;                // what the user reads
    };
    const Row rows[] = {
        {{"200=Ombrix", "2003=The test's start failed."}, "The test's start failed."},
        // Nothing loaded yet: the English file beside the program says it.
        {{}, "Ombrix could not start and will close."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        ombrix::LanguageStrings().SetLines(r.lines);
        ombrix::ui::testing::RecordingCommands commands;
        MainWindow::Settings ws;
        ws.commands = &commands;
        ws.calls = &commands;
        ws.programFolder = OMBRIX_BIN_DIR "/";
        std::unique_ptr<MainWindow> window;
        bool built = true;
        const std::string err = Stderr([&] {
            built = BuildOrReportStartFailure(
                OMBRIX_BIN_DIR "/", [&] { window = std::make_unique<FailingWindow>(ws); });
        });
        EXPECT_FALSE(built);
        EXPECT_EQ(window, nullptr);
        EXPECT_NE(err.find("skin pictures missing"), std::string::npos) << err;
        EXPECT_NE(err.find(r.text), std::string::npos) << err;
    }
}

TEST(StartFailure, AWindowThatIsBuiltStartsWithoutAWord) {
    ombrix::LanguageStrings().SetLines({"200=Ombrix", "2003=The test's start failed."});
    bool ran = false;
    const std::string err = Stderr(
        [&] { EXPECT_TRUE(BuildOrReportStartFailure(OMBRIX_BIN_DIR "/", [&] { ran = true; })); });
    EXPECT_TRUE(ran);
    EXPECT_EQ(err, "");
}

// Records what the window says of its visibility.
class VisibilityCommands : public ombrix::ui::testing::RecordingCommands {
public:
    void WindowShown(bool shown) override { seen.push_back(shown); }
    std::vector<bool> seen;
};

TEST(WindowVisibility, ShownHiddenAndMinimisedReachTheController) {
    ombrix::LanguageStrings().SetLines({"200=Ombrix"});
    VisibilityCommands commands;
    MainWindow::Settings ws;
    ws.commands = &commands;
    ws.calls = &commands;
    ws.programFolder = OMBRIX_BIN_DIR "/";
    MainWindow window(ws);
    window.ShowWindow();
    ASSERT_FALSE(commands.seen.empty());
    EXPECT_TRUE(commands.seen.back());
    window.HideWindow();
    EXPECT_FALSE(commands.seen.back());
    window.ShowWindow();
    EXPECT_TRUE(commands.seen.back());
    window.showMinimized();
    QApplication::processEvents();
    EXPECT_FALSE(commands.seen.back());
    window.ShowWindow();
    QApplication::processEvents();
    EXPECT_TRUE(commands.seen.back());
    window.AllowClose();
}

}  // namespace
