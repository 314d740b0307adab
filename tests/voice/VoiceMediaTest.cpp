// Two processes, each one line's media control with the real voice engine and
// WAV-file sound devices, talk to each other over loopback through their relay
// sockets. Each microphone is a tone; each speaker is recorded and searched for
// the other side's tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "AudioAnalysis.h"
#include "Loopback.h"
#include "ToneCall.h"
#include "testsupport/TempDir.h"

namespace voicetest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class VoiceMediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ombrix::testsupport::MakeTempFolder("voice");
        ASSERT_TRUE(WriteTone((dir_ / "micA.wav").string(), kToneA, 60));
        ASSERT_TRUE(WriteTone((dir_ / "micB.wav").string(), kToneB, 60));
        call_ = std::make_unique<ToneCall>(dir_);
    }
    void TearDown() override {
        call_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void RunCall(const CallSetup& s, CallResult& r) { ASSERT_EQ(call_->Run(s, r), ""); }

    fs::path dir_;
    std::unique_ptr<ToneCall> call_;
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

class ToneAtEngineRateTest : public VoiceMediaTest,
                             public ::testing::WithParamInterface<CodecCase> {};

TEST_P(ToneAtEngineRateTest, AToneArrivesAtItsPitch) {
    // A held tone arrives at its pitch: no side plays the other's audio at a wrong rate. How clean
    // it arrives depends on the machine keeping real time: the clean-tone benchmark
    // (bench/voice/CleanToneBench.cpp) measures that against its goal.
    const CodecCase& c = GetParam();
    const auto s = HeldToneCall(dir_, c.codec, c.srtp, c.ipA, c.ipB, 3s);
    ASSERT_TRUE(s);
    CallResult r;
    RunCall(*s, r);
    if (HasFatalFailure()) return;
    ASSERT_GE(r.bHearsA.firstToneAt, 0) << "B never heard A";
    const double from = r.bHearsA.firstToneAt + 0.05;
    const double to = std::min(r.bHearsA.totalSeconds, r.bHearsA.firstToneAt + 2.5);
    ToneResidual left;
    ASSERT_TRUE(AnalyseToneResidual((dir_ / "spkB.wav").string(), kToneA, from, to, left));
    EXPECT_NEAR(left.hz, kToneA, 5);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ToneAtEngineRateTest,
                         ::testing::Values(CodecCase{"OpusNarrow", 17, 1, 16, 17},
                                           CodecCase{"OpusWide", 16, 0, 18, 19}),
                         [](const ::testing::TestParamInfo<CodecCase>& p) {
                             return std::string(p.param.name);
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
