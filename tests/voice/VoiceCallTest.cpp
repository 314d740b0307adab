// Two client processes call each other through libmorvandel against the
// in-process local service (call routing and the external-address responder).
// Each microphone is a WAV tone, each speaker a WAV recording searched for the
// other side's tone.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioAnalysis.h"
#include "Loopback.h"
#include "localservice/config.h"
#include "localservice/local_service.h"
#include "localservice_calls/CallRouter.h"
#include "localservice_media/ExternalAddressResponder.h"

extern char** environ;

namespace voicetest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kToneA = 1000, kToneB = 1600, kRingback = 450;

// A client process; its stdout lines are collected by a reader thread.
class Client {
public:
    Client(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> envs = env;
        for (char** e = environ; *e; ++e) {
            const std::string s = *e;
            if (s.rfind("OMBRIX_SOUND", 0) != 0 && s.rfind("MORVANDEL_", 0) != 0) envs.push_back(s);
        }
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        reader_ = std::thread([this] { Read(); });
    }
    ~Client() {
        if (pid_ > 0) {
            Send("quit");
            for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(100ms);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(toChild_);
        if (reader_.joinable()) reader_.join();
        close(fromChild_);
    }
    void Send(const std::string& line) {
        const std::string text = line + "\n";
        (void)!write(toChild_, text.data(), text.size());
    }
    // Waits (30 s at most) for a line equal to text, counting from the first.
    bool WaitFor(const std::string& text, size_t nth = 0) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 30s, [&] {
            size_t n = 0;
            for (auto& l : lines_)
                if (l == text && n++ == nth) return true;
            return false;
        });
    }
    bool Command(const std::string& line) {
        Send(line);
        return WaitFor("result " + line.substr(0, line.find(' ')) + " 0");
    }

private:
    void Read() {
        std::string partial;
        char buf[256];
        for (;;) {
            const ssize_t n = read(fromChild_, buf, sizeof buf);
            if (n <= 0) break;
            partial.append(buf, size_t(n));
            size_t pos;
            while ((pos = partial.find('\n')) != std::string::npos) {
                std::lock_guard lock(mu_);
                lines_.push_back(partial.substr(0, pos));
                partial.erase(0, pos + 1);
                cv_.notify_all();
            }
        }
    }

    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

struct CallCase {
    const char* name;
    int codec, srtp;
    int service;  // last octet of the service's address; the responder is on its port 18160
    int ipA;
    int ipB;
};

class VoiceCallTest : public ::testing::TestWithParam<CallCase> {
protected:
    void SetUp() override {
        const CallCase& c = GetParam();
        dir_ = fs::temp_directory_path() / ("voicecall-" + std::to_string(getpid()) + "-" + c.name);
        fs::create_directories(dir_);
        ASSERT_TRUE(WriteTone((dir_ / "micA.wav").string(), kToneA, 60));
        ASSERT_TRUE(WriteTone((dir_ / "micB.wav").string(), kToneB, 60));
        auto r = localservice::ParseConfig(
            "[account]\nnumber = 10001\npassword = alice\n"
            "[account]\nnumber = 10002\npassword = bob\n");
        ASSERT_FALSE(r.error);
        svc_ = std::make_unique<localservice::LocalService>(*r.config);
        localservice::InstallCallRouting(*svc_);
        svc_->AddComponent(std::make_unique<localservice::ExternalAddressResponder>());
        svc_->Start(Loopback(c.service));
    }
    void TearDown() override {
        svc_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::unique_ptr<Client> Spawn(const char* number, const char* password, int ipLast,
                                  const char* side) {
        const std::string ip = Loopback(ipLast);
        const CallCase& c = GetParam();
        const std::string locator =
            Loopback(c.service) + ":" + std::to_string(svc_->LocatorPort());
        auto client = std::make_unique<Client>(
            std::vector<std::string>{VOICE_CALL_PEER_EXE, number, password, std::to_string(c.codec),
                                     std::to_string(c.srtp)},
            std::vector<std::string>{
                "MORVANDEL_LOCATOR1=" + locator, "MORVANDEL_LOCATOR2=" + locator,
                "MORVANDEL_APPDIR=" + dir_.string(), std::string("MORVANDEL_MEDIA_BIND=") + ip,
                "OMBRIX_SOUND=wav",
                "OMBRIX_SOUND_WAV_IN=" + (dir_ / ("mic" + std::string(side) + ".wav")).string(),
                "OMBRIX_SOUND_WAV_OUT=" + (dir_ / ("spk" + std::string(side) + ".wav")).string()});
        return client;
    }

    fs::path dir_;
    std::unique_ptr<localservice::LocalService> svc_;
};

TEST_P(VoiceCallTest, CallerHearsRingbackThenBothHearEachOther) {
    const CallCase& c = GetParam();
    {
        auto a = Spawn("10001", "alice", c.ipA, "A");
        auto b = Spawn("10002", "bob", c.ipB, "B");
        ASSERT_TRUE(a->WaitFor("event 1")) << "A logged in";
        ASSERT_TRUE(b->WaitFor("event 1")) << "B logged in";
        ASSERT_TRUE(a->Command("setup"));
        ASSERT_TRUE(b->Command("setup"));

        ASSERT_TRUE(a->Command("call 10002"));
        ASSERT_TRUE(b->WaitFor("event 4")) << "B rings";
        ASSERT_TRUE(a->WaitFor("event 5")) << "A hears B ringing";
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(b->Command("answer"));
        ASSERT_TRUE(a->WaitFor("event 7"));
        ASSERT_TRUE(b->WaitFor("event 7"));
        std::this_thread::sleep_for(2500ms);
        ASSERT_TRUE(a->Command("hangup"));
        ASSERT_TRUE(b->WaitFor("event 6"));
    }
    ToneReport aHearsB, aHearsRing, bHearsA;
    ASSERT_TRUE(AnalyseTone((dir_ / "spkA.wav").string(), kToneB, aHearsB));
    ASSERT_TRUE(AnalyseTone((dir_ / "spkA.wav").string(), kRingback, aHearsRing));
    ASSERT_TRUE(AnalyseTone((dir_ / "spkB.wav").string(), kToneA, bHearsA));
    SCOPED_TRACE("A hears B " + std::to_string(aHearsB.toneSeconds) + " s, B hears A " +
                 std::to_string(bHearsA.toneSeconds) + " s, ring-back " +
                 std::to_string(aHearsRing.toneSeconds) + " s");
    // About 2.5 s of talking; the set-up and tear-down messages add a little.
    EXPECT_GT(aHearsB.toneSeconds, 1.5);
    EXPECT_LT(aHearsB.toneSeconds, 3.5);
    EXPECT_GT(bHearsA.toneSeconds, 1.5);
    EXPECT_LT(bHearsA.toneSeconds, 3.5);
    EXPECT_GT(aHearsRing.toneSeconds, 0.5);
    EXPECT_LT(aHearsRing.firstToneAt, aHearsB.firstToneAt);
}

void PrintTo(const CallCase& c, std::ostream* os) {
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Codecs, VoiceCallTest,
                         ::testing::Values(CallCase{"OpusNarrow", 17, 0, 30, 31, 32},
                                           CallCase{"OpusNarrowSrtp", 17, 1, 33, 34, 35},
                                           CallCase{"G729", 3, 0, 36, 37, 38},
                                           CallCase{"G729Srtp", 3, 1, 39, 40, 41},
                                           CallCase{"OpusWide", 16, 0, 42, 43, 44},
                                           CallCase{"OpusWideSrtp", 16, 1, 45, 46, 47}),
                         [](const ::testing::TestParamInfo<CallCase>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
}  // namespace voicetest
