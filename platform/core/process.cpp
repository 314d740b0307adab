/*
 * Starts programs and keeps track of them until they end. Spawn builds a posix_spawn request:
 * standard input from /dev/null, output to a file or /dev/null, error joined to output, and no
 * other descriptors. It uses the environment saved by KeepStartEnvironment, or the current one if
 * none was saved. The returned ChildProcess owns the pid and, where the kernel offers it, a pidfd.
 * The ChildProcess waits for, signals or kills its child, and kills any child still unreaped when
 * it is dropped. Detach hands the child to a background reaper thread, which reaps it later and
 * reports its wait status.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "text_util.h"

extern char** environ;

namespace platform {

namespace {

// Returns -1 where the syscall number is not defined or the call fails; WaitFor then falls back to
// short sleeps instead of polling the descriptor.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Reaps children whose handles let them go, so none is left a zombie.
class Reaper {
public:
    // A function-local static, so its destructor runs at process exit; that stops and joins the
    // thread.
    static Reaper& Get() {
        static Reaper r;
        return r;
    }
    // The thread is started only when the first child is added. The notify wakes a Loop that is
    // waiting with an empty list, so it scans the new child at once.
    void Add(pid_t pid, std::function<void(int)> onExit) {
        std::lock_guard lock(mutex_);
        pids_.push_back({pid, std::move(onExit)});
        if (!thread_.joinable())
            thread_ = std::thread([this] {
                pthread_setname_np(pthread_self(), "reaper");
                Loop();
            });
        cv_.notify_all();
    }
    // stop_ is set under the lock so Loop cannot miss it between its check and its wait. The join
    // happens outside the lock because Loop needs the lock to leave its wait.
    ~Reaper() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    // Holds the mutex for the whole loop except while waiting and while calling listeners. Each
    // pass probes every child with WNOHANG, so no single child blocks the others.
    void Loop() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            std::vector<std::pair<std::function<void(int)>, int>> ended;
            std::erase_if(pids_, [&ended](Child& c) {
                int st = 0;
                const pid_t r = waitpid(c.pid, &st, WNOHANG);
                if (r == c.pid && c.onExit) ended.emplace_back(std::move(c.onExit), st);
                // A child leaves the list once it is reaped, or once ECHILD says it is no longer
                // ours to wait for. Only the first case calls its listener, with the raw wait
                // status.
                return r == c.pid || (r < 0 && errno == ECHILD);
            });
            if (!ended.empty()) {
                // Told without the lock: a listener may start the next child.
                lock.unlock();
                for (auto& [fn, st] : ended) fn(st);
                lock.lock();
                // Rescans at once rather than sleeping, since a listener may have added children
                // while the lock was free.
                continue;
            }
            // With nothing to reap it sleeps until a child is added: no wake-ups all day
            // once the first one has gone.
            if (pids_.empty())
                cv_.wait(lock);
            else
                cv_.wait_for(lock, std::chrono::milliseconds(200));
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    struct Child {
        pid_t pid;
        std::function<void(int)> onExit;
    };
    std::vector<Child> pids_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

// pidfd may be -1; every method then works from the pid alone.
ChildProcess::ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

// A child that is still unreaped is killed with SIGKILL and waited for. Dropping a ChildProcess
// therefore never leaves a running child or a zombie; use Detach to let it live on.
ChildProcess::~ChildProcess() {
    if (Valid() && !status_) {
        Kill();
        Wait();
    }
    Reset();
}

// The source is left with pid -1 and pidfd -1, so its destructor neither kills nor closes
// anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

// The child this object held before is treated as in the destructor, killed and reaped, before the
// other's is taken over.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (Valid() && !status_) {
            Kill();
            Wait();
        }
        Reset();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

// Closes the pidfd and forgets the child without waiting for it.
void ChildProcess::Reset() {
    if (pidfd_ >= 0) close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
    status_.reset();
}

// A zero timeout makes WaitFor a single non-blocking probe. Once a status is cached the answer is
// false without any system call.
bool ChildProcess::Running() {
    if (!Valid() || status_) return false;
    return !WaitFor(std::chrono::milliseconds(0)).has_value();
}

// The result is the raw waitpid status, to be read with WIFEXITED and similar macros. A failure
// other than EINTR is cached as -1, so later calls return -1 without waiting again.
int ChildProcess::Wait() {
    if (status_) return *status_;
    if (!Valid()) return -1;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? st : -1;
    return *status_;
}

// With a pidfd each poll wakes as soon as the child exits, but lasts at most 1000 ms so the
// deadline is checked again. With a timeout of 2500 ms, polls of 1000, 1000 and 500 ms are made.
// Without a pidfd it sleeps 10 ms at a time.
std::optional<int> ChildProcess::WaitFor(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (!Valid()) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = st;
            return status_;
        }
        if (r < 0 && errno != EINTR) {
            status_ = -1;
            return status_;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A zero or negative timeout returns after the single probe above.
        if (left.count() <= 0) return std::nullopt;
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
}

// No signal is sent once the child has been reaped by this object, since its pid could then belong
// to another process.
bool ChildProcess::Terminate() {
    return Valid() && !status_ && kill(pid_, SIGTERM) == 0;
}

bool ChildProcess::Kill() {
    return Valid() && !status_ && kill(pid_, SIGKILL) == 0;
}

// Ownership of a running child moves to the Reaper, which calls onExit on its own thread. If the
// child had already been reaped here, onExit runs at once on the calling thread. An invalid object
// never calls it.
void ChildProcess::Detach(std::function<void(int status)> onExit) {
    if (Valid() && !status_) {
        Reaper::Get().Add(pid_, std::move(onExit));
    } else if (onExit && status_) {
        onExit(*status_);
    }
    Reset();
}

namespace {

// vars stays empty until KeepStartEnvironment runs. Spawn checks has_value to choose between the
// snapshot and the live environ.
struct StartEnvironment {
    std::mutex mutex;
    std::optional<std::vector<std::string>> vars;
};

StartEnvironment& KeptEnvironment() {
    static StartEnvironment env;
    return env;
}

}  // namespace

// Saves a copy of the environment as it is now. Later Spawn calls pass this copy instead of
// environ, even if the process has since changed its variables. A second call replaces the copy.
void KeepStartEnvironment() {
    std::vector<std::string> vars;
    for (char** e = environ; e && *e; ++e) vars.emplace_back(*e);
    auto& kept = KeptEnvironment();
    std::lock_guard<std::mutex> lock(kept.mutex);
    kept.vars = std::move(vars);
}

std::optional<ChildProcess> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options,
                                  std::string* error) {
    auto fail = [&](const std::string& what, int err) -> std::optional<ChildProcess> {
        if (error) *error = what + ": " + detail::ErrnoText(err);
        return std::nullopt;
    };
    // EINVAL is used only to give the error text its wording.
    if (argv.empty() || argv[0].empty()) return fail("no program to start", EINVAL);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Destroys both spawn objects on every return path, including the failed spawn below.
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* t;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(a);
            posix_spawnattr_destroy(t);
        }
    } cleanup{&actions, &attr};

    // Descriptor 0 in the child reads from /dev/null, so the child never reads our input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!options.outputFile.empty()) {
        // Appends, and creates the file with mode 0600 if missing, so several runs add to one log.
        posix_spawn_file_actions_addopen(&actions, 1, options.outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!options.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }
    // The child inherits nothing of ours beyond its standard descriptors.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // SETSIGMASK with an empty set unblocks every signal in the child. SETSIGDEF resets the four
    // listed signals to their default action, so a signal this process ignores is not inherited as
    // ignored across exec.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.newSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The kept environment, copied so that it stays valid while the child starts.
    std::vector<std::string> keptVars;
    bool haveKept = false;
    {
        auto& kept = KeptEnvironment();
        std::lock_guard<std::mutex> lock(kept.mutex);
        // Copied under the lock, so a concurrent KeepStartEnvironment cannot free the strings
        // while the child is starting.
        if ((haveKept = kept.vars.has_value())) keptVars = *kept.vars;
    }
    std::vector<char*> envp;
    for (auto& v : keptVars) envp.push_back(v.data());
    envp.push_back(nullptr);
    char** env = haveKept ? envp.data() : environ;

    pid_t pid = -1;
    // A name with a slash is run as a path; a bare name is searched for in PATH by posix_spawnp.
    int rc = argv[0].find('/') != std::string::npos
                 ? posix_spawn(&pid, args[0], &actions, &attr, args.data(), env)
                 : posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env);
    // posix_spawn returns the error number itself rather than setting errno, so rc is what gets
    // passed on.
    if (rc != 0) return fail("cannot start " + argv[0], rc);
    return ChildProcess(pid, PidfdOpen(pid));
}

}  // namespace platform
