/*
 * Checks loadPcmFile, which reads a raw 16-bit file or a WAV file and returns the samples between
 * a start and a stop time in milliseconds, or nothing when the request can't be met. The ramp
 * makes every sample equal its own index, so the first and last values of a window show where it
 * was cut. An 8 kHz raw file checks that the result comes back at the engine rate.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Codecs.h"
#include "PcmFile.h"
#include "platform/sound/WavFile.h"
#include "testsupport/TempDir.h"

namespace voiceengine {
namespace {

// A 16 kHz ramp: sample i holds i, so a window shows where it was cut.
std::vector<int16_t> ramp(size_t n) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = int16_t(i);
    return v;
}

void writeRaw(const std::filesystem::path& path, const std::vector<int16_t>& samples) {
    std::ofstream out(path, std::ios::binary);
    for (int16_t s : samples) {
        // Each sample is written low byte first, two bytes per sample, with no header.
        const char b[2] = {char(s & 0xff), char((s >> 8) & 0xff)};
        out.write(b, 2);
    }
}

TEST(PcmFileTest, WindowsOfRawAndWaveFilesAtTheEngineRate) {
    ombrix::testsupport::TempDir dir;
    const auto samples = ramp(16000);  // one second
    writeRaw(dir / "ring.pcm", samples);
    ASSERT_TRUE(platform::sound::writeWavFile(dir / "ring.wav", {16000, 1, samples}));
    // The whole-file case holds 16000 samples over one second, which makes this 16; the 100 to 300
    // ms case therefore expects 3200 samples starting at value 1600.
    constexpr size_t perMs = kEngineRate / 1000;
    struct Case {
        const char* file;
        int start, stop;
        size_t first, count;
    } cases[] = {
        {"ring.pcm", 0, 0, 0, 16000},  // whole file
        {"ring.pcm", 100, 300, 100 * perMs, 200 * perMs},
        {"ring.pcm", 900, 5000, 900 * perMs, 100 * perMs},  // stop beyond the end
        {"ring.wav", 250, 0, 250 * perMs, 750 * perMs},
    };
    // A stop of 0 reads to the end, so the WAV case from 250 ms expects 750 ms, which is 12000
    // samples starting at 4000.
    for (const auto& c : cases) {
        auto pcm = loadPcmFile((dir / c.file).c_str(), 2, c.start, c.stop);
        ASSERT_TRUE(pcm) << c.file << " " << c.start;
        ASSERT_EQ(pcm->size(), c.count) << c.file << " " << c.start;
        EXPECT_EQ((*pcm)[0], int16_t(c.first));
        EXPECT_EQ(pcm->back(), int16_t(c.first + c.count - 1));
    }
}

TEST(PcmFileTest, EightKilohertzIsDoubledAndBadRequestsRefused) {
    ombrix::testsupport::TempDir dir;
    writeRaw(dir / "ring8.pcm", std::vector<int16_t>(8000, 1000));
    auto pcm = loadPcmFile((dir / "ring8.pcm").c_str(), 0, 0, 0);
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->size(), size_t(kEngineRate));
    EXPECT_FALSE(loadPcmFile((dir / "ring8.pcm").c_str(), 0, 2000, 0));   // starts past the end
    EXPECT_FALSE(loadPcmFile((dir / "ring8.pcm").c_str(), 0, 500, 500));  // empty window
    EXPECT_FALSE(loadPcmFile((dir / "ring8.pcm").c_str(), 7, 0, 0));      // unknown raw format
    EXPECT_FALSE(loadPcmFile((dir / "missing.pcm").c_str(), 0, 0, 0));
    EXPECT_FALSE(loadPcmFile("", 0, 0, 0));
    std::ofstream(dir / "bad.wav") << "RIFF....WAVEjunk";
    EXPECT_FALSE(loadPcmFile((dir / "bad.wav").c_str(), 0, 0, 0));
}

}  // namespace
}  // namespace voiceengine
