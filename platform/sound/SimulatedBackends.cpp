// The null and WAV-file backends: simulated devices paced by the steady clock.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Pacer.h"
#include "platform/sound/Sound.h"
#include "platform/sound/WavFile.h"

namespace platform::sound {
namespace {

using detail::Pacer;

bool validFormat(const Format& f, std::string* error) {
    if (f.sampleRate < 1000 || f.sampleRate > 384000 || f.channels < 1 || f.channels > 8) {
        if (error) *error = "unsupported format";
        return false;
    }
    return true;
}

// Playback: writes pass at the pace of the simulated clock; `sink` gets the samples.
class PacedPlayback : public PlaybackStream {
public:
    PacedPlayback(Format format, double speed)
        : format_(format), pacer_(format.sampleRate, speed) {}

    // The device holds one write: a write waits until the one before has been played, so
    // that samples are heard as soon as they are written, one period after the previous ones.
    bool write(std::span<const int16_t> samples) override {
        const uint64_t frames = samples.size() / format_.channels;
        const uint64_t target = written_ + frames;
        if (!pacer_.waitForFrame(written_)) return false;
        if (!sink(samples.first(frames * format_.channels))) return false;
        written_ = target;
        return true;
    }
    void drain() override { pacer_.waitForFrame(written_); }
    void interrupt() override { pacer_.interrupt(); }
    Format format() const override { return format_; }

protected:
    virtual bool sink(std::span<const int16_t>) { return true; }
    Format format_;

private:
    Pacer pacer_;
    uint64_t written_ = 0;
};

// Writes a 16-bit PCM WAV file; sizes in the header are kept current so that
// the file is complete after every write. Samples go to the end of the file,
// which another stream on the same device may be writing too.
class WavPlayback : public PacedPlayback {
public:
    WavPlayback(Format format, double speed, std::FILE* file)
        : PacedPlayback(format, speed), file_(file), fd_(fileno(file)) {
        const auto header = wavHeader(format.sampleRate, format.channels, 0);
        ok_ = writeAt(header.data(), header.size(), 0);
    }
    ~WavPlayback() override { std::fclose(file_); }

protected:
    bool sink(std::span<const int16_t> samples) override {
        if (!ok_) return false;
        bytes_.resize(samples.size() * 2);
        for (size_t i = 0; i < samples.size(); ++i) {
            bytes_[2 * i] = uint8_t(samples[i]);
            bytes_[2 * i + 1] = uint8_t(uint16_t(samples[i]) >> 8);
        }
        off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end < 0) return ok_ = false;
        end = std::max<off_t>(end, kHeaderSize);
        ok_ = writeAt(bytes_.data(), bytes_.size(), end);
        // The sizes are the file's own: another stream that reopened the device (and so
        // truncated the file) cannot leave a header longer than the file.
        const uint64_t data = uint64_t(end) + bytes_.size() - kHeaderSize;
        // Only the two sizes: the format stays the one of the stream that opened
        // the file last, which another stream of another format may share.
        if (ok_) ok_ = patchSize(4, 36 + data) && patchSize(40, data);
        return ok_;
    }

private:
    static constexpr off_t kHeaderSize = off_t(kWavHeaderSize);

    bool patchSize(off_t offset, uint64_t value) {
        uint8_t b[4];
        for (int i = 0; i < 4; ++i) b[i] = uint8_t(value >> (8 * i));
        return writeAt(b, 4, offset);
    }
    bool writeAt(const uint8_t* data, size_t size, off_t offset) {
        while (size > 0) {
            const ssize_t n = ::pwrite(fd_, data, size, offset);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= size_t(n);
            offset += n;
        }
        return true;
    }

    std::FILE* file_;
    int fd_;
    std::vector<uint8_t> bytes_;
    bool ok_ = false;
};

// Capture: frames become available at the pace of the simulated clock.
class PacedCapture : public CaptureStream {
public:
    PacedCapture(Format format, double speed, std::vector<int16_t> source, bool loop)
        : format_(format),
          pacer_(format.sampleRate, speed),
          source_(std::move(source)),
          loop_(loop) {}

    size_t read(std::span<int16_t> samples) override {
        const size_t frames = samples.size() / format_.channels;
        const size_t count = frames * format_.channels;
        if (!pacer_.waitForFrame(readFrames_ + frames)) return 0;
        for (size_t done = 0; done < count;) {
            if (pos_ >= source_.size() && loop_ && !source_.empty()) pos_ = 0;
            if (pos_ >= source_.size()) {
                std::fill(samples.begin() + std::ptrdiff_t(done),
                          samples.begin() + std::ptrdiff_t(count), 0);
                break;
            }
            const size_t n = std::min(count - done, source_.size() - pos_);
            std::copy_n(source_.begin() + std::ptrdiff_t(pos_), n,
                        samples.begin() + std::ptrdiff_t(done));
            pos_ += n;
            done += n;
        }
        readFrames_ += frames;
        return count;
    }
    void interrupt() override { pacer_.interrupt(); }
    Format format() const override { return format_; }

private:
    Format format_;
    Pacer pacer_;
    std::vector<int16_t> source_;
    bool loop_;
    size_t pos_ = 0;
    uint64_t readFrames_ = 0;
};

class NullSoundSystem : public SoundSystem {
public:
    explicit NullSoundSystem(NullSoundConfig config) : config_(config) {}
    std::string backendName() const override { return "null"; }
    std::vector<DeviceInfo> devices(Direction direction) const override {
        if (direction == Direction::Capture) return {{0, "Null Input", 1, 101}};
        return {{0, "Null Output", 1, 100}};
    }
    std::unique_ptr<PlaybackStream> openPlayback(int device, Format format,
                                                 std::string* error) override {
        if (!checkDevice(device, error) || !validFormat(format, error)) return nullptr;
        return std::make_unique<PacedPlayback>(format, config_.speed);
    }
    std::unique_ptr<CaptureStream> openCapture(int device, Format format,
                                               std::string* error) override {
        if (!checkDevice(device, error) || !validFormat(format, error)) return nullptr;
        return std::make_unique<PacedCapture>(format, config_.speed, std::vector<int16_t>{}, false);
    }

private:
    static bool checkDevice(int device, std::string* error) {
        if (device == -1 || device == 0) return true;
        if (error) *error = "no such device";
        return false;
    }
    NullSoundConfig config_;
};

class WavSoundSystem : public SoundSystem {
public:
    explicit WavSoundSystem(WavSoundConfig config) : config_(std::move(config)) {}
    std::string backendName() const override { return "wav"; }

    std::vector<DeviceInfo> devices(Direction direction) const override {
        const bool in = direction == Direction::Capture;
        const auto& specs = in ? config_.inputs : config_.outputs;
        std::vector<DeviceInfo> list;
        for (size_t i = 0; i < specs.size(); ++i) {
            DeviceInfo d;
            d.index = int(i);
            d.name = specs[i].name.empty() ? (in ? "WAV In " : "WAV Out ") + std::to_string(i)
                                           : specs[i].name;
            d.manufacturerId = specs[i].manufacturerId;
            d.productId = specs[i].productId ? specs[i].productId : (in ? 101 : 100);
            list.push_back(std::move(d));
        }
        return list;
    }

    std::unique_ptr<PlaybackStream> openPlayback(int device, Format format,
                                                 std::string* error) override {
        const WavDeviceSpec* spec = find(config_.outputs, device, error);
        if (!spec || !validFormat(format, error)) return nullptr;
        std::FILE* file = std::fopen(spec->path.c_str(), "wb");
        if (!file) {
            if (error) *error = "cannot create " + spec->path.string();
            return nullptr;
        }
        return std::make_unique<WavPlayback>(format, config_.speed, file);
    }

    std::unique_ptr<CaptureStream> openCapture(int device, Format format,
                                               std::string* error) override {
        const WavDeviceSpec* spec = find(config_.inputs, device, error);
        if (!spec || !validFormat(format, error)) return nullptr;
        WavResult wav = readWavFile(spec->path);
        // A capture device stands for a microphone in tests: its input must be whole.
        if (wav.ok && wav.truncated) {
            wav.ok = false;
            wav.error = "file cut short";
        }
        if (!wav.ok) {
            if (error) *error = spec->path.string() + ": " + wav.error;
            return nullptr;
        }
        auto pcm = convertPcm(wav.wav.samples, wav.wav.sampleRate, wav.wav.channels,
                              format.sampleRate, format.channels);
        return std::make_unique<PacedCapture>(format, config_.speed, std::move(pcm),
                                              config_.loopInputs);
    }

private:
    static const WavDeviceSpec* find(const std::vector<WavDeviceSpec>& specs, int device,
                                     std::string* error) {
        if (device == -1) device = 0;  // the default device is the first one
        if (device < 0 || size_t(device) >= specs.size()) {
            if (error) *error = "no such device";
            return nullptr;
        }
        return &specs[size_t(device)];
    }
    WavSoundConfig config_;
};

}  // namespace

std::unique_ptr<SoundSystem> makeNullSoundSystem(NullSoundConfig config) {
    return std::make_unique<NullSoundSystem>(config);
}

std::unique_ptr<SoundSystem> makeWavSoundSystem(WavSoundConfig config) {
    return std::make_unique<WavSoundSystem>(std::move(config));
}

}  // namespace platform::sound
