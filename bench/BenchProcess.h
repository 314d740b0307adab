// Helpers of the benchmarks that run peers as separate processes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/FreePort.h"
#include "testsupport/PipedProcess.h"

namespace benchutil {

// An even UDP port that was free on ip a moment ago (RTP takes it, RTCP the next).
inline int FreeEvenPort(const char* ip) {
    return ombrix::testsupport::FreeEvenUdpPort(ip);
}

// A child with its stdin and stdout on pipes; pid -1 when it could not start.
// The benchmark closes the pipes and reaps the child itself (wait4 gives its CPU time).
using Child = ombrix::testsupport::PipedProcess::Handles;

// Starts args[0] with args; the environment is env followed by ours, without
// the variables whose names start with dropPrefix (none when empty).
inline Child SpawnPiped(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::string& dropPrefix = {}) {
    ombrix::testsupport::ProcessOptions options;
    options.env = env;
    if (!dropPrefix.empty()) options.dropEnvPrefixes = {dropPrefix};
    return ombrix::testsupport::PipedProcess::Start(args, options).Release();
}

// The peak resident set of a running process in MB (VmHWM); 0 when it is gone. Not the
// child's ru_maxrss: exec keeps the high-water mark of the image it replaces, and a spawned
// child's first image is the benchmark's own address space.
inline double PeakRssMb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            double kb = 0;
            status >> kb;
            return kb / 1024;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

// Reads a child's peak resident set every 50 ms until stopped, keeping the last figure
// (the mark only grows); for children that end on their own.
class PeakRssWatch {
public:
    explicit PeakRssWatch(pid_t pid)
        : thread_([this, pid] {
              while (!stop_) {
                  if (const double mb = PeakRssMb(pid); mb > 0) peak_ = mb;
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
          }) {}
    ~PeakRssWatch() { finish(); }
    PeakRssWatch(const PeakRssWatch&) = delete;
    PeakRssWatch& operator=(const PeakRssWatch&) = delete;
    double finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<double> peak_{0};
    std::thread thread_;
};

}  // namespace benchutil
