#include "wav_player.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/sound/Sound.h"

namespace pelkomora {

namespace {

uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

struct Chunk {
    size_t offset = 0;  // of the chunk's data
    size_t size = 0;
    bool found = false;
};

// Finds a chunk among the sub-chunks of [begin, end); sizes must fit inside.
bool FindChunk(std::span<const uint8_t> b, size_t begin, size_t end, const char* id, Chunk& out,
               std::string& error) {
    size_t pos = begin;
    while (pos + 8 <= end) {
        const uint32_t size = Le32(&b[pos + 4]);
        if (size > end - pos - 8) {
            error = "chunk size runs past the end of the file";
            return false;
        }
        if (std::memcmp(&b[pos], id, 4) == 0) {
            out = {pos + 8, size, true};
            return true;
        }
        pos += 8 + size + (size & 1);
    }
    out.found = false;
    return true;
}

}  // namespace

bool ParseWavImage(std::span<const uint8_t> b, WavSound& out, std::string& error) {
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
        std::memcmp(&b[8], "WAVE", 4) != 0) {
        error = "not a RIFF WAVE file";
        return false;
    }
    const size_t riffEnd = std::min<size_t>(b.size(), 8 + static_cast<size_t>(Le32(&b[4])));
    Chunk fmt;
    if (!FindChunk(b, 12, riffEnd, "fmt ", fmt, error)) return false;
    if (!fmt.found) {
        error = "no \"fmt \" chunk";
        return false;
    }
    if (fmt.size < 16 || fmt.size > 65535) {
        error = "bad \"fmt \" chunk size";
        return false;
    }
    const uint8_t* f = &b[fmt.offset];
    out.formatTag = Le16(f);
    out.channels = Le16(f + 2);
    out.sampleRate = Le32(f + 4);
    out.bitsPerSample = Le16(f + 14);
    if (out.formatTag != 1) {
        error = "not PCM";
        return false;
    }
    if ((out.bitsPerSample != 8 && out.bitsPerSample != 16) || out.channels < 1 ||
        out.channels > 2 || out.sampleRate < 1000 || out.sampleRate > 192000) {
        error = "format the device cannot play";
        return false;
    }
    Chunk data;
    if (!FindChunk(b, 12, riffEnd, "data", data, error)) return false;
    const size_t frameBytes = out.channels * (out.bitsPerSample / 8u);
    if (!data.found || data.size < frameBytes) {
        error = "no \"data\" chunk or an empty one";
        return false;
    }
    const size_t usable = data.size - data.size % frameBytes;
    const uint8_t* d = &b[data.offset];
    out.samples.clear();
    if (out.bitsPerSample == 8) {
        out.samples.reserve(usable);
        for (size_t i = 0; i < usable; ++i) {
            out.samples.push_back(static_cast<int16_t>((d[i] - 128) * 256));
        }
    } else {
        out.samples.reserve(usable / 2);
        for (size_t i = 0; i + 1 < usable; i += 2) {
            out.samples.push_back(static_cast<int16_t>(Le16(d + i)));
        }
    }
    return true;
}

WavPlayer::~WavPlayer() {
    Stop();
}

WavPlayer& WavPlayer::Instance() {
    static WavPlayer player;
    return player;
}

bool WavPlayer::Play(const std::string& path, int device, std::function<void()> onDone) {
    Stop();
    if (device < 0) return false;  // no sound output of the phone
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    auto sound = std::make_shared<WavSound>();
    std::string error;
    if (!ParseWavImage(bytes, *sound, error)) return false;

    platform::sound::Format format{static_cast<int>(sound->sampleRate), sound->channels};
    std::unique_ptr<platform::sound::PlaybackStream> stream =
        platform::sound::soundSystem()->openPlayback(device, format, &error);
    if (!stream) return false;

    std::lock_guard lock(mutex_);
    stream_ = std::move(stream);
    cancelled_ = std::make_shared<std::atomic<bool>>(false);
    platform::sound::PlaybackStream* s = stream_.get();
    writer_ = std::thread([s, sound, cancelled = cancelled_, done = std::move(onDone)] {
        if (!s->write(sound->samples)) return;
        s->drain();
        // Only a play that was not stopped counts as done.
        if (*cancelled) return;
        if (done) done();
    });
    return true;
}

void WavPlayer::Stop() {
    std::unique_ptr<platform::sound::PlaybackStream> stream;
    std::thread writer;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) *cancelled_ = true;
        if (stream_) stream_->interrupt();
        writer = std::move(writer_);
        stream = std::move(stream_);
    }
    if (writer.joinable()) writer.join();
    stream.reset();
}

}  // namespace pelkomora
