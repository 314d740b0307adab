// The program's log file in the user's state folder: callers on any thread
// format and queue lines (the queue is bounded: a flood drops lines, never waits);
// one owned writer thread appends them, rolls the file over at its size limit
// (keeping a few rolled files) and writes the start and shutdown banners.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "helpers/AppHelpers.h"

namespace ombrix {

struct LogFileConfig {
    std::string folder;  // with trailing '/'; empty: DefaultLogFolder(), made when missing
    std::string name;    // empty: the program file's name without extension
    std::string extension = "log";
    std::uint64_t sizeLimit = 0x80000;
    // Rolled-over files kept beside the log; older ones are deleted at a roll-over.
    std::size_t keepRolled = 5;
    // Bytes of lines waiting for the writer. Past it new lines are dropped and counted (a
    // caller never waits for the disk); a line saying how many goes where they would have been.
    std::size_t queueLimit = 1 << 20;
    std::string programFile;          // for the banner; empty: the running program
    std::function<DateTime()> clock;  // local time; empty: the system clock
};

// The per-user state folder of the program, with a trailing '/':
// $XDG_STATE_HOME/ombrix/, else ~/.local/state/ombrix/ (an installed program's
// own folder is not writable).
std::string DefaultLogFolder();

class TLogFileMemt {
public:
    TLogFileMemt();
    explicit TLogFileMemt(LogFileConfig config);
    ~TLogFileMemt();
    TLogFileMemt(const TLogFileMemt&) = delete;
    TLogFileMemt& operator=(const TLogFileMemt&) = delete;

    // Opens the file and starts the writer; false when the file can't be opened.
    bool Start();
    // Writes out the queue and the shutdown banner, then joins the writer.
    void Stop();

    // Formats the line on the caller's thread; the queue length, or -1 when inactive. Never
    // waits for the writer: a full queue drops the line.
    int Log(std::string_view text);
    int AddLine(std::string line);
    // Lines dropped at a full queue since the start.
    std::uint64_t Dropped() const;

    void SetTitle(std::string title);
    bool Active() const;
    std::string FilePath() const;

    // "YY-MM-DD HH:NN:SS.ZZZ, Thread 0x%04X, text"
    static std::string FormatLine(const DateTime& time, std::uint32_t threadId,
                                  std::string_view text);
    static std::string TimeStamp(const DateTime& time);

private:
    class Writer;
    void Run();
    DateTime Now() const;
    // The note for lines dropped since the last one; under mutex_.
    std::string DroppedNote();

    LogFileConfig config_;
    std::string title_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;
    std::uint64_t droppedRun_ = 0;  // dropped since the last note
    std::uint64_t dropped_ = 0;
    bool active_ = false;
    bool stopping_ = false;
    bool makeFolder_ = false;
    std::unique_ptr<Writer> writer_;
    std::thread thread_;
};

// Ombrix keeps levels 0 to 3 and drops the detail levels above.
inline bool KeepLogLevel(std::uint8_t level) {
    return level <= 3;
}

}  // namespace ombrix
