/*
 * Exercises the background log writer TLogFileMemt end to end against real files in a fresh
 * temporary folder. It covers the line format, the start and shutdown banners, roll-over naming
 * and retention, the per-user default folder, many concurrent callers, an idle writer and a
 * stalled disk. Each fixture test gets its own folder with a small program file, whose
 * modification time feeds the start banner. It also gets a settable TestClock that the config's
 * clock callback reads, so every timestamp and roll-over name in the expected text is fixed. A log
 * is built from Config(), started, fed lines and stopped before its file is read back whole.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "log/LogFiles.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"
#include "textfiles/TextFiles.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

// Reads the raw bytes, so the CRLF line ends survive for exact comparison.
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
    // The writer thread reads the clock while the test thread sets it, hence the lock around both.
    std::mutex m_;
    // The default time 2026-03-04 05:06:07.008 shows as "26-03-04 05:06:07.008" in lines and as
    // 0304050607 (MMDDhhmmss) in roll-over names.
    DateTime t_{2026, 3, 4, 5, 6, 7, 8};
};

class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The trailing slash lets every expected path be built by plain concatenation, e.g.
        // folder_ + "ombrix.log".
        const std::string tmpl = ombrix::testsupport::MakeTempFolder("logfile");
        folder_ = std::string(tmpl) + "/";
        program_ = folder_ + "ombrix";
        // The program file must exist because its modification time is printed in the start banner
        // as Last Update.
        std::ofstream(program_) << "program";
    }
    void TearDown() override { fs::remove_all(folder_); }
    // The default limit 0x80000 is 524288 bytes; a file of exactly that size already counts as
    // full.
    LogFileConfig Config(std::uint64_t limit = 0x80000) {
        LogFileConfig c;
        c.folder = folder_;
        c.programFile = program_;
        c.sizeLimit = limit;
        // The clock is read on each call, so a Set between calls changes later timestamps and
        // roll-over names.
        c.clock = [this] { return clock_.Now(); };
        return c;
    }
    std::string folder_, program_;
    TestClock clock_;
};

// Thread ids print with at least four upper-case hex digits: 0x1A4 becomes 0x01A4, while 0x12ABC
// keeps all five. Level 3 is kept and level 4 is not.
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
    // Log returns -1 whenever the log is not running, both before Start and after Stop.
    EXPECT_EQ(log.Log("before start"), -1);
    ASSERT_TRUE(log.Start());
    EXPECT_EQ(log.FilePath(), folder_ + "ombrix.log");
    for (int i = 0; i < 100; ++i) log.Log("line " + std::to_string(i));
    log.Stop();
    EXPECT_EQ(log.Log("after stop"), -1);

    std::string modified;
    {
        // Builds the Last Update text the banner must carry: the program file's mtime in local
        // time as yy-mm-dd HH:MM:SS.
        struct stat st {};
        ASSERT_EQ(stat(program_.c_str(), &st), 0);
        std::tm tm{};
        localtime_r(&st.st_mtime, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%y-%m-%d %H:%M:%S", &tm);
        modified = buf;
    }
    const std::string dashes(40, '-');
    // Lines carry the calling thread's kernel id, not the writer's, so the test thread's own id is
    // expected in every line.
    const std::string tid = [] {
        char b[16];
        std::snprintf(b, sizeof b, "%04X", static_cast<unsigned>(syscall(SYS_gettid)));
        return std::string(b);
    }();
    // The banner is a blank line, 40 dashes, the Start line and another blank line, all
    // CRLF-ended; the shutdown trailer mirrors it.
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
    // The file sits exactly at the limit, so it rolls over at Start, before the banner, and the
    // old bytes stay unmixed with new text.
    const std::string full(0x80000, 'x');
    std::ofstream(folder_ + "ombrix.log", std::ios::binary) << full;
    // The rolled name is the program name plus the clock's MMDDhhmmss: 11-02 03:04:05 gives
    // ombrix1102030405.log.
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
    // The rolled name 0304050607 still comes from the default clock time, not from this later one.
    clock_.Set(DateTime{2026, 1, 1, 0, 0, 1, 0});
    log.Log("next");
    log.Stop();
    // The banner's closing empty line started past the limit: it opens the new file.
    const std::string rolled = ReadAll(folder_ + "ombrix0304050607.log");
    EXPECT_TRUE(rolled.ends_with("Version: 0.0.0.0\r\n")) << rolled;
    // The new file opens with the banner's closing blank line and then the next line, so the size
    // is checked before each line and never inside one.
    EXPECT_TRUE(
        ReadAll(folder_ + "ombrix.log").starts_with("\r\n26-01-01 00:00:01.000, Thread 0x"));
}

TEST_F(LogFile, TakenRollOverNameKeepsAppendingAndRetries) {
    // With the clock frozen, the roll-over name ombrix0506070809.log is already taken by the file
    // made next; limit 10 makes every line attempt a roll-over.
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
    // A fresh log one second later finds the live file over 10 bytes and rolls it at Start to
    // ombrix0506070810.log, before its own banner, carrying exactly the earlier content.
    TLogFileMemt again(Config(10));
    ASSERT_TRUE(again.Start());
    again.Stop();
    EXPECT_EQ(ReadAll(folder_ + "ombrix0506070810.log"), live);
}

TEST_F(LogFile, UnopenableFileDropsLines) {
    LogFileConfig c = Config();
    // With a folder that does not exist, Start reports false and the log stays inactive; Stop must
    // still be callable on a log that never ran.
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
    // Each thread stores its kernel id so every line can be matched back to the thread that logged
    // it.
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

    // next[t] is the index expected for thread t's next line: each thread's lines must appear in
    // order with none missing, while threads may interleave freely.
    std::vector<int> next(kThreads, 0);
    std::istringstream in(ReadAll(folder_ + "ombrix.log"));
    std::string line;
    while (std::getline(in, line)) {
        const auto p = line.find(", t");
        // Banner and shutdown lines contain no ", t" and are skipped.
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

// Without a folder the log goes to the user's state folder, made private when missing.
TEST_F(LogFile, DefaultFolderIsThePerUserStateFolder) {
    // Per case, the XDG_STATE_HOME value to set and the folder the log must choose.
    struct Case {
        const char* xdg;  // nullptr: unset
        std::string expected;
    };
    const std::string home = folder_ + "home";
    // An unset, relative or empty XDG_STATE_HOME falls back to $HOME/.local/state; only an
    // absolute one is used, with ombrix/ appended.
    const std::vector<Case> cases = {
        {nullptr, home + "/.local/state/ombrix/"},
        {"relative/state", home + "/.local/state/ombrix/"},
        {"", home + "/.local/state/ombrix/"},
        {"/ABS", folder_ + "state/ombrix/"},
    };
    // HOME and XDG_STATE_HOME are process-wide, so their old values are saved here and restored
    // after the loop.
    const char* oldHome = std::getenv("HOME");
    const char* oldXdg = std::getenv("XDG_STATE_HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    const std::string savedXdg = oldXdg ? oldXdg : "";
    setenv("HOME", home.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        // "/ABS" is a marker replaced by the temporary state folder, whose absolute path is only
        // known at run time.
        if (!c.xdg)
            unsetenv("XDG_STATE_HOME");
        else if (std::string(c.xdg) == "/ABS")
            setenv("XDG_STATE_HOME", (folder_ + "state").c_str(), 1);
        else
            setenv("XDG_STATE_HOME", c.xdg, 1);
        EXPECT_EQ(DefaultLogFolder(), c.expected);
        LogFileConfig config = Config();
        // An empty folder makes the log pick the default, and FilePath already reports it before
        // Start.
        config.folder.clear();
        TLogFileMemt log(config);
        EXPECT_EQ(log.FilePath(), c.expected + "ombrix.log");
        ASSERT_TRUE(log.Start());
        log.Log("here");
        log.Stop();
        EXPECT_NE(ReadAll(c.expected + "ombrix.log").find(", here\r\n"), std::string::npos);
        struct stat st {};
        ASSERT_EQ(stat(c.expected.c_str(), &st), 0);
        // A folder the log created must be private to its owner, with mode 0700.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // Removing the folder makes the next case find it missing and create it again, so its mode
        // is checked each time.
        fs::remove_all(c.expected);
    }
    if (oldHome)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
    if (oldXdg)
        setenv("XDG_STATE_HOME", savedXdg.c_str(), 1);
    else
        unsetenv("XDG_STATE_HOME");
}

// Each roll-over deletes the oldest rolled files beyond the kept number; other
// files in the folder stay.
TEST_F(LogFile, RollOverKeepsABoundedNumberOfRolledFiles) {
    // Seven rolled files aged from 10 hours (index 0) down to 4 hours (index 6), so index 6 is the
    // newest.
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 7; ++i) {
        const std::string name = folder_ + "ombrix010100000" + std::to_string(i) + ".log";
        std::ofstream(name) << "old " << i;
        fs::last_write_time(name, now - std::chrono::hours(10 - i));
    }
    // None of these is program name plus exactly ten digits plus .log (a suffix after .log, eight
    // digits, another prefix, non-digits), and retention must leave them all.
    for (const char* other :
         {"ombrix.log.bak", "ombrix01010000.log", "other0101000000.log", "ombrix01010000xx.log"}) {
        std::ofstream(folder_ + other) << "keep";
    }
    LogFileConfig config = Config(10);
    // After the roll-over there are 8 matching files: the 7 old ones plus ombrix0203040506.log.
    // Keeping 3 deletes the 5 oldest by modification time, indexes 0 to 4, leaving 05, 06 and the
    // new file.
    config.keepRolled = 3;
    clock_.Set(DateTime{2026, 2, 3, 4, 5, 6, 0});
    TLogFileMemt log(config);
    ASSERT_TRUE(log.Start());  // the banner passes 10 bytes: one roll-over
    log.Stop();

    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_)) names.insert(e.path().filename());
    // "ombrix" is the program file made in SetUp.
    const std::set<std::string> expected = {"ombrix",
                                            "ombrix.log",
                                            "ombrix.log.bak",
                                            "ombrix01010000.log",
                                            "other0101000000.log",
                                            "ombrix01010000xx.log",
                                            "ombrix0101000005.log",
                                            "ombrix0101000006.log",
                                            "ombrix0203040506.log"};
    EXPECT_EQ(names, expected);
}

// The writer sleeps until a line comes: an idle log wakes no thread, and a
// line still reaches the file without a stop.
TEST_F(LogFile, IdleWriterSleepsUntilALineComes) {
    // Snapshots the threads before Start, so the writer can be picked out afterwards as the new
    // one.
    const auto before = testsupport::ThreadIds();
    TLogFileMemt log(Config());
    ASSERT_TRUE(log.Start());
    const std::string writer = testsupport::NewThread(before);
    ASSERT_FALSE(writer.empty());

    log.Log("first");
    // Polls the file until the text appears, since the line must reach it without a Stop.
    const auto written = [&](const char* text) {
        return testsupport::WaitFor(
            [&] { return ReadAll(folder_ + "ombrix.log").find(text) != std::string::npos; });
    };
    ASSERT_TRUE(written(", first\r\n"));
    // Ten polls' worth of idle time.
    const long wakeUps = testsupport::WakeUps(writer, std::chrono::milliseconds(500));
    ASSERT_GE(wakeUps, 0);
    // A writer that woke on a timer instead of waiting for a line would exceed this bound.
    EXPECT_LE(wakeUps, 1);
    log.Log("second");
    EXPECT_TRUE(written(", second\r\n"));
    log.Stop();
}

// The disk stalls (a pipe that nobody reads stands for the log file): callers go on at once,
// the waiting lines stay bounded, what came first is written, and a note in the file says how
// many lines were lost, where they would have been.
TEST_F(LogFile, AStalledDiskDropsNewLinesWithANoteAndNeverHoldsUpTheCaller) {
    const std::string path = folder_ + "ombrix.log";
    // Writes to a FIFO fill the pipe buffer and then cannot complete until something reads.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    LogFileConfig config = Config();
    // At most 16 KiB of text may wait; once that is full, new lines are dropped and counted by
    // Dropped().
    config.queueLimit = 16 * 1024;
    TLogFileMemt log(config);
    ASSERT_TRUE(log.Start());  // the file is opened for reading too: no reader needed

    constexpr int kLines = 20000;  // about 1.2 MB, far more than the pipe and the queue hold
    int longest = 0;
    for (int i = 0; i < kLines; ++i)
        longest = std::max(longest, log.Log("line " + std::to_string(i) + std::string(20, '.')));
    // Each queued line exceeds 50 bytes (the 32-byte timestamp and thread prefix plus 20 dots), so
    // 16384 bytes hold at most 16384 / 50 = 327 of them; no Log result may exceed that.
    EXPECT_LE(longest, 16 * 1024 / 50) << "the queue is bounded";
    EXPECT_GT(log.Dropped(), 0u);

    // The disk comes back: the writer catches up, and the next line is taken again.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string content;
    const auto drain = [&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) content.append(buf, size_t(n));
    };
    int attempts = 0;
    // Retries until a newly logged line is accepted, meaning Dropped does not rise; attempts
    // counts the "after the stall" lines logged, and all but the last were dropped.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        drain();
        const auto dropped = log.Dropped();
        ++attempts;
        log.Log("after the stall");
        return log.Dropped() == dropped;
    }));
    // Stop runs on its own thread so this one can keep draining the pipe until the shutdown
    // trailer arrives.
    std::thread stop([&] { log.Stop(); });
    ASSERT_TRUE(testsupport::WaitFor([&] {
        drain();
        return content.find(" Shutdown.\r\n" + std::string(40, '-') + "\r\n") != std::string::npos;
    }));
    stop.join();
    ::close(fd);

    // The lines in order; each gap has a note in its place that counts what it lost.
    std::istringstream in(content);
    std::string line;
    int last = -1, written = 0;
    // pending holds the lines noted as dropped since the last numbered line written; the next
    // written index must skip exactly that many.
    std::uint64_t pending = 0, noted = 0;
    bool after = false;
    while (std::getline(in, line)) {
        if (int i = 0; std::sscanf(line.c_str(), "%*[^,], Thread 0x%*[0-9A-F], line %d", &i) == 1) {
            EXPECT_EQ(std::uint64_t(i), std::uint64_t(last + 1) + pending) << line;
            last = i;
            pending = 0;
            ++written;
        } else if (const auto p = line.find(", Log queue full, "); p != std::string::npos) {
            // getline strips only the \n, so the \r of the CRLF ending remains.
            EXPECT_TRUE(line.ends_with(" lines dropped.\r")) << line;
            // 18 is the length of ", Log queue full, ", so strtoull reads the count that follows
            // it.
            const std::uint64_t n = std::strtoull(line.c_str() + p + 18, nullptr, 10);
            EXPECT_GT(n, 0u) << line;
            pending += n;
            noted += n;
        } else if (line.find(", after the stall") != std::string::npos) {
            // A positive pending here shows the note for the trailing gap, including the dropped
            // retries, was written before the accepted line.
            EXPECT_GT(pending, 0u) << "a note comes before the line taken after the stall";
            after = true;
        }
    }
    EXPECT_EQ(last, written - 1 + int(noted) - int(pending)) << "the first line was written";
    EXPECT_TRUE(after);
    EXPECT_EQ(noted, log.Dropped());
    // Every logged line is either written or noted as dropped, except the accepted "after the
    // stall" line, which is not numbered: hence kLines + attempts - 1.
    EXPECT_EQ(std::uint64_t(written) + noted, std::uint64_t(kLines + attempts - 1));
}

}  // namespace
}  // namespace ombrix
