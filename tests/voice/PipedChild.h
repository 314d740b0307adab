// Starting a client process of the voice tests with its stdin and stdout on pipes.
#pragma once

#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace voicetest {

// Starts args[0]; its environment is env followed by ours without the
// variables whose names start with one of dropPrefixes (the test's own
// sound and media settings must not leak into the child). Returns the pid,
// -1 when it could not start; toChild and fromChild are our ends of the pipes.
inline pid_t SpawnPiped(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::vector<std::string>& dropPrefixes, int& toChild,
                        int& fromChild) {
    toChild = fromChild = -1;
    int in[2], out[2];
    if (pipe(in) != 0) return -1;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> envs = env;
    for (char** e = environ; *e; ++e) {
        const std::string s = *e;
        bool drop = false;
        for (const auto& prefix : dropPrefixes) drop = drop || s.rfind(prefix, 0) == 0;
        if (!drop) envs.push_back(s);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    toChild = in[1];
    fromChild = out[0];
    return pid;
}

}  // namespace voicetest
