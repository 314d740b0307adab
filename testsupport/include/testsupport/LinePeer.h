// A peer process steered by lines on its standard input that answers with
// lines on its standard output; a thread of ours collects what it prints.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testsupport/PipedProcess.h"

namespace ombrix::testsupport {

class LinePeer {
public:
    using Lines = std::vector<std::string>;

    // Throws std::runtime_error when the process cannot start. quitLine, when
    // not empty, is sent before the input is closed at the end.
    LinePeer(const std::vector<std::string>& argv, const ProcessOptions& options = {},
             std::string quitLine = {});
    // Asks the peer to end, waits up to ten seconds, then kills it.
    ~LinePeer();
    LinePeer(const LinePeer&) = delete;
    LinePeer& operator=(const LinePeer&) = delete;

    bool Send(std::string_view line);
    Lines Printed() const;
    size_t Count(std::string_view prefix) const;
    // Waits until done(lines printed so far) holds; false on time-out or when
    // the peer's output ended without it. done runs under the lock, once for
    // each wake-up, and may mark what it took.
    bool WaitUntil(const std::function<bool(const Lines&)>& done, std::chrono::milliseconds limit);
    // The nth (0-based) line that starts with prefix, waiting for it.
    std::optional<std::string> WaitLine(std::string_view prefix, size_t nth,
                                        std::chrono::milliseconds limit);
    PipedProcess& Process() { return process_; }

private:
    void Read();

    PipedProcess process_;
    std::string quitLine_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    Lines lines_;
    bool ended_ = false;  // its output reached its end
    std::thread reader_;
};

}  // namespace ombrix::testsupport
