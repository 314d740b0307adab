#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "helpers/TextFiles.h"
#include "log/LogFiles.h"
#include "testsupport/TempDir.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
    std::string bytes;
    ReadFileBytes(path, bytes);
    return bytes;
}

// A settable clock shared by the callers and the writer.
class TestClock {
public:
    DateTime Now() {
        std::lock_guard lock(m_);
        return t_;
    }
    void Set(DateTime t) {
        std::lock_guard lock(m_);
        t_ = t;
    }

private:
    std::mutex m_;
    DateTime t_{2026, 3, 4, 5, 6, 7, 8};
};

class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string tmpl = ombrix::testsupport::MakeTempFolder("logfile");
        folder_ = std::string(tmpl) + "/";
        program_ = folder_ + "ombrix";
        std::ofstream(program_) << "program";
    }
    void TearDown() override { fs::remove_all(folder_); }
    LogFileConfig Config(std::uint64_t limit = 0x80000) {
        LogFileConfig c;
        c.folder = folder_;
        c.programFile = program_;
        c.sizeLimit = limit;
        c.clock = [this] { return clock_.Now(); };
        return c;
    }
    std::string folder_, program_;
    TestClock clock_;
};

TEST(LogLine, Format) {
    const DateTime t{2026, 12, 12, 9, 8, 7, 45};
    EXPECT_EQ(TLogFileMemt::FormatLine(t, 0x1A4, "hello"),
              "26-12-12 09:08:07.045, Thread 0x01A4, hello");
    EXPECT_EQ(TLogFileMemt::FormatLine(t, 0x12ABC, "x"),
              "26-12-12 09:08:07.045, Thread 0x12ABC, x");
    EXPECT_TRUE(KeepLogLevel(3));
    EXPECT_FALSE(KeepLogLevel(4));
}

TEST_F(LogFile, BannersAndLinesInOrder) {
    TLogFileMemt log(Config());
    EXPECT_EQ(log.Log("before start"), -1);
    ASSERT_TRUE(log.Start());
    EXPECT_EQ(log.FilePath(), folder_ + "ombrix.log");
    for (int i = 0; i < 100; ++i) log.Log("line " + std::to_string(i));
    log.Stop();
    EXPECT_EQ(log.Log("after stop"), -1);

    std::string modified;
    {
        struct stat st {};
        ASSERT_EQ(stat(program_.c_str(), &st), 0);
        std::tm tm{};
        localtime_r(&st.st_mtime, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%y-%m-%d %H:%M:%S", &tm);
        modified = buf;
    }
    const std::string dashes(40, '-');
    const std::string tid = [] {
        char b[16];
        std::snprintf(b, sizeof b, "%04X", static_cast<unsigned>(syscall(SYS_gettid)));
        return std::string(b);
    }();
    std::string expected = "\r\n" + dashes +
                           "\r\n26-03-04 05:06:07.008,  Start, Last Update: " + modified +
                           ", Version: 0.0.0.0\r\n\r\n";
    for (int i = 0; i < 100; ++i) {
        expected +=
            "26-03-04 05:06:07.008, Thread 0x" + tid + ", line " + std::to_string(i) + "\r\n";
    }
    expected += "\r\n26-03-04 05:06:07.008,  Shutdown.\r\n" + dashes + "\r\n";
    EXPECT_EQ(ReadAll(folder_ + "ombrix.log"), expected);
}

TEST_F(LogFile, FullFileRollsOverBeforeTheNextLine) {
    const std::string full(0x80000, 'x');
    std::ofstream(folder_ + "ombrix.log", std::ios::binary) << full;
    clock_.Set(DateTime{2026, 11, 2, 3, 4, 5, 0});
    TLogFileMemt log(Config());
    ASSERT_TRUE(log.Start());
    log.Stop();
    // The old file moved away whole; the new one starts with the banner.
    EXPECT_EQ(ReadAll(folder_ + "ombrix1102030405.log"), full);
    EXPECT_TRUE(ReadAll(folder_ + "ombrix.log").starts_with("\r\n" + std::string(40, '-')));
}

TEST_F(LogFile, FileEndsAtTheFirstLineAtOrPastTheLimit) {
    TLogFileMemt log(Config(100));
    ASSERT_TRUE(log.Start());  // the banner alone passes 100 bytes
    clock_.Set(DateTime{2026, 1, 1, 0, 0, 1, 0});
    log.Log("next");
    log.Stop();
    // The banner's closing empty line started past the limit: it opens the new file.
    const std::string rolled = ReadAll(folder_ + "ombrix0304050607.log");
    EXPECT_TRUE(rolled.ends_with("Version: 0.0.0.0\r\n")) << rolled;
    EXPECT_TRUE(
        ReadAll(folder_ + "ombrix.log").starts_with("\r\n26-01-01 00:00:01.000, Thread 0x"));
}

TEST_F(LogFile, TakenRollOverNameKeepsAppendingAndRetries) {
    clock_.Set(DateTime{2026, 5, 6, 7, 8, 9, 0});
    std::ofstream(folder_ + "ombrix0506070809.log") << "older roll-over";
    TLogFileMemt log(Config(10));
    ASSERT_TRUE(log.Start());
    log.Log("a");
    log.Log("b");
    log.Stop();
    // Never replaced; everything stays in the live file.
    EXPECT_EQ(ReadAll(folder_ + "ombrix0506070809.log"), "older roll-over");
    const std::string live = ReadAll(folder_ + "ombrix.log");
    EXPECT_NE(live.find(", a\r\n"), std::string::npos);
    EXPECT_NE(live.find(", b\r\n"), std::string::npos);
    // A second later the roll-over goes through.
    clock_.Set(DateTime{2026, 5, 6, 7, 8, 10, 0});
    TLogFileMemt again(Config(10));
    ASSERT_TRUE(again.Start());
    again.Stop();
    EXPECT_EQ(ReadAll(folder_ + "ombrix0506070810.log"), live);
}

TEST_F(LogFile, UnopenableFileDropsLines) {
    LogFileConfig c = Config();
    c.folder = folder_ + "no/such/folder/";
    TLogFileMemt log(c);
    EXPECT_FALSE(log.Start());
    EXPECT_FALSE(log.Active());
    EXPECT_EQ(log.Log("lost"), -1);
    log.Stop();
}

TEST_F(LogFile, ManyThreadsLoseNothingAndKeepTheirOrder) {
    TLogFileMemt log(Config());
    ASSERT_TRUE(log.Start());
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    std::vector<unsigned> tids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            tids[t] = static_cast<unsigned>(syscall(SYS_gettid));
            for (int i = 0; i < kLines; ++i)
                log.Log("t" + std::to_string(t) + " " + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();
    log.Stop();

    std::vector<int> next(kThreads, 0);
    std::istringstream in(ReadAll(folder_ + "ombrix.log"));
    std::string line;
    while (std::getline(in, line)) {
        const auto p = line.find(", t");
        if (p == std::string::npos) continue;
        int t = 0, i = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + p, ", t%d %d", &t, &i), 2) << line;
        EXPECT_EQ(i, next[t]++) << line;
        char tid[32];
        std::snprintf(tid, sizeof tid, "Thread 0x%04X,", tids[t]);
        EXPECT_NE(line.find(tid), std::string::npos) << line;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

}  // namespace
}  // namespace ombrix
