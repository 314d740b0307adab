// The null and WAV-file backends: simulated devices paced by the steady clock.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

    // The device holds one write beside the one playing: a write waits until the one before
    // has started to play. A caller that writes a period as each one is captured so never
    // waits on both devices, and its samples are heard when the one before has been played.
    bool write(std::span<const int16_t> samples) override {
        const uint64_t frames = samples.size() / format_.channels;
        const uint64_t target = written_ + frames;
        if (!pacer_.waitForFrame(written_ - last_)) return false;
        if (!sink(samples.first(frames * format_.channels))) return false;
        written_ = target;
        last_ = frames;
        return true;
    }
    void drain() override { pacer_.waitForFrame(written_); }
    void interrupt() override { pacer_.interrupt(); }
    Format format() const override { return format_; }
    std::optional<int64_t> queued() const override {
        const auto due = pacer_.framesDue();
        if (!due) return std::nullopt;
        return int64_t(written_) - int64_t(*due);
    }

protected:
    virtual bool sink(std::span<const int16_t>) { return true; }
    Format format_;

private:
    Pacer pacer_;
    uint64_t written_ = 0;
    uint64_t last_ = 0;  // frames of the last write
};

// One output file and what the streams writing it share: its descriptor, where its samples
// end, its header as the stream that opened it last wrote it, and the samples not yet written.
// Samples are written, with the header's sizes, once about 500 ms of them are pending, on a
// drain and when a stream closes: two positioned writes per flush instead of per period (an
// append to a file costs far more than a sound card's write), and the file is a complete WAV
// after each one. The flushes of a full batch run on the file's own writer thread: a disk
// that stalls never holds up the audio thread that writes the samples.
class WavOutFile {
public:
    static constexpr off_t kHeaderSize = off_t(kWavHeaderSize);

    WavOutFile() = default;
    WavOutFile(const WavOutFile&) = delete;
    WavOutFile& operator=(const WavOutFile&) = delete;
    ~WavOutFile() {
        flush();
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (writer_.joinable()) writer_.join();
        if (fd_ >= 0) ::close(fd_);
    }

    // The one per path in this process, so that streams of any sound system share it.
    static std::shared_ptr<WavOutFile> forPath(const std::string& path) {
        static std::mutex registryMutex;
        static std::map<std::string, std::weak_ptr<WavOutFile>> registry;
        std::lock_guard lock(registryMutex);
        for (auto it = registry.begin(); it != registry.end();)
            it = it->second.expired() ? registry.erase(it) : std::next(it);
        auto file = registry[path].lock();
        if (!file) {
            file = std::make_shared<WavOutFile>();
            registry[path] = file;
        }
        return file;
    }

    // (Re)creates the file for a stream of this format: the samples start afresh, and those
    // still pending are dropped with the ones the truncation removes. A failed open leaves
    // the file to the streams already writing it.
    bool open(const std::string& path, const Format& format) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !writing_; });
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        auto header = wavHeader(format.sampleRate, format.channels, 0);
        if (!writeAt(fd, header.data(), header.size(), 0)) {
            ::close(fd);
            return false;
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        header_ = header;
        end_ = kHeaderSize;
        pending_.clear();
        batch_.clear();
        flushAt_ = size_t(format.sampleRate) * size_t(format.channels) * 2 / 2;
        ok_ = true;
        return true;
    }

    // Never waits for the disk: a full batch goes to the writer thread (joining the one it
    // has not taken yet, if any).
    bool append(std::span<const uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        if (!ok_) return false;
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        if (pending_.size() >= flushAt_) {
            if (batch_.empty()) {
                batch_.swap(pending_);
            } else {
                batch_.insert(batch_.end(), pending_.begin(), pending_.end());
                pending_.clear();
            }
            if (!writer_.joinable()) writer_ = std::thread([this] { writeBatches(); });
            changed_.notify_all();
        }
        return ok_;
    }

    // Writes everything pending before it returns.
    bool flush() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !writing_; });
        if (!batch_.empty()) {
            batch_.insert(batch_.end(), pending_.begin(), pending_.end());
            pending_.swap(batch_);
            batch_.clear();
        }
        if (!ok_ || pending_.empty()) return ok_;
        ok_ = writeSamples(pending_);
        pending_.clear();
        return ok_;
    }

private:
    void writeBatches() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || !batch_.empty(); });
            if (batch_.empty()) return;
            writing_ = true;
            std::vector<uint8_t> batch;
            batch.swap(batch_);
            lock.unlock();
            // The descriptor, the end and the header stay as they are while writing_ holds:
            // open and flush wait for it.
            const bool ok = writeSamples(batch);
            lock.lock();
            writing_ = false;
            if (!ok) ok_ = false;
            changed_.notify_all();
        }
    }
    bool writeSamples(const std::vector<uint8_t>& bytes) {
        if (!writeAt(fd_, bytes.data(), bytes.size(), end_)) return false;
        end_ += off_t(bytes.size());
        const uint64_t data = uint64_t(end_ - kHeaderSize);
        put32(4, 36 + data);
        put32(40, data);
        // Bytes 4 to 43 in one write: the sizes and, between them, the format as it stands.
        return writeAt(fd_, header_.data() + 4, 40, 4);
    }
    void put32(size_t at, uint64_t value) {
        for (size_t i = 0; i < 4; ++i) header_[at + i] = uint8_t(value >> (8 * i));
    }
    static bool writeAt(int fd, const uint8_t* data, size_t size, off_t offset) {
        while (size > 0) {
            const ssize_t n = ::pwrite(fd, data, size, offset);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= size_t(n);
            offset += n;
        }
        return true;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int fd_ = -1;
    std::array<uint8_t, kWavHeaderSize> header_{};
    off_t end_ = kHeaderSize;
    std::vector<uint8_t> pending_;  // appended, not yet handed to the writer
    std::vector<uint8_t> batch_;    // handed to the writer, not yet taken
    size_t flushAt_ = 0;
    bool ok_ = false;  // the last open succeeded and no write failed since
    bool writing_ = false;
    bool stop_ = false;
    std::thread writer_;
};

// Writes a 16-bit PCM WAV file through the shared WavOutFile of its path, which another
// stream on the same device may be writing too. Its samples are in the file once it is
// drained or closed.
class WavPlayback : public PacedPlayback {
public:
    WavPlayback(Format format, double speed, std::shared_ptr<WavOutFile> file)
        : PacedPlayback(format, speed), file_(std::move(file)) {}
    ~WavPlayback() override {
        if (ok_) file_->flush();
    }

    void drain() override {
        if (ok_) ok_ = file_->flush();
        PacedPlayback::drain();
    }

protected:
    bool sink(std::span<const int16_t> samples) override {
        if (!ok_) return false;
        bytes_.resize(samples.size() * 2);
        for (size_t i = 0; i < samples.size(); ++i) {
            bytes_[2 * i] = uint8_t(samples[i]);
            bytes_[2 * i + 1] = uint8_t(uint16_t(samples[i]) >> 8);
        }
        return ok_ = file_->append(bytes_);
    }

private:
    std::shared_ptr<WavOutFile> file_;
    std::vector<uint8_t> bytes_;
    bool ok_ = true;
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
        auto file = WavOutFile::forPath(spec->path.string());
        if (!file->open(spec->path.string(), format)) {
            if (error) *error = "cannot create " + spec->path.string();
            return nullptr;
        }
        return std::make_unique<WavPlayback>(format, config_.speed, std::move(file));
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
