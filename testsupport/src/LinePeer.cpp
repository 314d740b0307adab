/*
 * Runs a child process whose standard output a reader thread splits into lines, kept in lines_
 * under mutex_ and announced on cv_. Waiters check the lines with a predicate whenever new ones
 * arrive, until it holds, the child's output ends or the limit passes. Destruction sends the quit
 * line, closes the child's input, kills the child if it has not ended within ten seconds, and then
 * joins the reader.
 */
#include "testsupport/LinePeer.h"

#include <unistd.h>

#include <stdexcept>

namespace ombrix::testsupport {
namespace {

bool StartsWith(const std::string& line, std::string_view prefix) {
    return line.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

LinePeer::LinePeer(const std::vector<std::string>& argv, const ProcessOptions& options,
                   std::string quitLine)
    : quitLine_(std::move(quitLine)) {
    std::string error;
    ProcessOptions piped = options;
    // Send writes to the child's input, so a pipe is needed whatever the options say.
    piped.pipeStdin = true;
    process_ = PipedProcess::Start(argv, piped, &error);
    if (!process_.Started()) throw std::runtime_error(error);
    // The reader starts only once process_ holds the child, since it reads from process_.Out().
    reader_ = std::thread([this] { Read(); });
}

LinePeer::~LinePeer() {
    if (!quitLine_.empty()) process_.Send(quitLine_);
    process_.CloseInput();
    if (!process_.WaitFor(std::chrono::seconds(10))) {
        process_.Kill();
        process_.Wait();
    }
    // The reader ends when the last writer of the pipe (the child) is gone.
    reader_.join();
}

void LinePeer::Read() {
    std::string partial;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(process_.Out(), buf, sizeof buf);
        // End of output or a read error stops the reader; bytes after the last newline are
        // dropped.
        if (n <= 0) break;
        partial.append(buf, static_cast<size_t>(n));
        size_t nl;
        bool added = false;
        while ((nl = partial.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            lines_.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
            added = true;
        }
        // One notification per read, after all of its lines are stored.
        if (added) cv_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
}

bool LinePeer::Send(std::string_view line) {
    return process_.Send(line);
}

LinePeer::Lines LinePeer::Printed() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

size_t LinePeer::Count(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) n += StartsWith(l, prefix);
    return n;
}

bool LinePeer::WaitUntil(const std::function<bool(const Lines&)>& done,
                         std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // done is asked once per change only: it may take what it found. A peer
    // that ended prints nothing more, so there is no use waiting for it.
    bool found = false;
    cv_.wait_for(lock, limit, [&] {
        // wait_for asks the predicate before its first wait, so lines already printed are found
        // without waiting.
        found = done(lines_);
        return found || ended_;
    });
    return found;
}

std::optional<std::string> LinePeer::WaitLine(std::string_view prefix, size_t nth,
                                              std::chrono::milliseconds limit) {
    std::optional<std::string> found;
    WaitUntil(
        [&](const Lines& lines) {
            size_t seen = 0;
            for (const auto& l : lines) {
                // nth counts from 0: nth 1 takes the second line that starts with prefix.
                if (StartsWith(l, prefix) && seen++ == nth) {
                    found = l;
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

}  // namespace ombrix::testsupport
