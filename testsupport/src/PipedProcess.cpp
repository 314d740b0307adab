/*
 * Starts a child with posix_spawnp, its standard input and output joined to pipes, and owns the
 * child and our pipe ends until they are released or the object goes. Start builds the pipes, file
 * actions, argument list and environment; Write and Send feed the input pipe with SIGPIPE held
 * back. Wait and WaitFor reap the child once and keep its status in status_, which Close,
 * Terminate and Kill check so a reaped child is not signalled. Moving or releasing leaves the
 * source empty, so one object alone closes the ends and reaps.
 */
#include "testsupport/PipedProcess.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace ombrix::testsupport {
namespace {

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    // Setting -1 makes a second close of the same member do nothing.
    fd = -1;
}

}  // namespace

PipedProcess::~PipedProcess() {
    Close();
}

PipedProcess::PipedProcess(PipedProcess&& other) noexcept
    : pid_(other.pid_), in_(other.in_), out_(other.out_), status_(other.status_) {
    other.pid_ = -1;
    other.in_ = other.out_ = -1;
    // The source is left empty, so its destruction neither kills nor closes what moved.
    other.status_.reset();
}

PipedProcess& PipedProcess::operator=(PipedProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and reaped before the other one is taken over.
        Close();
        pid_ = other.pid_;
        in_ = other.in_;
        out_ = other.out_;
        status_ = other.status_;
        other.pid_ = -1;
        other.in_ = other.out_ = -1;
        other.status_.reset();
    }
    return *this;
}

void PipedProcess::Close() {
    CloseFd(in_);
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        Wait();
    }
    CloseFd(out_);
    pid_ = -1;
}

PipedProcess PipedProcess::Start(const std::vector<std::string>& argv,
                                 const ProcessOptions& options, std::string* error) {
    PipedProcess p;
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return PipedProcess{};
    };
    // posix_spawnp needs a program in argv[0].
    if (argv.empty()) return fail("nothing to start");
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // Without pipeStdin, in stays {-1, -1}, so the CloseFd calls on it below do nothing.
    if (options.pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) return fail(std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        const std::string why = std::strerror(errno);
        CloseFd(in[0]);
        CloseFd(in[1]);
        return fail(why);
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (options.pipeStdin)
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The descriptors dup2 makes in the child lose close-on-exec, so of these pipes the child
    // keeps only its standard input, output and error.
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    if (options.stderrToStdout) posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);

    // The given variables come first, then each of ours whose name starts with no dropped prefix;
    // a name in both is passed twice.
    std::vector<std::string> env = options.env;
    for (char** e = environ; *e; ++e) {
        const std::string_view s = *e;
        bool drop = false;
        for (const auto& prefix : options.dropEnvPrefixes) drop = drop || s.starts_with(prefix);
        if (!drop) env.emplace_back(s);
    }
    // The copies give the non-const char* that posix_spawnp takes; args and env must outlive the
    // call.
    std::vector<std::string> args = argv;
    std::vector<char*> argp, envp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // Closing the child's ends here lets our reader see end of file when the child ends, and the
    // child see end of input when in_ is closed.
    CloseFd(in[0]);
    CloseFd(out[1]);
    if (rc != 0) {
        CloseFd(in[1]);
        CloseFd(out[0]);
        // posix_spawnp returns its error number instead of setting errno.
        return fail("cannot start " + args[0] + ": " + std::strerror(rc));
    }
    p.pid_ = pid;
    p.in_ = in[1];
    p.out_ = out[0];
    return p;
}

bool PipedProcess::Send(std::string_view line) {
    std::string text(line);
    text += '\n';
    return Write(text);
}

bool PipedProcess::Write(std::string_view text) {
    if (in_ < 0) return false;
    // A child that already ended must not take the test down with SIGPIPE: the
    // signal is held back during the write and a pending one is taken away.
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            if (errno == EPIPE) {
                const timespec none{};
                // A zero timeout takes a pending SIGPIPE away without waiting, so restoring the
                // mask below does not deliver it.
                sigtimedwait(&pipeSignal, nullptr, &none);
            }
            break;
        }
        done += size_t(n);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void PipedProcess::CloseInput() {
    CloseFd(in_);
}

int PipedProcess::Wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        // The status is kept, so later calls return it without waiting again.
        if (errno != EINTR) return -1;
    }
    status_ = status;
    return status;
}

std::optional<int> PipedProcess::WaitFor(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    // Returns -1, not empty, when there is no child or waitpid fails, so a value is not always a
    // wait status.
    if (pid_ <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = status;
            return status_;
        }
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        // Polls every 5 ms with WNOHANG, which returns 0 while the child runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

PipedProcess::Handles PipedProcess::Release() {
    Handles h{pid_, in_, out_};
    pid_ = -1;
    in_ = out_ = -1;
    // With pid_ at -1 and no status, the destructor leaves the released child alone.
    status_.reset();
    return h;
}

void PipedProcess::Terminate() {
    // A reaped child's pid may belong to another process by now, so it is not signalled.
    if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
}

void PipedProcess::Kill() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

}  // namespace ombrix::testsupport
