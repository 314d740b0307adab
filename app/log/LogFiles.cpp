/*
 * Keeps the program's log file. Log and AddLine format lines on the caller's thread and append
 * them under mutex_ to a queue bounded in bytes. Start opens the file through a Writer, writes the
 * start banner and launches Run. Run sleeps on wake_, swaps the whole queue out and writes it line
 * by line through the Writer, which rolls the file over at its size limit and deletes the oldest
 * rolled files. Stop sets stopping_ and joins; Run first drains what is left, then writes the
 * shutdown banner.
 */
#include "log/LogFiles.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace ombrix {

namespace {

// Kernel id of the calling thread, printed in each log line.
std::uint32_t CurrentThreadId() {
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

std::string SelfPath() {
    char buf[4096];
    // readlink does not terminate the buffer, so n gives the length. An error gives an empty path,
    // and a path longer than 4095 bytes is cut.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string Two(int v) {
    char b[8];
    // Zero-padded last two digits, e.g. 7 gives "07" and 2024 gives "24".
    std::snprintf(b, sizeof b, "%02d", v % 100);
    return b;
}

std::string HomeFolder() {
    // HOME counts only when absolute; otherwise the password entry's home directory is used, and
    // empty if there is none.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

}  // namespace

std::string DefaultLogFolder() {
    // A relative XDG_STATE_HOME is invalid and ignored.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/')
        return std::string(xdg) + "/ombrix/";
    return HomeFolder() + "/.local/state/ombrix/";
}

// Owns the file; used only by the thread that runs the writer (and by Start
// before that thread exists).
class TLogFileMemt::Writer {
public:
    // now_ supplies the time used in rolled file names.
    Writer(std::string path, std::string folder, std::string name, std::string ext,
           std::uint64_t limit, std::size_t keepRolled, std::function<DateTime()> now)
        : path_(std::move(path)),
          folder_(std::move(folder)),
          name_(std::move(name)),
          ext_(std::move(ext)),
          limit_(limit),
          keepRolled_(keepRolled),
          now_(std::move(now)) {}
    ~Writer() { Close(); }

    bool Open() {
        // Append mode puts each write at the end of the file. A new file is readable by its owner
        // only, and the descriptor is not passed to child programs.
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        return fd_ >= 0;
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void WriteLine(std::string_view text) {
        // The size is checked before the line is written, so the file can pass the limit by one
        // line. With limit 524288 and size 524200, a 200-byte line makes 524400, and the next line
        // rolls the file over.
        RollOver();
        if (fd_ < 0) return;
        std::string line(text);
        line += "\r\n";
        std::size_t off = 0;
        while (off < line.size()) {
            ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the line is lost; the writer goes on
            off += static_cast<std::size_t>(n);
        }
    }

private:
    void RollOver() {
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0) return;
        if (static_cast<std::uint64_t>(st.st_size) < limit_) return;
        const DateTime t = now_();
        // Ten digits of month, day, hour, minute and second, e.g. name "ombrix" at 15 March
        // 14:25:01 gives "ombrix0315142501.log".
        const std::string rolled = folder_ + name_ + Two(t.month) + Two(t.day) + Two(t.hour) +
                                   Two(t.minute) + Two(t.second) + "." + ext_;
        // The descriptor is closed before the file it refers to is moved.
        Close();
        // Never replace an older rolled file: when the name is taken the move
        // fails and the next line tries again.
        bool moved =
            ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, rolled.c_str(), RENAME_NOREPLACE) == 0;
        // Where RENAME_NOREPLACE is unsupported, renameat2 fails with EINVAL. link also refuses an
        // existing name, so the fallback still never replaces a file.
        if (!moved && errno == EINVAL && ::link(path_.c_str(), rolled.c_str()) == 0)
            moved = ::unlink(path_.c_str()) == 0;
        // After a move O_CREAT starts an empty file at path_; when the move failed, the same file
        // is opened again.
        Open();
        if (moved) PruneRolled();
    }

    // name + ten digits + "." + extension
    bool IsRolledName(const std::string& file) const {
        const std::string tail = "." + ext_;
        // For name "ombrix" and extension "log", only 20-character names of that form qualify.
        if (file.size() != name_.size() + 10 + tail.size()) return false;
        if (file.compare(0, name_.size(), name_) != 0 || !file.ends_with(tail)) return false;
        return std::all_of(file.begin() + std::ptrdiff_t(name_.size()),
                           file.begin() + std::ptrdiff_t(name_.size() + 10),
                           [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    }

    // Keeps the newest rolled files only, so the folder stays bounded.
    void PruneRolled() {
        namespace fs = std::filesystem;
        // A directory error ends the scan without a report, and a file whose time can't be read is
        // neither counted nor removed.
        std::error_code ec;
        std::vector<std::pair<fs::file_time_type, fs::path>> rolled;
        for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
            if (!IsRolledName(it->path().filename().string())) continue;
            std::error_code timeError;
            const auto when = it->last_write_time(timeError);
            if (!timeError) rolled.emplace_back(when, it->path());
        }
        if (rolled.size() <= keepRolled_) return;
        // Pairs sort by write time, oldest first; with 7 files and keepRolled 5, indices 0 and 1
        // are removed.
        std::sort(rolled.begin(), rolled.end());
        for (std::size_t i = 0; i + keepRolled_ < rolled.size(); ++i)
            fs::remove(rolled[i].second, ec);
    }

    std::string path_, folder_, name_, ext_;
    std::uint64_t limit_;
    std::size_t keepRolled_;
    std::function<DateTime()> now_;
    int fd_ = -1;
};

TLogFileMemt::TLogFileMemt() : TLogFileMemt(LogFileConfig{}) {}

// The folder gets a trailing '/', and a default folder is marked to be created in Start. The name
// is the program's base name with its last extension removed, e.g. "/usr/bin/ombrix.bin" gives
// "ombrix", while a name whose only dot comes first is kept whole.
TLogFileMemt::TLogFileMemt(LogFileConfig config) : config_(std::move(config)) {
    const std::string self = SelfPath();
    if (config_.programFile.empty()) config_.programFile = self;
    if (config_.folder.empty()) {
        config_.folder = DefaultLogFolder();
        makeFolder_ = true;
    }
    if (!config_.folder.empty() && config_.folder.back() != '/') config_.folder += '/';
    if (config_.name.empty()) {
        config_.name = config_.programFile.substr(config_.programFile.rfind('/') + 1);
        const auto dot = config_.name.rfind('.');
        if (dot != std::string::npos && dot > 0) config_.name.erase(dot);
    }
}

TLogFileMemt::~TLogFileMemt() {
    Stop();
}

DateTime TLogFileMemt::Now() const {
    // A configured clock replaces the system time everywhere, rolled names included.
    return config_.clock ? config_.clock() : NowLocal();
}

std::string TLogFileMemt::FilePath() const {
    return config_.folder + config_.name + "." + config_.extension;
}

void TLogFileMemt::SetTitle(std::string title) {
    std::lock_guard lock(mutex_);
    title_ = std::move(title);
}

bool TLogFileMemt::Active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

std::string TLogFileMemt::TimeStamp(const DateTime& t) {
    char buf[64];
    // e.g. "24-03-15 14:25:01.007"; the year keeps two digits.
    std::snprintf(buf, sizeof buf, "%02d-%02d-%02d %02d:%02d:%02d.%03d", t.year % 100, t.month,
                  t.day, t.hour, t.minute, t.second, t.millisecond);
    return buf;
}

std::string TLogFileMemt::FormatLine(const DateTime& time, std::uint32_t threadId,
                                     std::string_view text) {
    char tid[16];
    // At least four upper-case hex digits, e.g. thread 255 gives 0x00FF.
    std::snprintf(tid, sizeof tid, "%04X", threadId);
    std::string line = TimeStamp(time);
    line += ", Thread 0x";
    line += tid;
    line += ", ";
    line += text;
    return line;
}

bool TLogFileMemt::Start() {
    std::lock_guard lock(mutex_);
    // A second Start while active changes nothing and reports success.
    if (active_) return true;
    if (makeFolder_) {
        // Private to the user, as the rest of the program's state.
        std::error_code ec;
        // Permissions are set only when this call created the folder; an existing folder keeps its
        // own.
        if (std::filesystem::create_directories(config_.folder, ec))
            std::filesystem::permissions(config_.folder, std::filesystem::perms::owner_all, ec);
    }
    auto writer =
        std::make_unique<Writer>(FilePath(), config_.folder, config_.name, config_.extension,
                                 config_.sizeLimit, config_.keepRolled, [this] { return Now(); });
    if (!writer->Open()) return false;

    // Stays as zeros when the program file can't be read.
    std::string modified = "00-00-00 00:00:00";
    struct stat st {};
    if (::stat(config_.programFile.c_str(), &st) == 0) {
        std::tm tm{};
        localtime_r(&st.st_mtime, &tm);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02d-%02d-%02d %02d:%02d:%02d", tm.tm_year % 100,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        modified = buf;
    }
    // The banner is written directly, before the writer thread exists, so it always comes before
    // any queued line.
    writer->WriteLine("");
    writer->WriteLine(std::string(40, '-'));
    writer->WriteLine(TimeStamp(Now()) + ", " + title_ + " Start, Last Update: " + modified +
                      ", Version: " + GetFileVersionText(config_.programFile));
    writer->WriteLine("");

    writer_ = std::move(writer);
    active_ = true;
    stopping_ = false;
    // The thread starts last, while mutex_ is still held; Run's first lock waits until Start
    // returns.
    thread_ = std::thread([this] { Run(); });
    return true;
}

void TLogFileMemt::Run() {
    std::deque<std::string> lines;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // Asleep until a line or the stop arrives: an idle program wakes nobody.
            wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
            // The loop ends only when the queue is empty and a stop was asked for, so every line
            // queued before Stop is still written.
            if (queue_.empty()) break;
            // All that waits at once: the callers' lock is held for a swap, not for the disk.
            lines.swap(queue_);
            // The lines swapped out no longer count against the queue limit.
            queuedBytes_ = 0;
        }
        for (const std::string& line : lines) writer_->WriteLine(line);
        lines.clear();
    }
    std::string title, note;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock because SetTitle may change the title from another thread.
        title = title_;
        note = DroppedNote();
    }
    // Drops since the last note, which no later line will report.
    if (!note.empty()) writer_->WriteLine(note);
    writer_->WriteLine("");
    writer_->WriteLine(TimeStamp(Now()) + ", " + title + " Shutdown.");
    writer_->WriteLine(std::string(40, '-'));
    writer_->Close();
}

void TLogFileMemt::Stop() {
    {
        std::lock_guard lock(mutex_);
        // Stop is a no-op when inactive, so the destructor's call is harmless after an explicit
        // Stop.
        if (!active_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined outside the lock because Run needs mutex_ to drain the queue; the Writer is destroyed
    // only after the thread has finished with it.
    thread_.join();
    std::lock_guard lock(mutex_);
    writer_.reset();
    active_ = false;
    stopping_ = false;
}

int TLogFileMemt::Log(std::string_view text) {
    {
        std::lock_guard lock(mutex_);
        // Checked before formatting to skip the work when inactive; AddLine checks again, since
        // Stop may come in between.
        if (!active_) return -1;
    }
    return AddLine(FormatLine(Now(), CurrentThreadId(), text));
}

int TLogFileMemt::AddLine(std::string line) {
    int size;
    {
        std::lock_guard lock(mutex_);
        if (!active_) return -1;
        // With a 1 MiB limit and 1048500 bytes waiting, a 100-byte line is dropped. The caller
        // gets the current queue length, not -1.
        if (queuedBytes_ + line.size() > config_.queueLimit) {
            ++droppedRun_;
            ++dropped_;
            return static_cast<int>(queue_.size());
        }
        // The first accepted line after drops is preceded by the note; the note's bytes are
        // counted but not checked against the limit.
        if (std::string note = DroppedNote(); !note.empty()) {
            queuedBytes_ += note.size();
            queue_.push_back(std::move(note));
        }
        queuedBytes_ += line.size();
        queue_.push_back(std::move(line));
        size = static_cast<int>(queue_.size());
    }
    // Notified after the lock is released, so the writer does not wake into a held mutex.
    wake_.notify_one();
    return size;
}

std::string TLogFileMemt::DroppedNote() {
    if (droppedRun_ == 0) return {};
    const std::string note =
        FormatLine(Now(), CurrentThreadId(),
                   "Log queue full, " + std::to_string(droppedRun_) + " lines dropped.");
    // Resetting here reports each drop in exactly one note; dropped_ keeps the total.
    droppedRun_ = 0;
    return note;
}

std::uint64_t TLogFileMemt::Dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace ombrix
