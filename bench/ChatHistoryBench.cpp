// One shown message is one append to the friend's history file, on the window's thread:
// its cost must not grow with the file. Opening a chat window must not read the file.
// Prints, for histories of 0, 20,000 and 200,000 messages: the median, the 99th percentile
// and the worst of 200 appends, and the median of 5 window openings (the window made, its history
// opened for writing and its first message written; the last messages are read on a worker, whose
// time is printed beside).
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QTextBrowser>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/Funbase.h"
#include "parlovine_model/ChatHistory.h"
#include "parlovine_model/TextUtil.h"
#include "parlovine_widgets/ChatFrm.h"
#include "platform/main_loop.h"
#include "testsupport/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace parlovine;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

double Median(std::vector<double> v) {
    return Quantile(std::move(v), 0.5);
}

const std::u16string kText =
    u"A message of an ordinary length, with some 中文 and an emoji \U0001F600 in it, "
    u"about as long as people write when they chat.";

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    platform::MainLoop().BindToCurrentThread();
    const ombrix::testsupport::TempDir scratch("chathistory-bench");
    const fs::path& dir = scratch.path();
    const fs::path folder = dir / "MessageLog";
    std::printf("%-10s %9s %14s %11s %11s %12s %16s %24s %9s\n", "history", "file MB",
                "append median", "append p99", "append max", "window open", "recent (worker)",
                "whole check (min-max)", "peak MB");
    int32_t peer = 2000;
    for (int size : {0, 20000, 200000}) {
        ++peer;
        {
            TChathistory fill(folder, peer, 1001);
            fill.Open();
            for (int i = 0; i < size; ++i)
                fill.AddMessage(0, 10, 0, u"Sans", kText, u"Bob", u"Alice");
        }
        const double mb =
            static_cast<double>(fs::file_size(folder / (std::to_string(peer) + ".xml"))) / 1e6;
        std::vector<double> appends;
        {
            TChathistory h(folder, peer, 1001);
            h.Open();
            for (int i = 0; i < 200; ++i) {
                const auto t0 = Clock::now();
                h.AddMessage(0, 10, 0, u"Sans", kText, u"Bob", u"Alice");
                appends.push_back(Ms(Clock::now() - t0));
            }
        }
        // Opening for writing reads the whole file once per writer: each opening here is
        // the first of its writer, on a file at rest (written back to the disk).
        ::sync();
        std::vector<double> checks;
        for (int i = 0; i < 5; ++i) {
            TChathistory h(folder, peer, 1001);
            const auto t0 = Clock::now();
            h.Open();
            checks.push_back(Ms(Clock::now() - t0));
        }
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        std::vector<double> opens, recents;
        for (int i = 0; i < 5; ++i) {
            auto session = std::make_shared<TSessionInfo>();
            session->SessionId[0] = static_cast<uint8_t>(i + 1);
            session->AddMember(1001, kMemberIn);
            session->AddMember(peer, kMemberIn);
            TFriendTable friends;
            const auto t0 = Clock::now();
            auto w = std::make_unique<TfrmChat>(ModuleHost(), friends, 1001, session,
                                                TfrmChat::Events{});
            w->SetHistoryFolder(jx::Utf8ToUtf16(folder.string() + "/"));
            w->ShowRecentHistory();
            w->SendMessageText(u"hello", false);
            opens.push_back(Ms(Clock::now() - t0));
            // The worker's read, until the last messages are in the transcript.
            while (size > 0 && !w->Transcript()->toPlainText().contains("ordinary length") &&
                   Clock::now() - t0 < std::chrono::seconds(10)) {
                QApplication::processEvents();
                platform::MainLoop().ProcessPending();
            }
            recents.push_back(Ms(Clock::now() - t0));
            w.reset();
        }
        char check[64];
        std::snprintf(check, sizeof check, "%.1f ms (%.1f-%.1f)", Median(checks),
                      *std::min_element(checks.begin(), checks.end()),
                      *std::max_element(checks.begin(), checks.end()));
        std::printf("%-10d %9.1f %11.3f ms %8.3f ms %8.3f ms %9.1f ms %13.1f ms %24s %9.1f\n", size,
                    mb, Median(appends), Quantile(appends, 0.99),
                    *std::max_element(appends.begin(), appends.end()), Median(opens),
                    Median(recents), check, static_cast<double>(ru.ru_maxrss) / 1024.0);
    }
    return 0;
}
