#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "raw_client.h"

using namespace lstest;

namespace {

// Reads the child's stdout until both address lines are there.
bool ReadPorts(int fd, std::uint16_t& locator, std::uint16_t& signalling) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        text.append(buf, static_cast<std::size_t>(n));
        auto l = text.find("locator 127.0.0.1:");
        auto s = text.find("signalling 127.0.0.1:");
        if (l != std::string::npos && s != std::string::npos &&
            text.find('\n', s) != std::string::npos) {
            locator = static_cast<std::uint16_t>(std::stoi(text.substr(l + 18)));
            signalling = static_cast<std::uint16_t>(std::stoi(text.substr(s + 21)));
            return true;
        }
    }
    return false;
}

// Ends the child on every way out of the test.
struct Child {
    pid_t pid = 0;
    int Stop() {
        int status = 0;
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, &status, 0);
            pid = 0;
        }
        return status;
    }
    ~Child() { Stop(); }
};

}  // namespace

TEST(LocalServiceExecutable, ServesTheDemoAccountsUntilTerminated) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {LOCALSERVICE_EXE,
                          "--config",
                          LOCALSERVICE_DEMO,
                          "--locator-port",
                          "0",
                          "--signalling-port",
                          "0",
                          nullptr};
    Child child;
    ASSERT_EQ(posix_spawn(&child.pid, LOCALSERVICE_EXE, &actions, nullptr, const_cast<char**>(argv),
                          environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    std::uint16_t locator = 0, signalling = 0;
    bool started = ReadPorts(out[0], locator, signalling);
    if (started) {
        RawClient c("127.0.0.1", signalling);
        c.Send(RegistrationRequest(1, 0, u"alice", KeyOf("alice")));
        auto raw = c.ReadPacket();
        ASSERT_TRUE(raw);
        Parsed p = Parse(*raw);
        EXPECT_EQ(p.code, 2);
        EXPECT_EQ(p.Int(3), 10001);
        EXPECT_EQ(p.All(49).size(), 1u);
        EXPECT_NE(locator, 0);
    }
    int status = child.Stop();
    close(out[0]);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
