/*
 * Checks WAV parsing, playback through the global sound system, and how the phone picks its sound
 * devices. Hand-built RIFF images from Image go straight to ParseWavImage. Sox-made files play
 * through WavPlayer into a file-backed sound system wrapped by CountingSound, whose counters show
 * how many frames played and whether any device was opened. Each fixture test installs that system
 * in SetUp and clears it in TearDown; the device-lookup test installs and clears its own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "phone_wnd.h"
#include "test_support.h"
#include "testsupport/WaitFor.h"
#include "wav_player.h"

using namespace pelkomora;
using namespace pelkomora::testing;
namespace sound = platform::sound;

namespace {

std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A minimal RIFF image built by hand, to damage on purpose.
std::vector<uint8_t> Image(uint16_t tag, uint16_t bits, uint32_t dataSize, size_t dataPresent) {
    std::vector<uint8_t> b;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    // Byte by byte: g++ 12 at -O2 takes a range insert into the empty vector for an overflow.
    auto id = [&](const char* s) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(s[i]));
    };
    id("RIFF");
    // The RIFF size counts "WAVE" (4), the fmt chunk (8 + 16), the data header (8) and only the
    // data bytes actually present, so dataSize may claim more than is there.
    u32(static_cast<uint32_t>(4 + 24 + 8 + dataPresent));
    id("WAVE");
    id("fmt ");
    // The fmt body is 16 bytes: tag, one channel, 8000 Hz, byte rate, block align, bits. This puts
    // the fmt size at offset 16 and the "data" id at 36, which the damaged images below rely on.
    u32(16);
    u16(tag);
    u16(1);
    u32(8000);
    u32(8000 * bits / 8);
    u16(static_cast<uint16_t>(bits / 8));
    u16(bits);
    id("data");
    u32(dataSize);
    // Every data byte is 0x40, so a 16-bit sample reads 0x4040.
    b.insert(b.end(), dataPresent, 0x40);
    return b;
}

TEST(WavImage, AcceptsPcmAndRefusesWhatCannotPlay) {
    WavSound s;
    std::string error;
    ASSERT_TRUE(ParseWavImage(Image(1, 16, 8, 8), s, error)) << error;
    EXPECT_EQ(s.samples.size(), 4u);
    EXPECT_EQ(s.samples[0], 0x4040);
    ASSERT_TRUE(ParseWavImage(Image(1, 8, 4, 4), s, error)) << error;
    // 8-bit samples are unsigned: 0x40 is 64, minus 128 gives -64, times 256 gives -16384.
    EXPECT_EQ(s.samples[0], (0x40 - 128) * 256);
    // A ring file cut short rings what it has, whole frames only.
    ASSERT_TRUE(ParseWavImage(Image(1, 16, 0x7FFFFFF0, 7), s, error)) << error;
    // 7 bytes at 2 bytes a frame make 3 frames; the odd byte and the huge declared size are
    // ignored.
    EXPECT_EQ(s.samples.size(), 3u);

    struct Bad {
        const char* what;
        std::vector<uint8_t> image;
    };
    std::vector<Bad> bad = {
        {"ADPCM", Image(0x11, 4, 8, 8)},
        {"32-bit PCM", Image(1, 32, 8, 8)},
        {"empty data", Image(1, 16, 0, 0)},
        {"cut before the first frame", Image(1, 16, 8, 1)},
        {"not RIFF", std::vector<uint8_t>(64, 'x')},
        {"cut header", std::vector<uint8_t>{'R', 'I', 'F', 'F'}},
    };
    auto noData = Image(1, 16, 8, 8);
    // Overwrites the "data" chunk id at offset 36, so no data chunk is found.
    std::memcpy(&noData[36], "junk", 4);
    bad.push_back({"no data chunk", noData});
    auto hugeFmt = Image(1, 16, 8, 8);
    hugeFmt[16] = 0xFF;  // fmt size runs past the end
    hugeFmt[17] = 0xFF;
    bad.push_back({"fmt size past the end", hugeFmt});
    // Each refusal must also leave a message in error.
    for (auto& [what, image] : bad) {
        EXPECT_FALSE(ParseWavImage(image, s, error)) << what;
        EXPECT_FALSE(error.empty()) << what;
    }
}

class WavPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        sound::WavSoundConfig config;
        // A single output whose name contains "USB", written to out.wav; Play's device argument 0
        // selects it.
        config.outputs = {{dir_ / "out.wav", "USB Audio Device", 1, 100}};
        config.speed = 0;
        // The counters accumulate over the whole test, not per play.
        counting_ = std::make_shared<CountingSound>(sound::makeWavSoundSystem(config));
        sound::setSoundSystem(counting_);
    }
    void TearDown() override { sound::setSoundSystem(nullptr); }

    bool PlayAndWait(const std::filesystem::path& file) {
        std::atomic<bool> done{false};
        WavPlayer player;
        if (!player.Play(file.string(), 0, [&] { done = true; })) return false;
        ombrix::testsupport::WaitFor([&] { return done.load(); });
        // Stop runs before player and done leave scope, since the callback writes done.
        player.Stop();
        return done;
    }

    TempDir dir_{"pelkomora-wav"};
    std::shared_ptr<CountingSound> counting_;
};

TEST_F(WavPlayerTest, PlaysEightAndSixteenBitFilesWhole) {
    ASSERT_TRUE(Sox(dir_ / "a16.wav", "synth 0.1 sine 440"));
    ASSERT_TRUE(Sox(dir_ / "a8.wav", "synth 0.1 sine 440", "-b 8"));
    EXPECT_TRUE(PlayAndWait(dir_ / "a16.wav"));
    // 0.1 s at 8000 Hz is 800 frames; the second file brings the running count to 1600.
    EXPECT_EQ(counting_->frames.load(), 800u);
    EXPECT_TRUE(PlayAndWait(dir_ / "a8.wav"));
    EXPECT_EQ(counting_->frames.load(), 1600u);
    // What reached the device file is the sound itself.
    WavSound played, source;
    std::string error;
    // The 8-bit file was played last, so out.wav must hold its samples as ParseWavImage widens
    // them.
    ASSERT_TRUE(ParseWavImage(ReadFile(dir_ / "out.wav"), played, error)) << error;
    ASSERT_TRUE(ParseWavImage(ReadFile(dir_ / "a8.wav"), source, error)) << error;
    EXPECT_EQ(played.samples, source.samples);
}

TEST_F(WavPlayerTest, RefusalsOpenNothing) {
    ASSERT_TRUE(Sox(dir_ / "adpcm.wav", "synth 0.1 sine 440", "-e ima-adpcm"));
    WavPlayer player;
    EXPECT_FALSE(player.Play((dir_ / "adpcm.wav").string(), 0, nullptr));
    EXPECT_FALSE(player.Play((dir_ / "missing.wav").string(), 0, nullptr));
    ASSERT_TRUE(Sox(dir_ / "ok.wav", "synth 0.1 sine 440"));
    EXPECT_FALSE(player.Play((dir_ / "ok.wav").string(), -1, nullptr));  // no phone output
    EXPECT_FALSE(player.Play((dir_ / "ok.wav").string(), 5, nullptr));   // no such device
    // No refused format, missing file or bad device index may count an open or leave a device
    // open.
    EXPECT_EQ(counting_->opens.load(), 0);
    EXPECT_EQ(counting_->open.load(), 0);
}

// The phone's sound devices are found by name and ids, looked up anew each time.
TEST(PhoneSoundDevices, WaveInNeedsUsbAndTheRightIdsWaveOutOnlyUsb) {
    struct Case {
        std::vector<sound::WavDeviceSpec> inputs;
        int expected;
    };
    const uint16_t any = 0xFFFF;
    // In the first case, indices 1 and 2 both qualify and 2 is expected; ids 1/102 or 2/101
    // qualify for nothing.
    const std::vector<Case> cases = {
        {{{"x", "Mic", any, any}, {"x", "USB Mic", 1, 101}, {"x", "USB Phone", any, any}}, 2},
        {{{"x", "USB Mic", 1, 101}, {"x", "usb phone", any, any}}, 0},  // "USB" is case-sensitive
        {{{"x", "USB Mic", 1, 102}, {"x", "USB Mic", 2, 101}}, -1},
        {{}, -1},
    };
    // One phone object throughout, so each Get call must read whichever system is installed at
    // that moment.
    CPhoneWnd phone(0x0505, 0x0A00);
    for (size_t i = 0; i < cases.size(); ++i) {
        sound::WavSoundConfig config;
        config.inputs = cases[i].inputs;
        // Only "Phone USB" at index 1 contains "USB", so wave-out is 1 whatever its ids.
        config.outputs = {{"x", "Speakers", 1, 100}, {"x", "Phone USB", 7, 7}};
        sound::setSoundSystem(sound::makeWavSoundSystem(config));
        EXPECT_EQ(phone.GetWaveInID(), cases[i].expected) << "case " << i;
        EXPECT_EQ(phone.GetWaveOutID(), 1);
    }
    // With no devices at all, wave-out is -1.
    sound::setSoundSystem(sound::makeWavSoundSystem({}));
    EXPECT_EQ(phone.GetWaveOutID(), -1);
    // Clears the global system so later tests start without one.
    sound::setSoundSystem(nullptr);
}

}  // namespace
