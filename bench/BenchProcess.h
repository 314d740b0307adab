// Helpers of the benchmarks that run peers as separate processes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace benchutil {

// An even UDP port that was free on ip a moment ago (RTP takes it, RTCP the next).
inline int FreeEvenPort(const char* ip) {
    for (int i = 0; i < 50; ++i) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        close(s);
        const int port = ntohs(a.sin_port);
        if (port % 2 == 0 && port < 65000) return port;
    }
    return 0;
}

// A child with its stdin and stdout on pipes; pid -1 when it could not start.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
};

// Starts args[0] with args; the environment is env followed by ours, without
// the variables whose names start with dropPrefix (none when empty).
inline Child SpawnPiped(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::string& dropPrefix = {}) {
    Child c;
    int in[2], out[2];
    if (pipe(in) != 0) return c;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return c;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> envs = env;
    for (char** e = environ; *e; ++e)
        if (dropPrefix.empty() || std::string(*e).rfind(dropPrefix, 0) != 0) envs.push_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&c.pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
        c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    c.in = in[1];
    c.out = out[0];
    return c;
}

}  // namespace benchutil
