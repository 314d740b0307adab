#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/export.h"

namespace platform {

struct SpawnOptions {
    // Folder the child starts in; empty keeps ours.
    std::string workingDirectory;
    // When set, the child's stdout and stderr are appended to this file (0600);
    // otherwise both go to /dev/null. stdin is always /dev/null.
    std::string outputFile;
    // Own session, away from our terminal.
    bool newSession = true;
};

// A started child. The child's descriptors are its three standard ones only.
// Destroying a handle whose child still runs kills and reaps it, unless Detach()
// handed it to the background reaper.
class OMBRIX_PLATFORM_API ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Valid() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    bool Running();

    // Exit status as from waitpid (use WIFEXITED etc.), once reaped.
    std::optional<int> Status() const { return status_; }
    // Waits for the end; returns the wait status.
    int Wait();
    // Waits at most `timeout`; empty when still running.
    std::optional<int> WaitFor(std::chrono::milliseconds timeout);
    bool Terminate();  // SIGTERM
    bool Kill();       // SIGKILL
    // Leaves the child running; it is reaped in the background when it ends,
    // and onExit (when given) is called there with its wait status.
    void Detach(std::function<void(int status)> onExit = {});

    // Used by Spawn.
    ChildProcess(pid_t pid, int pidfd);

private:
    void Reset();
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;
};

// Keeps the environment as it is now as the one every child gets. The program calls
// it first thing, before it sets variables meant for itself alone (Qt's), so that
// the browser and the other programs it starts run with the user's own. Until then
// children get the current environment.
OMBRIX_PLATFORM_API void KeepStartEnvironment();

// Starts argv[0] (an absolute path, or a name looked up in PATH) with the given
// arguments and the kept environment; never through a shell.
OMBRIX_PLATFORM_API std::optional<ChildProcess> Spawn(const std::vector<std::string>& argv,
                                                      const SpawnOptions& options = {},
                                                      std::string* error = nullptr);

}  // namespace platform
