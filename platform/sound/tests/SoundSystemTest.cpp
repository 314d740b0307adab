/*
 * Exercises the sound backends through the SoundSystem interface. For the WAV file system it
 * covers device listing, capture with silence or looping and format conversion, playback files
 * that stay valid WAVs while written, open errors and real-time pacing. For the null system it
 * covers silence and interrupts, and it also checks the environment-driven choice of backend. For
 * ALSA it covers device listing, loading libasound only when ALSA is used, behaviour without the
 * library or its functions, and a racing first load.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <string_view>
#include <thread>

#include "AlsaApi.h"
#include "AlsaLibrary.h"

#include "platform/sound/Sound.h"
#include "platform/sound/WavFile.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

using namespace platform::sound;
namespace fs = std::filesystem;

namespace {

using ombrix::testsupport::TempDir;

// Interleaved samples whose value is the sample index modulo 1000, so a dropped, duplicated or
// reordered sample shows up; frames 0 and 1 of stereo hold 0,1 and 2,3.
WavData ramp(int rate, int channels, size_t frames) {
    WavData w{rate, channels, {}};
    for (size_t i = 0; i < frames * channels; ++i) w.samples.push_back(int16_t(i % 1000));
    return w;
}

WavDeviceSpec dev(fs::path path) {
    WavDeviceSpec spec;
    spec.path = std::move(path);
    return spec;
}

// Whether libasound is among the objects loaded in this process.
bool libasoundLoaded() {
    // The callback runs once per loaded object and sets found through the data pointer when the
    // object's path contains libasound. It returns 0 so the iteration goes on.
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name &&
                std::string_view(info->dlpi_name).find("libasound") != std::string_view::npos)
                *static_cast<bool*>(data) = true;
            return 0;
        },
        &found);
    return found;
}

}  // namespace

TEST(WavSound, ListsConfiguredDevicesWithNamesAndIds) {
    WavSoundConfig config;
    // The second input has no name and product id 0, so it is expected to list as "WAV In 1" with
    // product id 100 plus its index. Explicit names and ids pass through unchanged.
    config.inputs = {{"a.wav", "USB Audio Device", 0xFFFF, 0xFFFF}, {"b.wav", "", 1, 0}};
    config.outputs = {{"c.wav", "", 1, 0}};
    auto sys = makeWavSoundSystem(config);
    auto in = sys->devices(Direction::Capture);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].index, 0);
    EXPECT_EQ(in[0].name, "USB Audio Device");
    EXPECT_EQ(in[0].manufacturerId, 0xFFFF);
    EXPECT_EQ(in[0].productId, 0xFFFF);
    EXPECT_EQ(in[1].index, 1);
    EXPECT_EQ(in[1].name, "WAV In 1");
    EXPECT_EQ(in[1].productId, 101);
    auto out = sys->devices(Direction::Playback);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "WAV Out 0");
    EXPECT_EQ(out[0].productId, 100);
}

// The file holds 300 samples but 500 are read. With looping off the last 200 are silence, and with
// it on they repeat the file from its start.
TEST(WavSound, CaptureReadsTheFileThenSilenceOrRepeats) {
    TempDir dir;
    auto wav = ramp(8000, 1, 300);
    ASSERT_TRUE(writeWavFile(dir / "in.wav", wav));
    for (bool loop : {false, true}) {
        WavSoundConfig config;
        config.inputs = {dev(dir / "in.wav")};
        config.speed = 0;
        config.loopInputs = loop;
        auto sys = makeWavSoundSystem(config);
        std::string error;
        auto cap = sys->openCapture(-1, {8000, 1}, &error);  // -1: the first device
        ASSERT_TRUE(cap) << error;
        std::vector<int16_t> buf(500);
        ASSERT_EQ(cap->read(buf), 500u);
        for (size_t i = 0; i < 300; ++i) ASSERT_EQ(buf[i], wav.samples[i]);
        for (size_t i = 300; i < 500; ++i) {
            ASSERT_EQ(buf[i], loop ? wav.samples[i - 300] : 0) << "loop " << loop << " at " << i;
        }
    }
}

TEST(WavSound, CaptureConvertsToTheRequestedFormat) {
    TempDir dir;
    ASSERT_TRUE(writeWavFile(dir / "in.wav", ramp(16000, 2, 1600)));
    WavSoundConfig config;
    config.inputs = {dev(dir / "in.wav")};
    config.speed = 0;
    auto cap = makeWavSoundSystem(config)->openCapture(0, {8000, 1});
    ASSERT_TRUE(cap);
    std::vector<int16_t> buf(800);
    ASSERT_EQ(cap->read(buf), 800u);
    // buf[799] averages input frame 1598, samples 3196 and 3197, whose ramp values 196 and 197
    // give 196; a zero would mean the input ran out early.
    EXPECT_NE(buf[799], 0);  // 1600 stereo frames at 16 kHz fill 800 mono frames at 8 kHz
}

// The speaker writes its samples about every 500 ms of audio (on its own thread), on a drain
// and at its close: the file is a complete WAV after every flush, and whole once drained or
// closed.
TEST(WavSound, PlaybackFileIsCompleteAfterEveryFlush) {
    TempDir dir;
    WavSoundConfig config;
    config.outputs = {dev(dir / "out.wav")};
    config.speed = 0;
    const Format format{16000, 2};
    // At 16 kHz stereo, 20 ms is 320 frames or 640 samples, 500 ms is 16000 samples, and 56
    // periods make 35840 samples.
    const size_t period = 320 * 2;        // 20 ms
    const size_t flushAt = 8000 * 2;      // 500 ms
    auto wav = ramp(16000, 2, 320 * 56);  // 1120 ms
    // Waits until the file holds `expected` samples and nothing more, then checks them.
    const auto settlesAt = [&](size_t expected) {
        // The file must hold exactly expected samples, and they must fill everything after the
        // 44-byte header (22 samples). So a header naming more data than was written, or data
        // beyond the header's size, does not settle.
        const bool settled = ombrix::testsupport::WaitFor([&] {
            auto r = readWavFile(dir / "out.wav");
            return r.ok && !r.truncated && r.wav.samples.size() == expected &&
                   r.wav.samples.size() == fs::file_size(dir / "out.wav") / 2 - 22;
        });
        if (!settled) return false;
        auto r = readWavFile(dir / "out.wav");
        return std::equal(r.wav.samples.begin(), r.wav.samples.end(), wav.samples.begin());
    };
    const auto samplesInFile = [&] {
        auto r = readWavFile(dir / "out.wav");
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_FALSE(r.truncated);
        EXPECT_EQ(r.wav.sampleRate, 16000);
        EXPECT_EQ(r.wav.channels, 2);
        EXPECT_EQ(r.wav.samples.size(), fs::file_size(dir / "out.wav") / 2 - 22);
        // What is there is what was written first, in order.
        const size_t n = std::min(r.wav.samples.size(), wav.samples.size());
        EXPECT_TRUE(std::equal(r.wav.samples.begin(), r.wav.samples.begin() + long(n),
                               wav.samples.begin()));
        return r.wav.samples.size();
    };
    for (const bool drain : {false, true}) {
        SCOPED_TRACE(drain ? "drained" : "closed");
        auto play = makeWavSoundSystem(config)->openPlayback(0, format);
        ASSERT_TRUE(play);
        EXPECT_EQ(samplesInFile(), 0u);
        // Writes periods 0 to 54, keeping the 56th for after the loop. After n periods the file
        // must hold n × 640 rounded down to a multiple of 16000: 24 periods (15360) give 0, 25
        // give 16000, 55 give 32000.
        for (size_t at = 0; at + period <= 55 * period; at += period) {
            ASSERT_TRUE(play->write(std::span(wav.samples).subspan(at, period)));
            // Whole flushes only: nothing before 500 ms, never more than was written.
            EXPECT_TRUE(settlesAt((at + period) / flushAt * flushAt)) << "after " << at;
        }
        ASSERT_TRUE(play->write(std::span(wav.samples).subspan(55 * period)));
        // Drain must write the 3840 samples left past the last flush and keep the stream usable,
        // so a later period appends 640 more. Without drain, destroying the stream must make the
        // same final write.
        if (drain) {
            play->drain();
            EXPECT_EQ(samplesInFile(), wav.samples.size());
            ASSERT_TRUE(play->write(std::span(wav.samples).first(period)));
            play->drain();
            EXPECT_EQ(samplesInFile(), wav.samples.size() + period);
        } else {
            play.reset();
            EXPECT_EQ(samplesInFile(), wav.samples.size());
        }
    }
}

TEST(WavSound, OpenErrorsAreReported) {
    TempDir dir;
    std::vector<uint8_t> bad = buildWav(ramp(8000, 1, 10));
    // Byte 40 is the low byte of the data size, so the 20 bytes of data are now declared as 255
    // and the file parses as truncated.
    bad[40] = 0xFF;  // data size beyond the file: a microphone stand-in must be whole
    {
        std::FILE* f = std::fopen((dir / "bad.wav").c_str(), "wb");
        std::fwrite(bad.data(), 1, bad.size(), f);
        std::fclose(f);
    }
    WavSoundConfig config;
    config.inputs = {dev(dir / "missing.wav"), dev(dir / "bad.wav")};
    config.outputs = {dev(dir / "no-such-folder" / "out.wav")};
    auto sys = makeWavSoundSystem(config);
    struct Case {
        const char* what;
        std::function<bool(std::string*)> open;
    };
    // Each case must fail and leave a message. Index 2 is past the two inputs, -2 is negative but
    // not the -1 default, a channel count of 0 is no format, and the output's folder does not
    // exist.
    const Case cases[] = {
        {"missing input", [&](std::string* e) { return bool(sys->openCapture(0, {}, e)); }},
        {"input cut short", [&](std::string* e) { return bool(sys->openCapture(1, {}, e)); }},
        {"input index", [&](std::string* e) { return bool(sys->openCapture(2, {}, e)); }},
        {"negative index", [&](std::string* e) { return bool(sys->openCapture(-2, {}, e)); }},
        {"bad format",
         [&](std::string* e) {
             return bool(sys->openCapture(0, {8000, 0}, e));
         }},
        {"output folder", [&](std::string* e) { return bool(sys->openPlayback(0, {}, e)); }},
        {"output index", [&](std::string* e) { return bool(sys->openPlayback(1, {}, e)); }},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(c.open(&error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(WavSound, FileStaysReadableWhenAnotherStreamReopensTheDevice) {
    // A tone player and the voice engine may share one output device: the later open
    // truncates the file under the earlier stream, which goes on writing.
    TempDir dir;
    WavSoundConfig config;
    config.outputs = {dev(dir / "out.wav")};
    config.speed = 0;
    auto sys = makeWavSoundSystem(config);
    auto first = sys->openPlayback(0, {16000, 1});
    ASSERT_TRUE(first);
    // Distinct constant values show whose samples landed where in the file.
    const std::vector<int16_t> fromFirst(320, 1000), fromSecond(320, 2000);  // 20 ms each
    // 600 ms: one flush of 500 ms, the rest pending when the device is opened again.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(first->write(fromFirst));
    auto second = sys->openPlayback(0, {16000, 1});
    ASSERT_TRUE(second);
    // expected starts empty at the second open. The final file must hold neither the first
    // stream's flushed 500 ms nor its 100 ms still pending then.
    std::vector<int16_t> expected;
    // Alternating 20 ms writes from both streams; after each one the file must parse intact, with
    // a header size matching the file length, whoever wrote last.
    for (int i = 0; i < 12; ++i) {
        auto* stream = i % 2 ? second.get() : first.get();
        const auto& chunk = i % 2 ? fromSecond : fromFirst;
        ASSERT_TRUE(stream->write(chunk));
        expected.insert(expected.end(), chunk.begin(), chunk.end());
        auto r = readWavFile(dir / "out.wav");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_FALSE(r.truncated);
        EXPECT_EQ(r.wav.samples.size(), fs::file_size(dir / "out.wav") / 2 - 22);
    }
    // The first closes: its samples are written; the second's still follow theirs.
    ASSERT_TRUE(first->write(fromFirst));
    expected.insert(expected.end(), fromFirst.begin(), fromFirst.end());
    first.reset();
    auto r = readWavFile(dir / "out.wav");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.wav.samples, expected);
    ASSERT_TRUE(second->write(fromSecond));
    expected.insert(expected.end(), fromSecond.begin(), fromSecond.end());
    second.reset();
    r = readWavFile(dir / "out.wav");
    ASSERT_TRUE(r.ok) << r.error;
    // Only what was written since the second open, in the order it was written.
    EXPECT_EQ(r.wav.samples, expected);
}

TEST(WavSound, CaptureKeepsRealTimePaceAndInterruptWakesIt) {
    TempDir dir;
    ASSERT_TRUE(writeWavFile(dir / "in.wav", ramp(8000, 1, 8000)));
    WavSoundConfig config;
    config.inputs = {dev(dir / "in.wav")};
    auto cap = makeWavSoundSystem(config)->openCapture(0, {8000, 1});
    ASSERT_TRUE(cap);
    std::vector<int16_t> buf(1600);  // 200 ms
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(cap->read(buf), 1600u);
    // 1600 samples at 8 kHz mono are 200 ms; the 150 ms bound leaves room for timer slack while
    // showing that the default speed paces reads.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));

    std::vector<int16_t> big(8000 * 600);  // ten minutes: only an interrupt ends it
    // Starts at 1 so the check below passes only if read really returned 0.
    size_t got = 1;
    const auto before = ombrix::testsupport::ThreadIds();
    std::thread reader([&] { got = cap->read(big); });
    // The interrupt lands while the reader waits.
    EXPECT_TRUE(ombrix::testsupport::Settled(before));
    cap->interrupt();
    reader.join();
    EXPECT_EQ(got, 0u);
    // The interrupt persists: a later read on the same stream also returns 0.
    EXPECT_EQ(cap->read(buf), 0u);
}

TEST(NullSound, InterruptEndsAWaitWhenEverItLands) {
    // Before the wait, during it, or between the check and the sleep: every wait ends.
    auto sys = makeNullSoundSystem({1});
    std::vector<int16_t> in(8000 * 600), out(8000 * 600);  // ten minutes each way
    for (int i = 0; i < 200; ++i) {
        auto cap = sys->openCapture(0, {8000, 1});
        auto play = sys->openPlayback(0, {8000, 1});
        ASSERT_TRUE(cap && play);
        // The threads must overwrite these: read must return 0, and the chain of writes must stop
        // at a false.
        size_t got = 1;
        bool wrote = true;
        std::thread reader([&] { got = cap->read(in); });
        // The device holds one write beside the one playing: the third waits for the first.
        std::thread writer(
            [&] { wrote = play->write(out) && play->write(out) && play->write(out); });
        // Iterations rotate between interrupting at once, after a yield and after 200 µs, so the
        // interrupts land at different points of the threads' work.
        if (i % 3 == 1) std::this_thread::yield();
        if (i % 3 == 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
        cap->interrupt();
        play->interrupt();
        reader.join();
        writer.join();
        EXPECT_EQ(got, 0u);
        EXPECT_FALSE(wrote);
    }
}

TEST(NullSound, OneDeviceEachWaySilentAndPaced) {
    auto sys = makeNullSoundSystem({0});
    ASSERT_EQ(sys->devices(Direction::Capture).size(), 1u);
    ASSERT_EQ(sys->devices(Direction::Playback).size(), 1u);
    auto cap = sys->openCapture(0, {48000, 2});
    ASSERT_TRUE(cap);
    // Pre-filled with 7 so the check shows read overwrote every sample with silence.
    std::vector<int16_t> buf(960, 7);
    ASSERT_EQ(cap->read(buf), 960u);
    EXPECT_EQ(buf, std::vector<int16_t>(960, 0));
    // -1 picks the only playback device. After interrupt, writes fail, and index 1 does not exist.
    auto play = sys->openPlayback(-1, {8000, 1});
    ASSERT_TRUE(play);
    EXPECT_TRUE(play->write(buf));
    play->interrupt();
    EXPECT_FALSE(play->write(buf));
    EXPECT_FALSE(sys->openPlayback(1, {}));
}

TEST(SoundEnvironment, ChoosesBackendAndParsesWavDevices) {
    ::setenv("OMBRIX_SOUND", "wav", 1);
    ::setenv("OMBRIX_SOUND_WAV_IN", "/tmp/a.wav|USB Phone|0xFFFF|0xFFFF;/tmp/b.wav", 1);
    ::setenv("OMBRIX_SOUND_WAV_OUT", "/tmp/c.wav|Speaker", 1);
    // The input list has one named entry with hex ids and one bare path. The output has a name but
    // no ids, so its manufacturer is 1.
    auto sys = makeSoundSystemFromEnvironment();
    EXPECT_EQ(sys->backendName(), "wav");
    auto in = sys->devices(Direction::Capture);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].name, "USB Phone");
    EXPECT_EQ(in[0].manufacturerId, 0xFFFF);
    EXPECT_EQ(in[0].productId, 0xFFFF);
    EXPECT_EQ(in[1].name, "WAV In 1");
    auto out = sys->devices(Direction::Playback);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "Speaker");
    EXPECT_EQ(out[0].manufacturerId, 1);

    ::setenv("OMBRIX_SOUND", "null", 1);
    setSoundSystem(nullptr);  // the next use reads the environment again
    EXPECT_EQ(soundSystem()->backendName(), "null");
    // A system given to setSoundSystem is returned as is, although OMBRIX_SOUND still says null.
    setSoundSystem(makeWavSoundSystem({}));
    EXPECT_EQ(soundSystem()->backendName(), "wav");
}

TEST(AlsaSound, ListsWhatThereIsAndRefusesUnknownDevices) {
    // The machine may have no sound cards, so only the list's shape is checked: indices 0, 1, … in
    // order and non-empty names. Index 1000 must be refused with a message.
    auto sys = makeAlsaSoundSystem();
    for (auto dir : {Direction::Capture, Direction::Playback}) {
        auto list = sys->devices(dir);
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].index, int(i));
            EXPECT_FALSE(list[i].name.empty());
        }
    }
    std::string error;
    EXPECT_FALSE(sys->openCapture(1000, {}, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(sys->openPlayback(1000, {}, &error));
}

// libasound's own diagnostics never reach the terminal.
TEST(AlsaSound, LibraryMessagesStayOffTheTerminal) {
    const AlsaApi* alsa = alsaLibrary()->api();
    ASSERT_TRUE(alsa);
    TempDir dir;
    const std::string path = (dir / "stderr").string();
    // stderr is flushed before and after so that no earlier buffered text lands in the file and
    // none is lost. Descriptor 2 points at the file only around the failing open and is then
    // restored from the saved duplicate.
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    snd_pcm_t* pcm = nullptr;
    const int rc = alsa->snd_pcm_open(&pcm, "ombrix_no_such_pcm", SND_PCM_STREAM_PLAYBACK, 0);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    EXPECT_LT(rc, 0);
    // The open must fail without anything reaching descriptor 2.
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(AlsaSound, LibasoundIsLoadedByTheFirstUse) {
    // Listing devices is the first use, which must map libasound and leave no load error.
    auto sys = makeAlsaSoundSystem();
    sys->devices(Direction::Playback);
    EXPECT_TRUE(libasoundLoaded());
    EXPECT_TRUE(alsaLibrary()->api());
    EXPECT_EQ(alsaLibrary()->error(), "");
}

// A process on the wav and null devices (the headless clients) never maps libasound.
// Checked in a fresh process: other tests of this executable load it.
TEST(AlsaSound, WavAndNullDevicesNeverLoadLibasound) {
    // The threadsafe style re-executes the test binary for the child, which is how the child
    // starts without the libasound this process already loaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    ASSERT_TRUE(writeWavFile(dir / "in.wav", ramp(8000, 1, 800)));
    const std::string in = (dir / "in.wav").string(), out = (dir / "out.wav").string();
    auto useDevices = [&] {
        // Distinct exit codes tell failures apart. 2 means libasound was mapped before any use, 3
        // or 4 that a WAV or null stream failed, and 1 that using them mapped it.
        if (libasoundLoaded()) return 2;
        ::setenv("OMBRIX_SOUND", "wav", 1);
        ::setenv("OMBRIX_SOUND_WAV_IN", in.c_str(), 1);
        ::setenv("OMBRIX_SOUND_WAV_OUT", out.c_str(), 1);
        ::setenv("OMBRIX_SOUND_SPEED", "0", 1);
        setSoundSystem(nullptr);
        auto sys = soundSystem();
        std::vector<int16_t> buf(160);
        auto cap = sys->openCapture(0, {8000, 1});
        auto play = sys->openPlayback(0, {8000, 1});
        if (!cap || !play || cap->read(buf) != buf.size() || !play->write(buf)) return 3;
        play->drain();
        auto null = makeNullSoundSystem({0});
        sys->devices(Direction::Capture);
        null->devices(Direction::Playback);
        auto nullPlay = null->openPlayback(-1, {8000, 1});
        if (!nullPlay || !nullPlay->write(buf)) return 4;
        return libasoundLoaded() ? 1 : 0;
    };
    EXPECT_EXIT(std::exit(useDevices()), testing::ExitedWithCode(0), "");
}

TEST(AlsaSound, WithoutTheLibraryThereAreNoDevicesAndOpeningFails) {
    struct Case {
        const char* soname;
        const char* reason;  // part of the error text
    };
    // A library that is not there, and one that is there without ALSA's functions.
    for (const Case& c : {Case{"libombrix-no-such-sound.so.2", "libombrix-no-such-sound.so.2"},
                          Case{"libm.so.6", "snd_pcm_open"}}) {
        SCOPED_TRACE(c.soname);
        auto library = std::make_shared<AlsaLibrary>(c.soname);
        EXPECT_FALSE(library->api());
        EXPECT_NE(library->error().find(c.reason), std::string::npos) << library->error();
        auto sys = makeAlsaSoundSystem(library);
        EXPECT_EQ(sys->backendName(), "alsa");
        EXPECT_TRUE(sys->devices(Direction::Capture).empty());
        EXPECT_TRUE(sys->devices(Direction::Playback).empty());
        std::string error;
        // The default device (-1) fails with the load error prefixed by "default: ". Index 0 fails
        // as "no such device" because the device list is empty.
        EXPECT_FALSE(sys->openPlayback(-1, {}, &error));
        EXPECT_EQ(error, "default: " + library->error());
        error.clear();
        EXPECT_FALSE(sys->openCapture(-1, {}, &error));
        EXPECT_EQ(error, "default: " + library->error());
        EXPECT_FALSE(sys->openCapture(0, {}, &error));
        EXPECT_EQ(error, "no such device");
        EXPECT_FALSE(sys->openPlayback(0, {}));
    }
}

TEST(AlsaSound, FirstLoadFromTwoThreadsAtOnceLoadsOnce) {
    // The process's library (made and loaded by whichever thread comes first),
    // then fresh ones, each raced by two threads.
    auto race = [](const std::function<const AlsaApi*()>& load) {
        // The latch releases both threads together so their first api() calls overlap.
        std::latch start(2);
        const AlsaApi* seen[2] = {};
        std::thread a([&] {
            start.arrive_and_wait();
            seen[0] = load();
        });
        std::thread b([&] {
            start.arrive_and_wait();
            seen[1] = load();
        });
        a.join();
        b.join();
        EXPECT_TRUE(seen[0]);
        // Both threads must see the same non-null api, so the load happened once.
        EXPECT_EQ(seen[0], seen[1]);
    };
    race([] { return alsaLibrary()->api(); });
    for (int i = 0; i < 20; ++i) {
        auto library = std::make_shared<AlsaLibrary>("libasound.so.2");
        race([&] { return library->api(); });
    }
}
