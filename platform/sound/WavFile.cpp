/*
 * Reads and writes RIFF WAVE audio as interleaved 16-bit samples. parseWav walks the chunk list
 * and takes the format from the fmt chunk. It then decodes the first data chunk after it from 8-
 * or 16-bit PCM, A-law or μ-law to int16, accepting a data chunk cut off by the end of the file
 * and flagging it as truncated. readWavFile loads a file into one buffer for parseWav. wavHeader,
 * buildWav and writeWavFile produce 16-bit PCM files only, and convertPcm remaps channels and
 * linearly resamples between formats.
 */
#include "platform/sound/WavFile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace platform::sound {
namespace {

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

void put32(uint8_t* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(v >> (8 * i));
}
void put16(uint8_t* out, uint16_t v) {
    out[0] = uint8_t(v);
    out[1] = uint8_t(v >> 8);
}

// G.711 μ-law expansion. The code is stored inverted, bits 0–3 are the mantissa and bits 4–6 the
// segment shift. The bias added before the shift is subtracted again afterwards, and bit 7 set
// means negative.
int16_t ulawToLinear(uint8_t u) {
    u = ~u;
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return int16_t((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

// G.711 A-law expansion. Alternate bits are stored toggled, hence the XOR. Segment 0 is linear,
// while higher segments add the implicit leading bit before shifting; bit 7 set means positive.
int16_t alawToLinear(uint8_t a) {
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    int seg = (a & 0x70) >> 4;
    if (seg == 0) {
        t += 8;
    } else {
        t = (t + 0x108) << (seg - 1);
    }
    return int16_t((a & 0x80) ? t : -t);
}

WavResult fail(std::string why) {
    WavResult r;
    r.error = std::move(why);
    return r;
}

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatALaw = 6;
constexpr uint16_t kFormatMuLaw = 7;
constexpr uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

WavResult parseWav(std::span<const uint8_t> bytes) {
    if (bytes.size() < 12) return fail("file too short for a RIFF header");
    if (std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return fail("not a RIFF WAVE file");
    // Widened to 64 bits so riffSize + 8 cannot wrap for sizes near 4 GiB.
    uint64_t riffSize = le32(bytes.data() + 4);
    if (riffSize < 4) return fail("RIFF chunk size too small");
    // A RIFF size beyond the file means the file was cut short; only the data
    // chunk may be cut, which is checked below.
    const bool riffCut = riffSize + 8 > bytes.size();
    const size_t end = riffCut ? bytes.size() : size_t(riffSize) + 8;

    bool haveFmt = false;
    uint16_t tag = 0, channels = 0, blockAlign = 0, bits = 0;
    uint32_t rate = 0;
    size_t pos = 12;
    while (pos + 8 <= end) {
        const uint8_t* hdr = bytes.data() + pos;
        uint64_t size = le32(hdr + 4);
        size_t body = pos + 8;
        const bool isData = std::memcmp(hdr, "data", 4) == 0;
        bool dataCut = false;
        // end - body cannot underflow because the loop condition keeps body <= end. Example with
        // an intact RIFF size: a data chunk claiming 1000 bytes with only 500 left in the file is
        // clipped to 500 and marked cut. A data chunk that fits the file but passes the RIFF end
        // is rejected.
        if (size > end - body) {
            // Only a data chunk that runs past the end of the file was cut short.
            if (!isData || size <= bytes.size() - body)
                return fail("chunk size exceeds the RIFF chunk");
            size = end - body;
            dataCut = true;
        }
        if (std::memcmp(hdr, "fmt ", 4) == 0) {
            if (size < 16) return fail("fmt chunk too small");
            const uint8_t* f = bytes.data() + body;
            tag = le16(f);
            channels = le16(f + 2);
            rate = le32(f + 4);
            blockAlign = le16(f + 12);
            bits = le16(f + 14);
            // For the extensible tag the actual format code sits at byte 24 of the fmt body, so
            // PCM, A-law and μ-law sub-formats are decoded like their plain tags. Channels, rate
            // and bits still come from the common 16-byte part.
            if (tag == kFormatExtensible) {
                if (size < 40) return fail("extensible fmt chunk too small");
                tag = le16(f + 24);  // first two bytes of the sub-format GUID
            }
            haveFmt = true;
        } else if (isData) {
            if (!haveFmt) return fail("data chunk before fmt chunk");
            if (channels < 1 || channels > 8) return fail("unsupported channel count");
            if (rate < 1000 || rate > 384000) return fail("unsupported sample rate");
            int sampleBytes = 0;
            if (tag == kFormatPcm && (bits == 8 || bits == 16)) {
                sampleBytes = bits / 8;
            } else if ((tag == kFormatALaw || tag == kFormatMuLaw) && bits == 8) {
                sampleBytes = 1;
            } else {
                return fail("unsupported sample format");
            }
            // Matching the computed frame size also guarantees blockAlign is non-zero for the
            // modulo below. Example: stereo 16-bit needs 4, and a 1003-byte data chunk is trimmed
            // to 1000 bytes, 500 samples.
            if (blockAlign != sampleBytes * channels)
                return fail("block align does not match format");
            size -= size % blockAlign;  // whole frames only
            WavResult r;
            r.ok = true;
            r.formatTag = tag;
            r.bitsPerSample = bits;
            r.truncated = riffCut || dataCut;
            r.wav.sampleRate = int(rate);
            r.wav.channels = channels;
            const uint8_t* d = bytes.data() + body;
            size_t count = size_t(size) / sampleBytes;
            r.wav.samples.resize(count);
            for (size_t i = 0; i < count; ++i) {
                if (sampleBytes == 2) {
                    r.wav.samples[i] = int16_t(le16(d + 2 * i));
                } else if (tag == kFormatPcm) {
                    // 8-bit PCM is unsigned with 128 as silence: 0x80 becomes 0, 0xFF becomes
                    // 32512 and 0x00 becomes -32768.
                    r.wav.samples[i] = int16_t((int(d[i]) - 128) << 8);
                } else if (tag == kFormatALaw) {
                    r.wav.samples[i] = alawToLinear(d[i]);
                } else {
                    r.wav.samples[i] = ulawToLinear(d[i]);
                }
            }
            return r;
        }
        // A 3-byte chunk whose header starts at 12 moves pos to 12 + 8 + 3 + 1 = 24.
        pos = body + size_t(size) + (size & 1);  // chunks are padded to even length
    }
    return fail(haveFmt ? "no data chunk" : "no fmt chunk");
}

WavResult readWavFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open " + path.string());
    // One buffer of the file's size: growing one while reading leaves the larger
    // steps behind in the reading thread's heap.
    const std::streamoff size = in.seekg(0, std::ios::end) ? std::streamoff(in.tellg()) : -1;
    std::vector<uint8_t> bytes;
    if (size >= 0 && in.seekg(0)) {
        bytes.resize(static_cast<size_t>(size));
        in.read(reinterpret_cast<char*>(bytes.data()), size);
        bytes.resize(static_cast<size_t>(in.gcount()));  // the file may have shrunk meanwhile
    } else {
        // Not seekable (a pipe): read to the end.
        in.clear();
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Only bad() counts as an error here: a short read or reading to the end sets failbit or
    // eofbit, which are expected.
    if (in.bad()) return fail("cannot read " + path.string());
    return parseWav(bytes);
}

// Fills a canonical 44-byte header for 16-bit PCM. The RIFF size is the 36 header bytes after it
// plus the data, the byte rate is rate × channels × 2 and the block align is channels × 2; 16 kHz
// stereo gives 64000 and 4.
std::array<uint8_t, kWavHeaderSize> wavHeader(int sampleRate, int channels, uint32_t dataBytes) {
    std::array<uint8_t, kWavHeaderSize> h{};
    uint8_t* p = h.data();
    std::memcpy(p, "RIFF", 4);
    put32(p + 4, 36 + dataBytes);
    std::memcpy(p + 8, "WAVEfmt ", 8);
    put32(p + 16, 16);
    put16(p + 20, kFormatPcm);
    put16(p + 22, uint16_t(channels));
    put32(p + 24, uint32_t(sampleRate));
    put32(p + 28, uint32_t(sampleRate * channels * 2));
    put16(p + 32, uint16_t(channels * 2));
    put16(p + 34, 16);
    std::memcpy(p + 36, "data", 4);
    put32(p + 40, dataBytes);
    return h;
}

std::vector<uint8_t> buildWav(const WavData& wav) {
    const uint32_t dataBytes = uint32_t(wav.samples.size() * 2);
    const auto header = wavHeader(wav.sampleRate, wav.channels, dataBytes);
    std::vector<uint8_t> out(header.begin(), header.end());
    out.resize(kWavHeaderSize + dataBytes);
    for (size_t i = 0; i < wav.samples.size(); ++i)
        put16(out.data() + kWavHeaderSize + 2 * i, uint16_t(wav.samples[i]));
    return out;
}

bool writeWavFile(const std::filesystem::path& path, const WavData& wav, std::string* error) {
    auto bytes = buildWav(wav);
    // trunc replaces earlier content. A failed open or a failed write both leave the stream false
    // and produce the same message, stored only when error is non-null.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
        if (error) *error = "cannot write " + path.string();
        return false;
    }
    return true;
}

std::vector<int16_t> convertPcm(std::span<const int16_t> in, int inRate, int inChannels,
                                int outRate, int outChannels) {
    // Non-positive rates or channel counts give an empty result, and a trailing partial frame of
    // in is dropped.
    if (inRate <= 0 || outRate <= 0 || inChannels <= 0 || outChannels <= 0) return {};
    const size_t inFrames = in.size() / size_t(inChannels);
    // Channel mapping first: mono from the average, or the mono signal on every channel.
    std::vector<int16_t> mapped;
    std::span<const int16_t> src = in.first(inFrames * inChannels);
    if (inChannels != outChannels) {
        mapped.resize(inFrames * outChannels);
        for (size_t f = 0; f < inFrames; ++f) {
            int sum = 0;
            for (int c = 0; c < inChannels; ++c) sum += in[f * inChannels + c];
            // Mixing to or from mono uses the frame's channel average, which for mono input is the
            // sample itself. Between two multichannel layouts each output channel copies the same
            // input channel, repeating the last one, so 3 to 2 copies channels 0 and 1, and 2 to 4
            // copies 0, 1, 1, 1.
            for (int c = 0; c < outChannels; ++c) {
                mapped[f * outChannels + c] =
                    outChannels == 1 || inChannels == 1
                        ? int16_t(sum / inChannels)
                        : in[f * inChannels + std::min(c, inChannels - 1)];
            }
        }
        src = mapped;
    }
    if (inRate == outRate) return std::vector<int16_t>(src.begin(), src.end());
    // The frame count scales by outRate/inRate in 64-bit arithmetic and rounds down. 1600 frames
    // from 16 kHz to 8 kHz give 800, and 3 frames from 8 kHz to 44.1 kHz give 16.
    const size_t outFrames = size_t((uint64_t(inFrames) * outRate) / inRate);
    std::vector<int16_t> out(outFrames * outChannels);
    for (size_t f = 0; f < outFrames; ++f) {
        // Each output frame interpolates linearly between the two input frames around its
        // position, clamping the second to the last frame. Halving the rate gives positions 0, 2,
        // 4… with frac 0, so every other frame is copied.
        double at = double(f) * inRate / outRate;
        size_t i0 = size_t(at);
        double frac = at - double(i0);
        size_t i1 = std::min(i0 + 1, inFrames - 1);
        for (int c = 0; c < outChannels; ++c) {
            double v = src[i0 * outChannels + c] * (1.0 - frac) + src[i1 * outChannels + c] * frac;
            out[f * outChannels + c] = int16_t(std::lround(v));
        }
    }
    return out;
}

}  // namespace platform::sound
