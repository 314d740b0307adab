// Two and three call-client processes (libmorvandel driven through its exported
// API by call_peer) calling each other through the in-process service.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "localservice/local_service.h"
#include "localservice_calls/CallRouter.h"
#include "testsupport/TempDir.h"

extern char** environ;

using namespace localservice;

namespace {

constexpr auto kWait = std::chrono::seconds(30);

class Peer {
public:
    Peer(const std::string& number, const std::string& password, std::uint16_t locatorPort) {
        dir_ = ombrix::testsupport::MakeTempFolder("call-peer");
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "MORVANDEL_", 10) != 0) env.emplace_back(*e);
        const std::string locator = "127.0.0.1:" + std::to_string(locatorPort);
        env.push_back("MORVANDEL_LOCATOR1=" + locator);
        env.push_back("MORVANDEL_LOCATOR2=" + locator);
        env.push_back("MORVANDEL_APPDIR=" + dir_);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = CALL_PEER_EXE;
        std::vector<char*> argv{exe.data(), const_cast<char*>(number.c_str()),
                                const_cast<char*>(password.c_str()), nullptr};
        const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        if (rc != 0) throw std::runtime_error("spawn");
        reader_ = std::thread([this] { Read(); });
    }

    ~Peer() {
        Send("quit");
        close(toChild_);
        int status = 0;
        waitpid(pid_, &status, 0);
        reader_.join();
        close(fromChild_);
        ::unlink((dir_ + "/Proxy.dat").c_str());
        ::rmdir(dir_.c_str());
    }

    void Send(const std::string& line) {
        const std::string l = line + "\n";
        (void)!write(toChild_, l.data(), l.size());
    }

    // The result code the peer printed for a command (waits for it).
    int Command(const std::string& line) {
        const std::string cmd = line.substr(0, line.find(' '));
        const size_t seen = Count("result " + cmd + " ");
        Send(line);
        int code = -999;
        WaitUntil([&] {
            std::lock_guard lock(mu_);
            size_t n = 0;
            for (const auto& l : lines_)
                if (l.rfind("result " + cmd + " ", 0) == 0 && n++ == seen) {
                    code = std::stoi(l.substr(cmd.size() + 8));
                    return true;
                }
            return false;
        });
        return code;
    }

    // Data of the nth event with this id (hex), waiting for it; nullopt on time-out.
    std::optional<std::string> Event(int id, size_t nth = 0) {
        std::optional<std::string> data;
        WaitUntil([&] {
            data = FindEvent(id, nth);
            return data.has_value();
        });
        return data;
    }
    std::vector<int> EventIds() {
        std::lock_guard lock(mu_);
        std::vector<int> ids;
        for (const auto& l : lines_)
            if (l.rfind("event ", 0) == 0) ids.push_back(std::stoi(l.substr(6)));
        return ids;
    }
    // The reason of the nth talk-end event.
    int EndReason(size_t nth = 0) {
        auto d = Event(6, nth);
        if (!d || d->size() != 8) return -1;
        int32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | std::stoi(d->substr(size_t(i) * 2, 2), nullptr, 16);
        return v;
    }

private:
    std::optional<std::string> FindEvent(int id, size_t nth) {
        std::lock_guard lock(mu_);
        const std::string prefix = "event " + std::to_string(id) + " ";
        size_t n = 0;
        for (const auto& l : lines_)
            if (l.rfind(prefix, 0) == 0 && n++ == nth) return l.substr(prefix.size());
        return std::nullopt;
    }
    size_t Count(const std::string& prefix) {
        std::lock_guard lock(mu_);
        size_t n = 0;
        for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    void WaitUntil(const std::function<bool()>& pred) {
        std::unique_lock lock(waitMu_);
        cv_.wait_for(lock, kWait, [&] { return pred() || eof_; });
    }
    void Read() {
        std::string partial;
        char buf[512];
        for (;;) {
            const ssize_t n = read(fromChild_, buf, sizeof buf);
            if (n <= 0) break;
            partial.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = partial.find('\n')) != std::string::npos) {
                {
                    std::lock_guard lock(mu_);
                    lines_.push_back(partial.substr(0, nl));
                }
                partial.erase(0, nl + 1);
                std::lock_guard lock(waitMu_);
                cv_.notify_all();
            }
        }
        std::lock_guard lock(waitMu_);
        eof_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = 0;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string dir_;
    std::thread reader_;
    std::mutex mu_;
    std::vector<std::string> lines_;
    std::mutex waitMu_;
    std::condition_variable cv_;
    bool eof_ = false;
};

class CallEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = ParseConfig(
            "[account]\nnumber = 10001\npassword = alice\nname = Alice\n"
            "[account]\nnumber = 10002\npassword = bob\nname = Bob\n"
            "[account]\nnumber = 10003\npassword = carol\n");
        ASSERT_FALSE(r.error);
        svc_ = std::make_unique<LocalService>(*r.config);
        InstallCallRouting(*svc_);
        svc_->Start("127.0.0.1");
    }
    void TearDown() override {
        peers_.clear();
        svc_.reset();
    }
    Peer& LoggedIn(const std::string& number, const std::string& password) {
        peers_.push_back(std::make_unique<Peer>(number, password, svc_->LocatorPort()));
        Peer& p = *peers_.back();
        EXPECT_TRUE(p.Event(1).has_value()) << number << " did not log in";
        return p;
    }
    // a calls b's number, b answers, both talk.
    void Talk(Peer& a, Peer& b, const std::string& bNumber, size_t nth) {
        ASSERT_EQ(a.Command("call " + bNumber), 0);
        ASSERT_TRUE(b.Event(16, nth).has_value());
        ASSERT_TRUE(b.Event(4, nth).has_value());
        ASSERT_TRUE(a.Event(5, nth).has_value());
        ASSERT_EQ(b.Command("answer 1"), 0);
        ASSERT_TRUE(a.Event(7, nth).has_value());
        ASSERT_TRUE(b.Event(7, nth).has_value());
    }

    std::unique_ptr<LocalService> svc_;
    std::vector<std::unique_ptr<Peer>> peers_;
};

}  // namespace

TEST_F(CallEndToEndTest, CallAnsweredWithTouchTonesAndHungUpFromEitherSide) {
    Peer& a = LoggedIn("10001", "alice");
    Peer& b = LoggedIn("10002", "bob");

    Talk(a, b, "10002", 0);
    // B was offered the call, then it rang: 16 before 4.
    const auto ids = b.EventIds();
    EXPECT_EQ(std::vector<int>(ids.begin() + 1, ids.begin() + 4), (std::vector<int>{16, 4, 7}));
    ASSERT_EQ(a.Command("dtmf 159#*0"), 0);
    std::string keys;
    for (size_t i = 0; i < 6; ++i) {
        auto d = b.Event(8, i);
        ASSERT_TRUE(d.has_value());
        keys += static_cast<char>(std::stoi(*d, nullptr, 16));
    }
    EXPECT_EQ(keys, "159#*0");
    ASSERT_EQ(a.Command("hangup"), 0);
    EXPECT_EQ(a.EndReason(0), 18);
    EXPECT_EQ(b.EndReason(0), 18);

    // The callee hangs up the next call.
    Talk(a, b, "10002", 1);
    ASSERT_EQ(b.Command("hangup"), 0);
    EXPECT_EQ(b.EndReason(1), 18);
    EXPECT_EQ(a.EndReason(1), 18);
}

TEST_F(CallEndToEndTest, BusyAndUnknownNumbersAreRefused) {
    Peer& a = LoggedIn("10001", "alice");
    Peer& b = LoggedIn("10002", "bob");
    Peer& c = LoggedIn("10003", "carol");
    Talk(a, b, "10002", 0);

    ASSERT_EQ(c.Command("call 10002"), 0);
    EXPECT_EQ(c.EndReason(0), 23);
    ASSERT_EQ(c.Command("call 55555"), 0);
    EXPECT_EQ(c.EndReason(1), callreason::kNoSuchNumber);

    // The busy call was not disturbed.
    ASSERT_EQ(a.Command("dtmf 7"), 0);
    EXPECT_TRUE(b.Event(8).has_value());
    // A ringing call refused by the callee ends the caller's with 25.
    ASSERT_EQ(a.Command("hangup"), 0);
    ASSERT_EQ(c.Command("call 10001"), 0);
    ASSERT_TRUE(a.Event(4, 0).has_value());
    ASSERT_EQ(a.Command("answer 0"), 0);
    EXPECT_EQ(c.EndReason(2), 25);
}
