#include "PeerProcess.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace ombrix::e2e {

PeerProcess::PeerProcess(const std::string& exe, const std::string& number,
                         const std::string& password, uint16_t locatorPort,
                         const std::string& appDir) {
    int down[2], up[2];
    if (pipe(down) != 0) throw std::runtime_error("pipe");
    if (pipe(up) != 0) {
        close(down[0]);
        close(down[1]);
        throw std::runtime_error("pipe");
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "MORVANDEL_", 10) != 0) env.emplace_back(*e);
    env.push_back("MORVANDEL_LOCATOR1=127.0.0.1:" + std::to_string(locatorPort));
    env.push_back("MORVANDEL_APPDIR=" + appDir);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = exe, num = number, pwd = password;
    char* argv[] = {prog.data(), num.data(), pwd.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, down[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, up[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, down[1]);
    posix_spawn_file_actions_addclose(&actions, up[0]);
    const int rc = posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(down[0]);
    close(up[1]);
    toChild_ = down[1];
    fromChild_ = up[0];
    if (rc != 0) {
        close(toChild_);
        close(fromChild_);
        throw std::runtime_error("cannot start " + exe);
    }
    reader_ = std::thread([this] { Reader(); });
}

PeerProcess::~PeerProcess() {
    Send("quit");
    close(toChild_);
    int status = 0;
    waitpid(pid_, &status, 0);
    reader_.join();
    close(fromChild_);
}

void PeerProcess::Send(const std::string& line) {
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(toChild_, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void PeerProcess::Reader() {
    std::string partial;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fromChild_, buf, sizeof(buf));
        if (n <= 0) break;
        partial.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(partial.substr(0, nl));
            }
            partial.erase(0, nl + 1);
            cv_.notify_all();
        }
    }
}

size_t PeerProcess::CountPrefix(const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
}

bool PeerProcess::WaitEvent(int id, size_t nth, std::chrono::milliseconds limit) {
    const std::string prefix = "event " + std::to_string(id) + " ";
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return CountPrefix(prefix) > nth; });
}

int PeerProcess::WaitResult(const std::string& command, size_t nth) {
    const std::string prefix = "result " + command + " ";
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return CountPrefix(prefix) > nth; }))
        return -999;
    size_t seen = 0;
    for (const auto& l : lines_) {
        if (l.rfind(prefix, 0) != 0) continue;
        if (seen++ == nth) return std::stoi(l.substr(prefix.size()));
    }
    return -999;
}

}  // namespace ombrix::e2e
