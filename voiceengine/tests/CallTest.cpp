// Two engines in two processes call each other over loopback UDP: A on
// 127.0.0.2, B on 127.0.0.3, each with a WAV file as microphone and as speaker.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "AudioCheck.h"
#include "platform/sound/WavFile.h"
#include "testsupport/FreePort.h"
#include "testsupport/PipedProcess.h"
#include "testsupport/TempDir.h"
namespace fs = std::filesystem;
using platform::sound::WavData;

namespace {

constexpr int kRate = 16000;
constexpr double kToneA = 600, kToneB = 1100;
constexpr double kToneStart = 0.4, kToneLength = 1.0, kFileLength = 2.0;
constexpr double kCallSeconds = 2.4;
// Real-time audio on a loaded machine may lose a few packets to scheduling stalls. The simulated
// devices run at half speed, which halves the sound a stall of given length costs; the network
// and the engine do not depend on the pace.
constexpr double kTolerance = 0.3;
constexpr double kSoundSpeed = 0.5;

const char* kKeyA = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d";
const char* kKeyB = "f0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccdd";

// A voice peer process and what it printed so far.
struct Peer {
    ombrix::testsupport::PipedProcess process;
    std::string output;
};

Peer spawnPeer(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    ombrix::testsupport::ProcessOptions options;
    options.env = env;
    options.dropEnvPrefixes = {"OMBRIX_SOUND"};
    std::vector<std::string> argv{VOICE_PEER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return Peer{ombrix::testsupport::PipedProcess::Start(argv, options), {}};
}

// Reads the peer's output until it says it is ready to talk; false when it ended first.
bool awaitReady(Peer& p) {
    char buf[256];
    ssize_t n;
    while (p.output.find("READY\n") == std::string::npos) {
        if ((n = read(p.process.Out(), buf, sizeof(buf))) <= 0) return false;
        p.output.append(buf, size_t(n));
    }
    return true;
}

// Tells the peer when to start talking (steady clock, milliseconds) and closes its input.
void sendStart(Peer& p, long long startAt) {
    EXPECT_TRUE(p.process.Send(std::to_string(startAt)));
    p.process.CloseInput();
}

// Waits for the peer and returns its standard output; exit status in *status.
std::string finish(Peer& p, int* status) {
    std::string out = p.output;
    char buf[256];
    ssize_t n;
    p.process.CloseInput();
    while ((n = read(p.process.Out(), buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
    const int st = p.process.Wait();
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return out;
}

struct CallOptions {
    int pt = 0;
    bool srtp = false;
    bool wrongKeyAtB = false;
    std::string processing;
    std::string dtmfFromA;
    double toneStartA = kToneStart, toneStartB = kToneStart, toneLength = kToneLength;
};

struct CallResult {
    std::vector<int16_t> heardByA, heardByB;
    std::string dtmfAtA, dtmfAtB;
};

class Call : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '_';
        dir_ = ombrix::testsupport::MakeTempFolder("ombrix-call-" + name);
    }
    void TearDown() override {
        if (!std::getenv("VOICE_TEST_KEEP")) fs::remove_all(dir_);
    }

    CallResult run(const CallOptions& o) {
        CallResult r;
        WavData micA{kRate, 1,
                     voicetest::toneSignal(kRate, kFileLength, kToneA, o.toneStartA, o.toneLength)};
        WavData micB{kRate, 1,
                     voicetest::toneSignal(kRate, kFileLength, kToneB, o.toneStartB, o.toneLength)};
        EXPECT_TRUE(platform::sound::writeWavFile(dir_ / "micA.wav", micA));
        EXPECT_TRUE(platform::sound::writeWavFile(dir_ / "micB.wav", micB));
        const int portA = ombrix::testsupport::FreeEvenUdpPort("127.0.0.2"),
                  portB = ombrix::testsupport::FreeEvenUdpPort("127.0.0.3");
        EXPECT_TRUE(portA && portB);
        auto args = [&](const char* ip, int port, const char* peerIp, int peerPort,
                        const char* txKey, const char* rxKey, const std::string& dtmf) {
            std::vector<std::string> a = {
                "--ip",         ip,
                "--port",       std::to_string(port),
                "--peer-ip",    peerIp,
                "--peer-port",  std::to_string(peerPort),
                "--pt",         std::to_string(o.pt),
                "--seconds",    std::to_string(kCallSeconds / kSoundSpeed),
                "--processing", o.processing};
            if (o.srtp) a.insert(a.end(), {"--key", txKey, "--rxkey", rxKey});
            if (!dtmf.empty()) a.insert(a.end(), {"--dtmf", dtmf});
            return a;
        };
        auto env = [&](const char* side) {
            return std::vector<std::string>{
                "OMBRIX_SOUND=wav", "OMBRIX_SOUND_SPEED=" + std::to_string(kSoundSpeed),
                "OMBRIX_SOUND_WAV_IN=" + (dir_ / ("mic" + std::string(side) + ".wav")).string(),
                "OMBRIX_SOUND_WAV_OUT=" + (dir_ / ("spk" + std::string(side) + ".wav")).string()};
        };
        // A sends with key A and receives with key B; B the reverse (or a wrong key).
        Peer a = spawnPeer(args("127.0.0.2", portA, "127.0.0.3", portB, kKeyA, kKeyB, o.dtmfFromA),
                           env("A"));
        Peer b = spawnPeer(
            args("127.0.0.3", portB, "127.0.0.2", portA, kKeyB, o.wrongKeyAtB ? kKeyB : kKeyA, ""),
            env("B"));
        EXPECT_TRUE(a.process.Started());
        EXPECT_TRUE(b.process.Started());
        // Both start together once both are set up, however long that took.
        const bool ready = awaitReady(a) && awaitReady(b);
        EXPECT_TRUE(ready);
        const auto startAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch() +
                                 std::chrono::milliseconds(200))
                                 .count();
        for (Peer* p : {&a, &b})
            if (ready) sendStart(*p, startAt);
        int stA = -1, stB = -1;
        const std::string outA = finish(a, &stA), outB = finish(b, &stB);
        EXPECT_EQ(stA, 0) << outA;
        EXPECT_EQ(stB, 0) << outB;
        auto dtmf = [](const std::string& out) {
            auto at = out.find("DTMF:");
            return at == std::string::npos ? std::string("?")
                                           : out.substr(at + 5, out.find('\n', at) - at - 5);
        };
        r.dtmfAtA = dtmf(outA);
        r.dtmfAtB = dtmf(outB);
        for (auto [side, into] : {std::pair{"A", &r.heardByA}, std::pair{"B", &r.heardByB}}) {
            auto wav = platform::sound::readWavFile(dir_ / ("spk" + std::string(side) + ".wav"));
            EXPECT_TRUE(wav.ok) << wav.error;
            EXPECT_EQ(wav.wav.sampleRate, kRate);
            *into = wav.wav.samples;
        }
        return r;
    }

    fs::path dir_;
};

struct CodecCase {
    int pt;
    bool srtp;
};
// Without this the test's listed name shows the struct's padding bytes, which differ per build.
void PrintTo(const CodecCase& c, std::ostream* os) {
    *os << "pt " << c.pt << (c.srtp ? " srtp" : " plain");
}

class CallEveryCodec : public Call, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(CallEveryCodec, EachSideHearsTheOthersToneForItsDuration) {
    CallOptions o;
    o.pt = GetParam().pt;
    o.srtp = GetParam().srtp;
    auto r = run(o);
    EXPECT_NEAR(voicetest::toneSeconds(r.heardByB, kRate, kToneA), kToneLength, kTolerance);
    EXPECT_NEAR(voicetest::toneSeconds(r.heardByA, kRate, kToneB), kToneLength, kTolerance);
    // Nobody hears their own tone, and the speaker file covers the call.
    EXPECT_LT(voicetest::toneSeconds(r.heardByB, kRate, kToneB), 0.1);
    EXPECT_LT(voicetest::toneSeconds(r.heardByA, kRate, kToneA), 0.1);
    EXPECT_GT(double(r.heardByB.size()) / kRate, kCallSeconds - 0.5);
    // Both volumes are at the top of the scale: the tone (RMS 8500) arrives at its own level,
    // not amplified into clipping. Over the tone's 20 ms blocks: the mean, as a codec may
    // overshoot at its start, and the loudest tenth, because after a loss burst (a stall of a
    // loaded machine) G.729 comes back to a steady tone quieter and recovers over seconds.
    for (const auto* heard : {&r.heardByA, &r.heardByB}) {
        std::vector<double> levels;
        double sum = 0;
        for (size_t at = 0; at + kRate / 50 <= heard->size(); at += kRate / 50) {
            const double e = voicetest::energy(std::span(*heard).subspan(at, kRate / 50));
            if (e < 2000.0 * 2000.0) continue;
            levels.push_back(std::sqrt(e));
            sum += e;
        }
        ASSERT_FALSE(levels.empty());
        EXPECT_LT(std::sqrt(sum / double(levels.size())), 8500 * 1.25);
        std::sort(levels.begin(), levels.end());
        EXPECT_GT(levels[levels.size() * 9 / 10], 8500 * 0.7);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CallEveryCodec,
                         ::testing::Values(CodecCase{0, false}, CodecCase{0, true},
                                           CodecCase{8, false}, CodecCase{8, true},
                                           CodecCase{18, false}, CodecCase{18, true},
                                           CodecCase{102, false}, CodecCase{102, true},
                                           CodecCase{103, false}, CodecCase{103, true}),
                         [](const ::testing::TestParamInfo<CodecCase>& p) {
                             return "pt" + std::to_string(p.param.pt) +
                                    (p.param.srtp ? "_srtp" : "_plain");
                         });

TEST_F(Call, WrongSrtpKeyGivesSilenceNotNoise) {
    CallOptions o;
    o.pt = 0;
    o.srtp = true;
    o.wrongKeyAtB = true;
    auto r = run(o);
    EXPECT_LT(voicetest::peak(r.heardByB), 50);  // nothing got through to B's speaker
    EXPECT_NEAR(voicetest::toneSeconds(r.heardByA, kRate, kToneB), kToneLength,
                0.2);  // A still hears B
}

TEST_F(Call, TouchTonesArriveInOrder) {
    CallOptions o;
    o.pt = 18;
    o.srtp = true;
    o.dtmfFromA = "159#*0D";
    auto r = run(o);
    EXPECT_EQ(r.dtmfAtB, "159#*0D");
    EXPECT_EQ(r.dtmfAtA, "");
}

TEST_F(Call, ToneStillHeardWithEchoNoiseAndVoiceProcessingOn) {
    // The tones take turns: an echo canceller fed two simultaneous pure tones learns nonsense,
    // which says nothing about speech.
    CallOptions o;
    o.pt = 103;
    o.processing = "ec,nr,vad";
    o.toneStartA = 0.3;
    o.toneStartB = 1.2;
    o.toneLength = 0.7;
    auto r = run(o);
    EXPECT_NEAR(voicetest::toneSeconds(r.heardByB, kRate, kToneA), o.toneLength, kTolerance);
    EXPECT_NEAR(voicetest::toneSeconds(r.heardByA, kRate, kToneB), o.toneLength, kTolerance);
    EXPECT_LT(voicetest::toneSeconds(r.heardByB, kRate, kToneB), 0.1);
    EXPECT_LT(voicetest::toneSeconds(r.heardByA, kRate, kToneA), 0.1);
}

TEST_F(Call, EchoCancellersOfBothSidesDoNotHowlWhenTonesOverlap) {
    // Two pure tones at once make an adaptive canceller diverge; it must not feed the far end
    // back, or the two cancellers build a loop that ends in clipping.
    CallOptions o;
    o.pt = 0;
    o.processing = "ec";
    auto r = run(o);
    // Some of the far end may still come back while the tones overlap; what matters is that
    // nothing builds up: the tones were sent with an RMS of 8500, a howling loop ends near 28000.
    auto loudBlocks = [](const std::vector<int16_t>& heard) {
        int count = 0;
        for (size_t at = 0; at + kRate / 50 <= heard.size(); at += kRate / 50)
            count +=
                voicetest::energy(std::span(heard).subspan(at, kRate / 50)) > 14000.0 * 14000.0;
        return count;
    };
    EXPECT_LE(loudBlocks(r.heardByA), 3);
    EXPECT_LE(loudBlocks(r.heardByB), 3);
    EXPECT_GT(voicetest::toneSeconds(r.heardByB, kRate, kToneA), 0.5);
    EXPECT_GT(voicetest::toneSeconds(r.heardByA, kRate, kToneB), 0.5);
}

}  // namespace
