// The service's executable as a user runs it, for tests: started with its own ports, its
// output (stdout and the log) collected, and clients that speak to it from a loopback
// address of their choice.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dsproto/Value.h"
#include "testsupport/PipedProcess.h"

namespace lsproc {

using namespace std::chrono_literals;

class ServiceProcess {
public:
    // Starts the demo accounts' service with extra arguments, through `launcher` when one is
    // given (a program that runs the rest of its command line); Ready() once every port is
    // known, or the child ended first.
    explicit ServiceProcess(const std::vector<std::string>& extra,
                            const std::vector<std::string>& launcher = {});
    bool Ready() const { return ports_.size() == 4; }
    std::uint16_t Port(const std::string& name) const;
    pid_t Pid() const { return child_.Pid(); }

    // Reads what the child wrote within the wait.
    void Pump(std::chrono::milliseconds wait = 0ms);
    // True once text appeared in the output.
    bool WaitOutput(const std::string& text, std::chrono::milliseconds limit = 30s);
    const std::string& Output() const { return output_; }
    // The child's exit status once it ended by itself within the limit.
    std::optional<int> WaitExit(std::chrono::milliseconds limit = 30s);
    // SIGTERM; the exit status.
    int Stop();
    void Kill();

private:
    ombrix::testsupport::PipedProcess child_;
    std::string output_;
    std::map<std::string, std::uint16_t> ports_;
    bool ended_ = false;
};

// A TCP connection from the loopback address `from` to 127.0.0.1:port, blocking; -1 when
// refused.
int ConnectFrom(const std::string& from, std::uint16_t port);

// One data-server command as the demo user alice (10001), from `from`; nullopt when the link
// failed.
std::optional<dsproto::Array> AskData(const std::string& from, std::uint16_t port,
                                      dsproto::Array command);
// alice's friend group names; empty when the request failed.
std::vector<std::string> GroupNames(const std::string& from, std::uint16_t port);
// A login of alice from `from`: true when the registration is confirmed.
bool LogIn(const std::string& from, std::uint16_t signallingPort);

// "VmRSS" or "VmHWM" of a process, in KiB; 0 when unknown.
long MemoryKiB(pid_t pid, const char* field);

}  // namespace lsproc
