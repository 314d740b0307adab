/*
 * Checks the WAV reader and writer through their public functions: buildWav and wavHeader produce
 * a 44-byte PCM header followed by the samples, parseWav turns bytes back into rate, channels and
 * 16-bit samples, readWavFile loads a file or a pipe, and convertPcm resamples and remixes. Most
 * tests start from a good image made by buildWav and overwrite single header fields in place with
 * the little-endian helpers. parseWav must then either refuse with an error text, or accept and
 * report a cut-short data chunk through its truncated flag.
 */
#include "platform/sound/WavFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "testsupport/TempDir.h"

using namespace platform::sound;

namespace {

// Writes x as four bytes, low byte first, which is the byte order of every multi-byte field in a
// RIFF header.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}
void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}

// Mono at 8000 Hz, 80 samples from -12000 up to 11700 in steps of 300, so every value fits in
// int16 and no two are alike.
WavData sample() {
    WavData w{8000, 1, {}};
    for (int i = 0; i < 80; ++i) w.samples.push_back(int16_t(i * 300 - 12000));
    return w;
}

}  // namespace

TEST(WavFile, RoundTripKeepsFormatAndSamples) {
    WavData stereo{16000, 2, {1, -1, 32767, -32768, 0, 5}};
    for (const WavData& w : {sample(), stereo}) {
        auto bytes = buildWav(w);
        // Each sample takes two bytes after the 44-byte header, so the mono sample is 44 + 80 * 2
        // = 204 bytes.
        ASSERT_EQ(bytes.size(), 44 + w.samples.size() * 2);
        auto r = parseWav(bytes);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.wav.sampleRate, w.sampleRate);
        EXPECT_EQ(r.wav.channels, w.channels);
        EXPECT_EQ(r.wav.samples, w.samples);
    }
}

// A file is read into one buffer of its size; a pipe, which has no size, to its end.
TEST(WavFile, ReadsFilesAndPipesWhole) {
    const auto dir = std::filesystem::path(ombrix::testsupport::MakeTempFolder("wavread"));
    WavData w{16000, 1, {}};
    for (int i = 0; i < 20000; ++i) w.samples.push_back(int16_t(i * 7));
    ASSERT_TRUE(writeWavFile(dir / "a.wav", w));
    auto r = readWavFile(dir / "a.wav");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.wav.samples, w.samples);

    const auto fifo = dir / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO blocks until both ends are open, so the writer runs on its own thread while
    // readWavFile opens the read end.
    std::thread writer([&] {
        const auto bytes = buildWav(w);
        if (std::FILE* f = std::fopen(fifo.c_str(), "wb")) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    });
    // The pipe has no size, so the reader keeps reading until end of file, which arrives only when
    // the writer's fclose runs.
    r = readWavFile(fifo);
    writer.join();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.wav.samples, w.samples);

    EXPECT_FALSE(readWavFile(dir / "missing.wav").ok);
    std::filesystem::remove_all(dir);
}

TEST(WavFile, SkipsOtherChunksIncludingOddSizedPaddedOnes) {
    auto base = buildWav(sample());
    // RIFF header + fmt chunk, then a 3-byte LIST chunk with its pad byte, then data.
    std::vector<uint8_t> bytes(base.begin(), base.begin() + 36);
    // The size field says 3 bytes, but RIFF pads odd chunks to an even length, so the chunk takes
    // 8 + 3 + 1 = 12 bytes and the pad byte must be skipped.
    const uint8_t list[] = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
    bytes.insert(bytes.end(), std::begin(list), std::end(list));
    bytes.insert(bytes.end(), base.begin() + 36, base.end());
    // The RIFF size counts everything after its own 8-byte header: here 216 bytes in all gives
    // 208.
    put32(bytes, 4, uint32_t(bytes.size() - 8));
    auto r = parseWav(bytes);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.wav.samples, sample().samples);
}

TEST(WavFile, RefusesBadChunkSizesAndFormats) {
    const auto good = buildWav(sample());
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
    };
    const Case cases[] = {
        {"too short", [](auto& b) { b.resize(10); }},
        {"not RIFF", [](auto& b) { b[0] = 'X'; }},
        {"not WAVE", [](auto& b) { b[8] = 'X'; }},
        {"fmt size beyond RIFF", [](auto& b) { put32(b, 16, 0xFFFFFFFFu); }},
        {"fmt too small", [](auto& b) { put32(b, 16, 8); }},
        {"cut inside fmt", [](auto& b) { b.resize(30); }},
        {"cut inside a chunk before data", [](auto& b) { put32(b, 4, 40); }},
        {"block align mismatch", [](auto& b) { put16(b, 32, 4); }},
        {"zero channels", [](auto& b) { put16(b, 22, 0); }},
        {"zero rate", [](auto& b) { put32(b, 24, 0); }},
        {"24-bit", [](auto& b) { put16(b, 34, 24); }},
        {"float format", [](auto& b) { put16(b, 20, 3); }},
        {"no data chunk", [](auto& b) { std::memcpy(b.data() + 36, "junk", 4); }},
        {"data before fmt", [](auto& b) { std::memcpy(b.data() + 12, "fmtx", 4); }},
    };
    for (const auto& c : cases) {
        // Each case spoils a fresh copy of the good image, so one failure cannot hide behind
        // another.
        auto bytes = good;
        c.spoil(bytes);
        auto r = parseWav(bytes);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_FALSE(r.error.empty()) << c.what;
    }
}

TEST(WavFile, HeaderBytesAreTheStandardLayout) {
    const uint8_t want[kWavHeaderSize] = {
        'R',  'I',  'F', 'F', 0x2C, 0,   0,   0,                             // 36 + 8 data bytes
        'W',  'A',  'V', 'E', 'f',  'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0,  // PCM, stereo
        0x80, 0x3E, 0,   0,                                                  // 16000 Hz
        0x00, 0xFA, 0,   0,                                                  // 64000 bytes a second
        4,    0,    16,  0,                                                  // block align, bits
        'd',  'a',  't', 'a', 8,    0,   0,   0};
    // The third argument is the data byte count, which enters the RIFF size as 36 + 8 and the data
    // chunk size as 8. It matches buildWav's four stereo samples at two bytes each.
    const auto header = wavHeader(16000, 2, 8);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), std::begin(want)));
    const auto image = buildWav(WavData{16000, 2, {1, -2, 0x1234, -32768}});
    ASSERT_EQ(image.size(), kWavHeaderSize + 8);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + kWavHeaderSize, std::begin(want)));
    // Samples are stored low byte first, so -2 becomes FE FF and 0x1234 becomes 34 12.
    const uint8_t samples[] = {1, 0, 0xFE, 0xFF, 0x34, 0x12, 0x00, 0x80};
    EXPECT_TRUE(std::equal(image.begin() + kWavHeaderSize, image.end(), std::begin(samples)));
}

// A file cut short (a copy or download that stopped) keeps the whole frames
// present and says so; a complete file never reads as cut.
TEST(WavFile, CutShortDataKeepsTheWholeFramesPresent) {
    const auto good = buildWav(sample());  // 80 samples, 160 data bytes
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
        size_t samples;
        bool truncated;
    };
    // 51 data bytes hold 25 whole mono samples, and the odd byte is dropped. An odd data size of
    // 159 in a complete file yields 79 samples without the truncated flag. Sizes larger than the
    // bytes present keep all 80 samples but set the flag.
    const Case cases[] = {
        {"whole file", [](auto&) {}, 80, false},
        {"cut after 51 data bytes", [](auto& b) { b.resize(44 + 51); }, 25, true},
        {"cut right after the header", [](auto& b) { b.resize(44); }, 0, true},
        {"RIFF size beyond the file", [](auto& b) { put32(b, 4, uint32_t(b.size())); }, 80, true},
        {"RIFF size huge", [](auto& b) { put32(b, 4, 0xFFFFFFF0u); }, 80, true},
        {"data size beyond RIFF", [](auto& b) { put32(b, 40, uint32_t(b.size())); }, 80, true},
        {"data size huge", [](auto& b) { put32(b, 40, 0x7FFFFFFFu); }, 80, true},
        {"odd data size", [](auto& b) { put32(b, 40, 159); }, 79, false},
    };
    for (const auto& c : cases) {
        auto bytes = good;
        c.spoil(bytes);
        auto r = parseWav(bytes);
        ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
        EXPECT_EQ(r.truncated, c.truncated) << c.what;
        ASSERT_EQ(r.wav.samples.size(), c.samples) << c.what;
        // Whatever count is kept, it must be the leading part of the original samples, in order.
        EXPECT_TRUE(
            std::equal(r.wav.samples.begin(), r.wav.samples.end(), sample().samples.begin()))
            << c.what;
    }
}

TEST(WavFile, DecodesEightBitAndCompandedSamples) {
    // Two 16-bit samples make 4 data bytes. Setting block align to 1 and bits to 8 reuses the same
    // header so those bytes read as four one-byte samples.
    auto bytes = buildWav(WavData{8000, 1, {0, 0}});  // 4 data bytes; reinterpret as 8-bit
    put16(bytes, 32, 1);                              // block align
    put16(bytes, 34, 8);                              // bits
    const uint8_t data[] = {0x80, 0x00, 0xFF, 0x40};
    std::memcpy(bytes.data() + 44, data, 4);
    struct Case {
        uint16_t tag;
        std::vector<int16_t> want;
    };
    // With tag 1, eight-bit PCM is unsigned around 0x80 and is shifted up by 8 bits: 0x80 gives 0,
    // 0x00 gives -128 << 8 = -32768, 0xFF gives 127 << 8, and 0x40 gives (64 - 128) << 8.
    const Case cases[] = {
        {1, {0, -32768, 127 << 8, -64 << 8}},
        {7, {32124, -32124, 0, -1884}},  // mu-law
        {6, {5504, -5504, 848, -344}},   // A-law
    };
    for (const auto& c : cases) {
        // Only the format tag changes between passes; the four data bytes stay the same.
        put16(bytes, 20, c.tag);
        auto r = parseWav(bytes);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.wav.samples, c.want) << "format tag " << c.tag;
    }
}

TEST(WavFile, ConvertKeepsDurationAndPitch) {
    std::vector<int16_t> tone(8000);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t(10000 * std::sin(2 * M_PI * 1000 * i / 8000.0));
    auto up = convertPcm(tone, 8000, 1, 16000, 2);
    // Doubling the rate and going to two channels gives 16000 frames of 2 samples each.
    ASSERT_EQ(up.size(), 16000u * 2);
    // Zero crossings per second stay at 2000 for a 1 kHz tone.
    int crossings = 0;
    // A step of 2 visits one channel only, so the interleaved copy does not double the count.
    for (size_t i = 2; i < up.size(); i += 2) crossings += (up[i - 2] < 0) != (up[i] < 0);
    EXPECT_NEAR(crossings, 2000, 20);
    EXPECT_EQ(up[100], up[101]);  // both channels carry the mono signal
    auto down = convertPcm(up, 16000, 2, 8000, 1);
    // Converting back to 8000 Hz mono restores the original 8000-sample length.
    EXPECT_EQ(down.size(), 8000u);
}
