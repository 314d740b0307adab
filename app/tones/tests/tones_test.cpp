/*
 * Checks WAVE parsing, device lookup and the tone server against a sound system whose devices are
 * WAV files in a temporary folder. The helpers build RIFF images byte by byte, so each parser
 * failure can be hit exactly. The ToneServer fixture loads the real recordings from the resource
 * module, so the expected output is the decoded resource itself. Tests that compare output first
 * drain the sink with empty buffers and then stop it, so that the output holds all that was
 * played. Each fixture installs the null sound system again when it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "platform/paths.h"
#include "platform/sound/WavFile.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"
#include "tones/ToneSvr.h"
#include "tones/WaveUtils.h"

namespace fs = std::filesystem;
namespace snd = platform::sound;
using namespace ombrix;
using namespace std::chrono_literals;

namespace {

using ombrix::testsupport::WaitFor;

// Packs each value as two little-endian bytes; negatives wrap, so -2 gives FE FF.
std::vector<std::uint8_t> Le16(std::initializer_list<int> v) {
    std::vector<std::uint8_t> out;
    for (int x : v) {
        out.push_back(std::uint8_t(x & 0xFF));
        out.push_back(std::uint8_t((x >> 8) & 0xFF));
    }
    return out;
}

// A RIFF image with the given chunks (id, body) after the WAVE form type.
std::vector<std::uint8_t> Riff(
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> chunks,
    std::int64_t sizeDelta = 0) {
    std::vector<std::uint8_t> body{'W', 'A', 'V', 'E'};
    for (auto& [id, data] : chunks) {
        body.insert(body.end(), id.begin(), id.end());
        // sizeDelta lets a chunk claim more bytes than it holds; adding 1000 makes the data chunk
        // run past the end of the file.
        const std::uint32_t n = std::uint32_t(std::int64_t(data.size()) + sizeDelta);
        for (int i = 0; i < 4; ++i) body.push_back(std::uint8_t(n >> (8 * i)));
        body.insert(body.end(), data.begin(), data.end());
        // Odd-length bodies get the RIFF pad byte, which the chunk size does not count.
        if (data.size() & 1) body.push_back(0);
    }
    std::vector<std::uint8_t> out{'R', 'I', 'F', 'F'};
    // The RIFF size covers the form type and all chunks but not the first eight bytes.
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(body.size() >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A 16-byte fmt body: tag, one channel, rate, byte rate rate*2, block align 2 and 16 bits, with
// the last two at offsets 12 and 14.
std::vector<std::uint8_t> Fmt(int tag, int rate = 8000) {
    auto f = Le16({tag, 1});
    for (int i = 0; i < 4; ++i) f.push_back(std::uint8_t(rate >> (8 * i)));
    for (int i = 0; i < 4; ++i) f.push_back(std::uint8_t((rate * 2) >> (8 * i)));
    auto rest = Le16({2, 16});
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
}

using ombrix::testsupport::TempDir;

}  // namespace

// ---------------------------------------------------------------------------

TEST(WaveFile, LoadsPcmAndKeepsEarlierDataOnEveryFailure) {
    TWaveFile file;
    const auto samples = Le16({1, -2, 300, -400});
    ASSERT_TRUE(
        file.LoadFromBytes(Riff({{"fmt ", Fmt(1)}, {"LIST", {1, 2, 3}}, {"data", samples}})));
    // Four samples give 8 bytes, stored in the order they appeared in the file.
    EXPECT_EQ(file.Size(), 8);
    EXPECT_EQ(std::vector<std::uint8_t>(file.Data(), file.Data() + file.Size()), samples);
    EXPECT_EQ(file.SamplesPerSec(), 8000u);
    EXPECT_EQ(file.Channels(), 1);
    EXPECT_EQ(file.BlockAlign(), 2);

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // Each case fails for one reason, and after each one the 8 bytes from the first load must
    // still be there.
    const Case bad[] = {
        {"not RIFF", {'R', 'I', 'F', 'X', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}},
        {"too short", {'R', 'I', 'F', 'F'}},
        {"not PCM", Riff({{"fmt ", Fmt(3)}, {"data", Le16({5, 6})}})},
        {"fmt too short", Riff({{"fmt ", Le16({1, 1, 8000})}, {"data", Le16({5})}})},
        {"no data", Riff({{"fmt ", Fmt(1)}})},
        {"empty data", Riff({{"fmt ", Fmt(1)}, {"data", {}}})},
        {"chunk larger than file", Riff({{"fmt ", Fmt(1)}, {"data", Le16({5, 6})}}, 1000)},
    };
    for (const Case& c : bad) {
        EXPECT_FALSE(file.LoadFromBytes(c.bytes)) << c.what;
        EXPECT_EQ(std::vector<std::uint8_t>(file.Data(), file.Data() + file.Size()), samples)
            << c.what;
    }
    // A sound cut short plays what it has; 8-bit samples are widened for the sink.
    auto cut = Riff({{"fmt ", Fmt(1)}, {"data", samples}});
    // Removing the last 3 bytes leaves 5 of the 8 data bytes, so two whole samples (4 bytes)
    // survive.
    cut.resize(cut.size() - 3);
    TWaveFile other;
    ASSERT_TRUE(other.LoadFromBytes(cut));
    EXPECT_EQ(std::vector<std::uint8_t>(other.Data(), other.Data() + other.Size()),
              std::vector<std::uint8_t>(samples.begin(), samples.begin() + 4));
    auto fmt8 = Fmt(1);
    fmt8[12] = 1;  // block align
    fmt8[14] = 8;  // bits
    // 8-bit samples are unsigned around 0x80: 0x80 becomes 0 and 0xC0 becomes 0x4000, stored low
    // byte first.
    ASSERT_TRUE(other.LoadFromBytes(Riff({{"fmt ", fmt8}, {"data", {0x80, 0xC0}}})));
    EXPECT_EQ(std::vector<std::uint8_t>(other.Data(), other.Data() + other.Size()),
              (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x40}));
    // Block align reports the widened 16-bit size, not the 1 in the header.
    EXPECT_EQ(other.BlockAlign(), 2);

    // An empty type reads a file, and a type with no module fails before any read.
    EXPECT_FALSE(file.Load("/nonexistent/x.wav", "", nullptr));
    EXPECT_FALSE(file.Load("DIALTONE", "WAVE", nullptr));
    // Neither failed load replaced the 8 bytes.
    EXPECT_EQ(file.Size(), 8);
}

TEST(WaveFile, LoadsFromAFile) {
    TempDir dir;
    // Three samples written to a real file come back as 6 bytes.
    ASSERT_TRUE(snd::writeWavFile(dir / "t.wav", snd::WavData{8000, 1, {7, -7, 9}}));
    TWaveFile file;
    ASSERT_TRUE(file.Load((dir / "t.wav").string(), "", nullptr));
    EXPECT_EQ(file.Size(), 6);
    EXPECT_EQ(TWaveFile::ResourceEntry("KEY1", "WAVE"), "KEY1.wav");
}

// ---------------------------------------------------------------------------

class DeviceLookup : public ::testing::Test {
protected:
    void SetUp() override {
        snd::WavSoundConfig cfg;
        cfg.speed = 0;
        // The second input carries ids 0xFFFF, so the test can show -1 matching them.
        cfg.inputs = {{dir / "i0.wav", "Built-in Microphone", 1, 101},
                      {dir / "i1.wav", "Yealink USB Audio Device", 0xFFFF, 0xFFFF}};
        cfg.outputs = {{dir / "o0.wav", "Built-in Speakers", 1, 100},
                       {dir / "o1.wav", "Plain USB Audio", 7, 7},
                       {dir / "o2.wav", "Another USB Audio Device", 1, 100},
                       {dir / "o3.wav", "A name far longer than thirty-two characters", 1, 100}};
        snd::setSoundSystem(snd::makeWavSoundSystem(cfg));
    }
    void TearDown() override { snd::setSoundSystem(snd::makeNullSoundSystem()); }
    TempDir dir;
};

TEST_F(DeviceLookup, NamesAndFinds) {
    std::vector<std::string> names;
    GetWaveOutDeviceNames(names);
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[1], "Plain USB Audio");
    EXPECT_EQ(names[3], "A name far longer than thirty-tw");  // 32 characters

    // Beyond the last device, -1 included, reads device 0.
    EXPECT_EQ(WaveOutDeviceName(2), "Another USB Audio Device");
    EXPECT_EQ(WaveOutDeviceName(-1), "Built-in Speakers");
    EXPECT_EQ(WaveOutDeviceName(4), "Built-in Speakers");
    EXPECT_EQ(WaveInDeviceName(1), "Yealink USB Audio Device");

    // Lower-case name, ids 1/100: skips "Plain USB Audio" whose ids differ.
    EXPECT_EQ(FindWaveOutDevice(1, 100, "usb audio", false), 2);
    // With ids 7/7 only Plain USB Audio, device 1, passes.
    EXPECT_EQ(FindWaveOutDevice(7, 7, "usb audio", false), 1);
    // anyIds ignores the ids, so the first name match, device 1, wins.
    EXPECT_EQ(FindWaveOutDevice(0, 0, "usb audio", true), 1);
    // No output has ids 1/101, so the result is -1.
    EXPECT_EQ(FindWaveOutDevice(1, 101, "usb audio", false), -1);
    // -1 asks for 0xFFFF.
    EXPECT_EQ(FindWaveInDevice(-1, -1, "Yealink USB Audio Device", false), 1);
    // Ids 1/101 belong to the built-in microphone, whose name does not contain the searched text.
    EXPECT_EQ(FindWaveInDevice(1, 101, "Yealink", false), -1);
}

TEST(DeviceLookupEmpty, NoDevicesGiveEmptyNameAndMinusOne) {
    snd::setSoundSystem(snd::makeWavSoundSystem({}));
    std::vector<std::string> names;
    GetWaveInDeviceNames(names);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(WaveInDeviceName(0), "");
    // Even an empty name, which matches anything, finds nothing when there are no devices.
    EXPECT_EQ(FindWaveOutDevice(1, 100, "", true), -1);
    snd::setSoundSystem(snd::makeNullSoundSystem());
}

// ---------------------------------------------------------------------------

class ToneServer : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // The resource module must be found in the program folder, or every ToneServer test stops
        // here.
        ASSERT_TRUE(module.OpenFromProgramFolder("Ombrix.epr", &error)) << error;
        UseOutputs(0);
    }
    void TearDown() override { snd::setSoundSystem(snd::makeNullSoundSystem()); }

    void UseOutputs(double speed) {
        snd::WavSoundConfig cfg;
        cfg.speed = speed;
        // Two playback devices, each with its own file, so a change of device can be seen in the
        // output.
        cfg.outputs = {{dir / "out0.wav", "Speakers", 1, 100}, {dir / "out1.wav", "Other", 1, 100}};
        snd::setSoundSystem(snd::makeWavSoundSystem(cfg));
    }

    std::vector<int16_t> Recording(const std::string& name) {
        TWaveFile f;
        EXPECT_TRUE(f.Load(name, "WAVE", &module)) << name;
        std::vector<int16_t> out(std::size_t(f.Size()) / 2);
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = int16_t(f.Data()[2 * i] | (f.Data()[2 * i + 1] << 8));
        return out;
    }

    std::vector<int16_t> Written(int device = 0) {
        auto r = snd::readWavFile(dir / ("out" + std::to_string(device) + ".wav"));
        // A missing or unreadable output counts as nothing written.
        return r.ok ? r.wav.samples : std::vector<int16_t>{};
    }

    // Returns once what was queued has been written to the device. The sink plays its queue in
    // order: when empty buffers have taken every slot, the ones before them are done.
    static void WaitPlayed(TimToneSvr& svr) {
        // Null data with length 0 queues an empty buffer that the player drops at once.
        for (int i = 0; i < TWaveAudioSink::kBufferCount; ++i) svr.Sink().Write(nullptr, 0, false);
    }

    // Closes the device once what was queued has played: the output then holds it all, and it
    // must be exactly `expected`.
    void ExpectWritten(TimToneSvr& svr, const std::vector<int16_t>& expected, int device = 0) {
        WaitPlayed(svr);
        // Stop closes the stream, so the output file is complete before it is read.
        EXPECT_EQ(svr.Sink().Stop(), 0);
        EXPECT_EQ(Written(device), expected);
    }

    platform::ResourceModule module;
    TempDir dir;
};

TEST_F(ToneServer, NullModuleIsRefused) {
    try {
        TimToneSvr svr(nullptr);
        // Reached only if the constructor returns normally.
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "AResHinst Invalid.");
    }
}

TEST_F(ToneServer, EveryToneAndKeyHasItsRecording) {
    // Indices 0 to 12 all name a recording, and 13 is past the table.
    for (int i = 0; i <= 12; ++i) {
        ASSERT_NE(TimToneSvr::ToneResource(i), nullptr);
        EXPECT_FALSE(Recording(TimToneSvr::ToneResource(i)).empty()) << i;
    }
    EXPECT_EQ(TimToneSvr::ToneResource(13), nullptr);
    for (int k = 0; k <= 11; ++k) {
        TWaveFile f;
        ASSERT_TRUE(f.Load(TimToneSvr::KeyResource(k), "WAVE", &module)) << k;
        // Every key recording must be 8 kHz mono 16-bit, the sink's own format.
        EXPECT_EQ(f.SamplesPerSec(), 8000u);
        EXPECT_EQ(f.Channels(), 1);
        EXPECT_EQ(f.BlockAlign(), 2);
    }
}

TEST_F(ToneServer, PlayOnceTonesReachTheDeviceExactly) {
    TimToneSvr svr(&module);
    // Constructing the server has already moved the sink to device 0.
    EXPECT_EQ(svr.Sink().Device(), 0);
    std::vector<int16_t> expected;
    // Each new tone stops what plays, so each is let finish before the next.
    auto play = [&](const std::function<void()>& what, const char* recording) {
        what();
        if (recording) {
            auto r = Recording(recording);
            expected.insert(expected.end(), r.begin(), r.end());
        }
        WaitPlayed(svr);
        // The device may still hold the end back; what it wrote is in order.
        const auto written = Written();
        ASSERT_LE(written.size(), expected.size());
        EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.begin()));
    };
    play([&] { svr.PlayTone(12); }, "KEYB");  // '#' key tone, once
    play([&] { svr.PlayKeyChar('*'); }, "KEYA");
    // 'A' is not a key character, so nothing is queued or expected.
    play([&] { svr.PlayKeyChar('A'); }, nullptr);
    play([&] { svr.PlayKeyChar('7'); }, "KEY7");
    play([&] { svr.PlayKeyChar('#'); }, "KEYB");
    play([&] { svr.PlayTone(0); }, "REDIALTONE");
    ExpectWritten(svr, expected);
}

TEST_F(ToneServer, LoopingToneRepeatsUntilStopAndStopsAtOnce) {
    // Replaces the default outputs before the server opens its device.
    UseOutputs(20);
    TimToneSvr svr(&module);
    const auto ring = Recording("DEFAULTRING");
    const auto key = Recording("KEY1");
    svr.PlayTone(5);
    // More than two full periods show that the ring loops.
    ASSERT_TRUE(WaitFor([&] { return Written().size() > 2 * ring.size(); }));
    svr.PlayTone(13);  // plays nothing and leaves the ring going
    const auto before = Written().size();
    // Output still grows after the out-of-range tone, so the ring was not cut.
    ASSERT_TRUE(WaitFor([&] { return Written().size() > before; }));
    svr.Stop();
    // A key pressed after the stop sounds right where the ring stopped, with no more of the
    // ring after it. The device is closed once it has played, so the output holds it all.
    svr.PlayKeyChar('1');
    WaitPlayed(svr);
    EXPECT_EQ(svr.Sink().Stop(), 0);
    const auto written = Written();
    ASSERT_GT(written.size(), 2 * ring.size() + key.size());
    // Everything before the key's samples must be ring, in order; rang need not be a whole number
    // of periods.
    const std::size_t rang = written.size() - key.size();
    for (std::size_t i = 0; i < rang; ++i) {
        // i modulo the period length gives the ring sample that belongs at position i.
        ASSERT_EQ(written[i], ring[i % ring.size()]) << "sample " << i;
    }
    EXPECT_TRUE(std::equal(key.begin(), key.end(), written.begin() + std::ptrdiff_t(rang)));
}

TEST_F(ToneServer, VolumeClampsAndScales) {
    TimToneSvr svr(&module);
    svr.SetVolume(150);
    // The sink clamped 150 through its reference, and the server stored the result.
    EXPECT_EQ(svr.Volume(), 100);
    EXPECT_EQ(svr.Sink().DeviceVolume(), 0xFFFFFFFFu);
    svr.SetVolume(50);
    // At half volume, 50*65535/100 = 32767 goes in each half.
    EXPECT_EQ(svr.Sink().DeviceVolume(), (32767u << 16) | 32767u);
    svr.PlayKey(1);
    auto expected = Recording("KEY1");
    // Uses the same integer scaling as the player, e.g. 1000 becomes 499.
    for (auto& s : expected) s = int16_t(std::int32_t(s) * 32767 / 65535);
    ExpectWritten(svr, expected);
}

TEST_F(ToneServer, SelectDeviceMovesPlayback) {
    TimToneSvr svr(&module);
    // Device 1 differs from the current 0, so the sink is stopped and reopened there.
    svr.SelectDevice(1);
    EXPECT_EQ(svr.Sink().Device(), 1);
    svr.PlayKey(9);
    // The key's samples must land in out1.wav, not out0.wav.
    ExpectWritten(svr, Recording("KEY9"), 1);
}

TEST(WaveAudioSink, StartAndStopCodes) {
    // The null sound system still opens a stream, here for the default device -1, so Start returns
    // 0.
    snd::setSoundSystem(snd::makeNullSoundSystem());
    TWaveAudioSink sink;
    EXPECT_EQ(sink.Stop(), -10);
    // Before Start the sink is closed, so Write returns false without waiting.
    EXPECT_FALSE(sink.Write(nullptr, 0, false));
    EXPECT_EQ(sink.Start(), 0);
    EXPECT_EQ(sink.Start(), -10);
    EXPECT_EQ(sink.Stop(), 0);

    snd::setSoundSystem(snd::makeWavSoundSystem({}));  // no devices at all
    TWaveAudioSink none;
    // Shortens the one retry so the failing open returns quickly.
    none.SetRetryDelay(1ms);
    none.SetDevice(3);
    // Device 3 cannot be opened with no devices at all, so both tries fail and Start returns -20.
    EXPECT_EQ(none.Start(), -20);
    // A failed Start leaves the sink closed.
    EXPECT_FALSE(none.Opened());
    snd::setSoundSystem(snd::makeNullSoundSystem());
}
