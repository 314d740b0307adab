// Two processes, each one line's media control with the real voice engine and
// WAV-file sound devices, talk to each other over loopback through their relay
// sockets. Each microphone is a tone; each speaker is recorded and searched for
// the other side's tone.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "AudioAnalysis.h"
#include "Loopback.h"
#include "localservice/local_service.h"
#include "localservice_media/ExternalAddressResponder.h"
#include "testsupport/LinePeer.h"
#include "testsupport/TempDir.h"

namespace voicetest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kToneA = 1000, kToneB = 1600, kRingback = 450;

class Peer {
public:
    Peer(const std::vector<std::string>& args, const std::vector<std::string>& env)
        : peer_(args, {env, {"OMBRIX_SOUND", "MORVANDEL_MEDIA"}}) {}
    // The next line from the child, or "" after 30 s.
    std::string ReadLine() {
        peer_.WaitUntil([&](const auto& lines) { return lines.size() > next_; }, 30s);
        const auto lines = peer_.Printed();
        return next_ < lines.size() ? lines[next_++] : std::string();
    }
    bool Command(const std::string& cmd) {
        if (!peer_.Send(cmd)) return false;
        return ReadLine() == "ok " + cmd.substr(0, cmd.find(' '));
    }
    // Exit status 0 within 30 s.
    bool Quit() {
        if (!Command("quit")) return false;
        const auto status = peer_.Process().WaitFor(30s);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }

private:
    ombrix::testsupport::LinePeer peer_;
    size_t next_ = 0;  // lines already read
};

// Two cores kept busy, which the calling thread and what it starts from now on share: a
// loaded two-core machine, the same on every machine the suite runs on. (With every core of a
// virtual machine kept busy, its host stalls a thread for 5-10 ms a few times a minute,
// whatever its priority.)
class CpuLoad {
public:
    CpuLoad() {
        CPU_ZERO(&before_);
        pinned_ = sched_getaffinity(0, sizeof(before_), &before_) == 0;
        cpu_set_t two;
        CPU_ZERO(&two);
        int taken = 0;
        for (int cpu = 0; pinned_ && cpu < CPU_SETSIZE && taken < 2; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        }
        if (pinned_) pinned_ = sched_setaffinity(0, sizeof(two), &two) == 0;
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] {
                volatile double x = 1;
                while (!stop_.load(std::memory_order_relaxed))
                    for (int k = 0; k < 10000; ++k) x = std::sqrt(x + k);
            });
    }
    ~CpuLoad() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        if (pinned_) sched_setaffinity(0, sizeof(before_), &before_);
    }

private:
    cpu_set_t before_;
    bool pinned_ = false;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

struct CallSetup {
    std::string ipA, ipB;
    int codec = 17;
    int srtp = 0;
    std::string sessionA = "00112233445566778899aabbccddeeff";
    std::string sessionB = "00112233445566778899aabbccddeeff";
    std::chrono::milliseconds ringing = 1500ms;
    std::chrono::milliseconds talking = 2500ms;
};

struct CallResult {
    ToneReport aHearsB, aHearsRingback, bHearsA;
};

class VoiceMediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ombrix::testsupport::MakeTempFolder("voice");
        ASSERT_TRUE(WriteTone((dir_ / "micA.wav").string(), kToneA, 60));
        ASSERT_TRUE(WriteTone((dir_ / "micB.wav").string(), kToneB, 60));
        auto responder = std::make_unique<localservice::ExternalAddressResponder>(0);
        responder_ = responder.get();
        service_.AddComponent(std::move(responder));
        service_.Start(Loopback(1));
    }
    void TearDown() override {
        service_.Stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void RunCall(const CallSetup& s, CallResult& r) {
        auto spawn = [&](const std::string& ip, const char* side, const std::string& session,
                         const char* direction) {
            return std::make_unique<Peer>(
                std::vector<std::string>{
                    VOICE_PEER_EXE, ip, Loopback(1), std::to_string(responder_->Port()),
                    std::to_string(s.codec), std::to_string(s.srtp), session, direction},
                std::vector<std::string>{
                    "OMBRIX_SOUND=wav",
                    "OMBRIX_SOUND_WAV_IN=" + (dir_ / ("mic" + std::string(side) + ".wav")).string(),
                    "OMBRIX_SOUND_WAV_OUT=" +
                        (dir_ / ("spk" + std::string(side) + ".wav")).string(),
                    // Below the range the system hands out to port-0 sockets.
                    "MORVANDEL_MEDIA_FIRST_PORT=28000"});
        };
        auto a = spawn(s.ipA, "A", s.sessionA, "2");
        auto b = spawn(s.ipB, "B", s.sessionB, "1");
        const std::string readyA = a->ReadLine(), readyB = b->ReadLine();
        ASSERT_EQ(readyA.rfind("ready ", 0), 0u) << readyA;
        ASSERT_EQ(readyB.rfind("ready ", 0), 0u) << readyB;
        ASSERT_TRUE(a->Command("peer " + s.ipB + " " + readyB.substr(6)));
        ASSERT_TRUE(b->Command("peer " + s.ipA + " " + readyA.substr(6)));

        ASSERT_TRUE(a->Command("receive"));
        ASSERT_TRUE(b->Command("send"));
        // Ringing and talking last as long as a user lets them: the recordings are analysed.
        std::this_thread::sleep_for(s.ringing);
        ASSERT_TRUE(b->Command("talk"));
        ASSERT_TRUE(a->Command("talk"));
        std::this_thread::sleep_for(s.talking);
        ASSERT_TRUE(a->Command("stop"));
        ASSERT_TRUE(b->Command("stop"));
        EXPECT_TRUE(a->Quit());
        EXPECT_TRUE(b->Quit());

        ASSERT_TRUE(AnalyseTone((dir_ / "spkA.wav").string(), kToneB, r.aHearsB));
        ASSERT_TRUE(AnalyseTone((dir_ / "spkA.wav").string(), kRingback, r.aHearsRingback));
        ASSERT_TRUE(AnalyseTone((dir_ / "spkB.wav").string(), kToneA, r.bHearsA));
    }

    fs::path dir_;
    localservice::LocalService service_{localservice::ServiceConfig{}};
    localservice::ExternalAddressResponder* responder_ = nullptr;
};

struct CodecCase {
    const char* name;
    int codec;
    int srtp;
    int ipA;
    int ipB;
};

// Without this the listed test name shows the case's pointer and padding bytes.
void PrintTo(const CodecCase& c, std::ostream* os) {
    *os << c.name;
}

class VoiceCodecTest : public VoiceMediaTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(VoiceCodecTest, BothSidesHearEachOtherOnlyWhileTalkingAndTheCallerHearsRingback) {
    const CodecCase& c = GetParam();
    CallSetup s;
    s.ipA = Loopback(c.ipA);
    s.ipB = Loopback(c.ipB);
    s.codec = c.codec;
    s.srtp = c.srtp;
    CallResult r;
    RunCall(s, r);
    if (HasFatalFailure()) return;
    const double talk = std::chrono::duration<double>(s.talking).count();
    SCOPED_TRACE("A hears B " + std::to_string(r.aHearsB.toneSeconds) + " s, B hears A " +
                 std::to_string(r.bHearsA.toneSeconds) + " s, ring-back " +
                 std::to_string(r.aHearsRingback.toneSeconds) + " s");
    // Each side hears the other for about the time they talked, and no longer:
    // nothing of A reaches B while B rings.
    EXPECT_GT(r.bHearsA.toneSeconds, 0.6 * talk);
    EXPECT_LT(r.bHearsA.toneSeconds, talk + 0.5);
    EXPECT_GT(r.aHearsB.toneSeconds, 0.6 * talk);
    EXPECT_LT(r.aHearsB.toneSeconds, talk + 0.5);
    // B's ring-back recording (1 s of tone) reaches A while B rings.
    EXPECT_GT(r.aHearsRingback.toneSeconds, 0.5);
    EXPECT_LT(r.aHearsRingback.firstToneAt, r.aHearsB.firstToneAt);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, VoiceCodecTest,
    ::testing::Values(CodecCase{"OpusNarrow", 17, 0, 2, 3},
                      CodecCase{"OpusNarrowSrtp", 17, 1, 4, 5}, CodecCase{"G729", 3, 0, 6, 7},
                      CodecCase{"G729Srtp", 3, 1, 8, 9}, CodecCase{"OpusWide", 16, 0, 10, 11},
                      CodecCase{"OpusWideSrtp", 16, 1, 12, 13}),
    [](const ::testing::TestParamInfo<CodecCase>& p) { return std::string(p.param.name); });

// A codec's call, and what its coder alone leaves beside a held tone, with a margin: the
// narrowband coder about -37 dB (its first half second a little more), the wideband one about
// -38.5 dB.
struct ToneCase {
    CodecCase call;
    double leftOverDb;
};

void PrintTo(const ToneCase& c, std::ostream* os) {
    *os << c.call.name;
}

class CleanToneTest : public VoiceMediaTest, public ::testing::WithParamInterface<ToneCase> {};

TEST_P(CleanToneTest, AToneArrivesCleanOnALoadedMachine) {
    // A 1 kHz tone at half of full scale (RMS 0.354) through a call on a loaded machine: what
    // arrives is the tone and little else, from its first moments on. A single concealed
    // period or a cut of a few milliseconds leaves -20 to -30 dB: a packet relayed late, the
    // speaker's write moved ahead of its packet, a trim of the speaker's reserve in the held
    // tone. A machine this busy still stalls a thread now and then for longer than the call's
    // few milliseconds of slack, which costs a period: the worst 100 ms are left out of the
    // call's bound, never more. The first half second is judged whole: there a decoder that
    // joined the caller's coder in mid-stream (it ran while the callee rang) smeared the
    // wideband tone (-22 to -24 dB over that half second, peaks 0.57-0.63).
#if defined(__SANITIZE_THREAD__)
    // The thread checker slows every thread many times over: no call keeps real time there.
    GTEST_SKIP() << "real-time audio quality is not judged under the thread checker";
#endif
    const CodecCase& c = GetParam().call;
    constexpr int kAmplitude = 16384;
    // At the engine's rate: the file device's own rate conversion is no part of a call.
    ASSERT_TRUE(WriteTone((dir_ / "micA.wav").string(), kToneA, 60, kAmplitude, 16000));
    ASSERT_TRUE(WriteTone((dir_ / "micB.wav").string(), kToneB, 60, 0));
    CallSetup s;
    s.ipA = Loopback(c.ipA);
    s.ipB = Loopback(c.ipB);
    s.codec = c.codec;
    s.srtp = c.srtp;
    s.ringing = 500ms;
    s.talking = 6s;
    CallResult r;
    {
        CpuLoad load;
        RunCall(s, r);
    }
    if (HasFatalFailure()) return;
    ASSERT_GE(r.bHearsA.firstToneAt, 0) << "B never heard A";
    // The whole call but for the tone's first 20 ms frame (the onset is found on those) and the
    // moments around the hang-up.
    const double from = r.bHearsA.firstToneAt + 0.05;
    const double to = std::min(r.bHearsA.totalSeconds, r.bHearsA.firstToneAt + 5.5);
    ToneResidual left;
    ASSERT_TRUE(AnalyseToneResidual((dir_ / "spkB.wav").string(), kToneA, from, to, left));
    const std::string figures =
        "tone at " + std::to_string(left.hz) + " Hz, left over " + std::to_string(left.residualDb) +
        " dB over " + std::to_string(to - from) + " s (worst block at " +
        std::to_string(left.worstBlockAt) + " s), " + std::to_string(left.withoutWorstMomentDb) +
        " dB without the worst 100 ms, " + std::to_string(left.firstHalfSecondDb) +
        " dB over the first half second, peak " + std::to_string(left.peak);
    std::printf("%s: %s\n", c.name, figures.c_str());
    SCOPED_TRACE(figures);
    EXPECT_NEAR(left.hz, kToneA, 5);
    EXPECT_LE(left.withoutWorstMomentDb, GetParam().leftOverDb);
    // Narrowband's own start leaves about -34 dB there, wideband's -42.
    EXPECT_LE(left.firstHalfSecondDb, -30);
    // A lossy coder overshoots a sine a little (narrowband 4 %, in its first half second,
    // wideband 2 %); the smeared start added a quarter.
    EXPECT_LE(left.peak, kAmplitude / 32768.0 * 1.08);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CleanToneTest,
                         ::testing::Values(ToneCase{{"OpusNarrow", 17, 1, 16, 17}, -35.5},
                                           ToneCase{{"OpusWide", 16, 0, 18, 19}, -37}),
                         [](const ::testing::TestParamInfo<ToneCase>& p) {
                             return std::string(p.param.call.name);
                         });

TEST_F(VoiceMediaTest, WrongSrtpKeyGivesSilenceNotNoise) {
    CallSetup s;
    s.ipA = Loopback(14);
    s.ipB = Loopback(15);
    s.srtp = 1;
    s.sessionB = "ffeeddccbbaa99887766554433221100";
    CallResult r;
    RunCall(s, r);
    if (HasFatalFailure()) return;
    EXPECT_LT(r.bHearsA.loudSeconds, 0.1) << "B's speaker must stay silent";
    // The caller plays its own ring-back while no media gets through; besides that
    // its speaker must stay silent.
    EXPECT_LT(r.aHearsB.toneSeconds, 0.05) << "A must not hear B";
    EXPECT_LT(r.aHearsB.loudSeconds - r.aHearsRingback.toneSeconds, 0.1)
        << "A's speaker holds something other than the ring-back";
    EXPECT_GT(r.bHearsA.totalSeconds, 1.0) << "playout ran";
}

}  // namespace
}  // namespace voicetest
