// A peer process of a test with its standard input and output on pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::testsupport {

struct ProcessOptions {
    // Variables ("NAME=value") given to the child before ours.
    std::vector<std::string> env;
    // Our variables whose names start with one of these are not passed on.
    std::vector<std::string> dropEnvPrefixes;
    // Without a pipe the child's standard input is /dev/null.
    bool pipeStdin = true;
    bool stderrToStdout = false;
};

// Move-only. Destroying a child that still runs kills and reaps it; the pipes
// are closed with it. Our pipe ends are close-on-exec, so no other child
// inherits them.
class PipedProcess {
public:
    PipedProcess() = default;
    ~PipedProcess();
    PipedProcess(PipedProcess&& other) noexcept;
    PipedProcess& operator=(PipedProcess&& other) noexcept;
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;

    // Starts argv[0] (a path, or a name looked up in PATH) with argv, never
    // through a shell. Not Started() on failure, with a reason when asked.
    static PipedProcess Start(const std::vector<std::string>& argv,
                              const ProcessOptions& options = {}, std::string* error = nullptr);

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // Our ends: write to In(), read from Out(); -1 when closed.
    int In() const { return in_; }
    int Out() const { return out_; }

    // Writes the bytes; false when the child no longer reads.
    bool Write(std::string_view bytes);
    // Writes the line and a newline.
    bool Send(std::string_view line);
    // The child sees the end of its input.
    void CloseInput();
    // Waits for the end; returns the wait status (-1 when there is no child).
    int Wait();
    // Waits at most timeout; empty when it still runs.
    std::optional<int> WaitFor(std::chrono::milliseconds timeout);
    void Terminate();  // SIGTERM
    void Kill();       // SIGKILL

    struct Handles {
        pid_t pid = -1;
        int in = -1, out = -1;
    };
    // Hands the child and our pipe ends to the caller, who closes them and
    // reaps the child (with wait4 for its resource use, say).
    Handles Release();

private:
    void Close();
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::optional<int> status_;
};

}  // namespace ombrix::testsupport
