#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "tone_detector.h"
#include "wav_player.h"

namespace fs = std::filesystem;
using pelkomora::DetectTones;
using pelkomora::ResetToneDetector;
using pelkomora::ToneDetectorState;

namespace {

// Makes 8 kHz mono 16-bit WAV files with sox, as an outside tool would.
class SoxTones : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<pelkomora::testing::TempDir>("pelkomora-tones");
    }
    static void TearDownTestSuite() { dir_.reset(); }

    // effects: the sox arguments after the output file name.
    std::vector<int16_t> Make(const std::string& name, const std::string& effects) {
        const fs::path out = *dir_ / (name + ".wav");
        if (!pelkomora::testing::Sox(out, effects)) {
            ADD_FAILURE() << "sox failed: " << effects;
            return {};
        }
        return Read(out);
    }

    static std::vector<int16_t> Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
        pelkomora::WavSound sound;
        std::string error;
        EXPECT_TRUE(pelkomora::ParseWavImage(bytes, sound, error)) << error;
        EXPECT_EQ(sound.sampleRate, 8000u);
        return sound.samples;
    }

    static std::string Detect(const std::vector<int16_t>& samples) {
        ToneDetectorState state;
        ResetToneDetector(state);
        return DetectTones(state, samples.data(), samples.size());
    }

    static std::string Pair(int row, int column, const char* seconds, const char* volume = "1") {
        return std::string("synth ") + seconds + " sine " + std::to_string(row) + " sine " +
               std::to_string(column) + " vol " + volume;
    }

    static std::unique_ptr<pelkomora::testing::TempDir> dir_;
};

std::unique_ptr<pelkomora::testing::TempDir> SoxTones::dir_;

TEST_F(SoxTones, EverySymbolOfTheKeypadIsRecognisedOnce) {
    const int rows[4] = {697, 770, 852, 941};
    const int columns[4] = {1209, 1336, 1477, 1633};
    const char* symbols = "123A456B789C*0#D";
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const char symbol = symbols[r * 4 + c];
            SCOPED_TRACE(symbol);
            const auto samples = Make(std::string("key") + std::to_string(r * 4 + c),
                                      Pair(rows[r], columns[c], "0.1"));
            EXPECT_EQ(Detect(samples), std::string(1, symbol));
        }
    }
}

TEST_F(SoxTones, HeldKeyGivesOneSymbolAndAPauseSeparatesRepeats) {
    EXPECT_EQ(Detect(Make("held", Pair(697, 1209, "2"))), "1");
    // '5' twice with 60 ms of silence between: two; without a gap: one.
    const std::string five = "synth 0.1 sine 770 sine 1336";
    const auto gap = Make("gap", five + " pad 0 0.06 repeat 1");
    EXPECT_EQ(Detect(gap), "55");
    const auto joined = Make("joined", "synth 0.2 sine 770 sine 1336");
    EXPECT_EQ(Detect(joined), "5");
    // A sequence of different keys comes out in order.
    const auto seq = Make("seq",
                          "synth 0.1 sine 852 sine 1477 pad 0 0.05 : "
                          "synth 0.1 sine 941 sine 1209 pad 0 0.05 : "
                          "synth 0.1 sine 941 sine 1477");
    EXPECT_EQ(Detect(seq), "9*#");
}

TEST_F(SoxTones, SingleTonesQuietTonesAndNoiseGiveNothing) {
    // Every tone of the keypad alone, starting at once and after a short pause
    // (a lone tone's leaks into the other group must never make a key).
    for (int f : {697, 770, 852, 941, 1209, 1336, 1477, 1633}) {
        for (const char* lead : {"0", "0.0016", "0.004"}) {
            SCOPED_TRACE(std::to_string(f) + " Hz after " + lead + " s");
            const std::string name = "single" + std::to_string(f) + "_" + lead;
            EXPECT_EQ(Detect(Make(name, "synth 0.3 sine " + std::to_string(f) + " pad " + lead)),
                      "");
        }
    }
    EXPECT_EQ(Detect(Make("quiet", Pair(697, 1209, "0.3", "0.02"))), "");
    EXPECT_EQ(Detect(Make("noise", "synth 0.5 whitenoise vol 0.5")), "");
    EXPECT_EQ(Detect(Make("silence", "trim 0 0.5")), "");
    // A tone pair loud enough is found even at a tenth of full scale.
    EXPECT_EQ(Detect(Make("soft", Pair(697, 1209, "0.3", "0.2"))), "1");
}

TEST(ToneDetector, StateIsExactlyAsLaidOutAndResetClearsIt) {
    ToneDetectorState state;
    ResetToneDetector(state);
    EXPECT_EQ(state.Countdown, 0);
    EXPECT_EQ(state.LastIndex, 0);
    // The first block after a reset is a single sample; then 81 each.
    const std::vector<int16_t> silence(1 + 81, 0);
    DetectTones(state, silence.data(), 1);
    EXPECT_EQ(state.Countdown, 80);
    EXPECT_EQ(state.LastIndex, -1);
    DetectTones(state, silence.data(), 80);
    EXPECT_EQ(state.Countdown, 0);
    DetectTones(state, silence.data(), 1);
    EXPECT_EQ(state.Countdown, 80);
}

TEST(ToneDetector, OutputStopsAtItsCapacity) {
    // Many short presses separated by pauses; only 3 characters fit.
    std::vector<int16_t> samples;
    for (int press = 0; press < 10; ++press) {
        for (int n = 0; n < 800; ++n) {
            const double t = n / 8000.0;
            samples.push_back(static_cast<int16_t>(
                8000 * (std::sin(2 * M_PI * 697 * t) + std::sin(2 * M_PI * 1209 * t))));
        }
        samples.insert(samples.end(), 800, 0);
    }
    ToneDetectorState state;
    ResetToneDetector(state);
    char out[3];
    int count = 0;
    EXPECT_EQ(DetectTones(state, samples.data(), samples.size(), out, count, 3), 3);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(std::string(out, 3), "111");
}

}  // namespace
