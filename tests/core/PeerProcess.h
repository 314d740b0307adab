// A second call client in its own process (the call client is one per
// process), steered line by line through its standard input; it prints every
// event it receives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::e2e {

class PeerProcess {
public:
    PeerProcess(const std::string& exe, const std::string& number, const std::string& password,
                uint16_t locatorPort, const std::string& appDir);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    void Send(const std::string& line);
    // Waits for the n-th (0-based) printed line with the event id.
    bool WaitEvent(int id, size_t nth = 0,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Waits for the result line of a command; returns its code (-999 when none came).
    int WaitResult(const std::string& command, size_t nth = 0);

private:
    void Reader();
    size_t CountPrefix(const std::string& prefix);

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

}  // namespace ombrix::e2e
