/*
 * Lists and looks up capture and playback devices from the current sound system, parses WAVE data
 * into little-endian 16-bit PCM bytes, and plays such bytes from a worker thread. TWaveAudioSink
 * keeps a queue of at most kBufferCount shared buffers guarded by lock_. Write takes a free slot,
 * and the player thread plays the front buffer without removing it, freeing the slot when done.
 * Reset and Stop bump a generation counter that the player checks between slices. Start must come
 * before Write can queue anything, and Stop joins the player before the stream is released.
 */
#include "tones/WaveUtils.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "foundation/AsciiText.h"
#include "platform/sound/WavFile.h"

namespace ombrix {

namespace snd = platform::sound;

namespace {

std::vector<snd::DeviceInfo> Devices(snd::Direction direction) {
    // With no sound system installed, every lookup sees an empty list.
    auto system = snd::soundSystem();
    if (!system) return {};
    auto list = system->devices(direction);
    // Sorted by each device's own index, so the name lists come in device-number order.
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.index < b.index; });
    return list;
}

std::string ShortName(const std::string& name) {
    // Names longer than kMaxDeviceName keep only their first 32 characters.
    return name.substr(0, std::min(name.size(), kMaxDeviceName));
}

void Names(snd::Direction direction, std::vector<std::string>& list) {
    for (const auto& d : Devices(direction)) list.push_back(ShortName(d.name));
}

std::string NameOf(snd::Direction direction, int n) {
    const auto list = Devices(direction);
    if (list.empty()) return {};
    const auto index = static_cast<unsigned>(n);
    return ShortName(list[index >= list.size() ? 0 : index].name);
}

int Find(snd::Direction direction, int manufacturerId, int productId, const std::string& name,
         bool anyIds) {
    // An empty name matches every device, since find of an empty string returns 0.
    const std::string wanted = jx::AsciiUpper(name);
    for (const auto& d : Devices(direction)) {
        // Matching uses the truncated name, so text past the 32nd character never matches.
        if (jx::AsciiUpper(ShortName(d.name)).find(wanted) == std::string::npos) continue;
        if (!anyIds && (d.manufacturerId != std::uint16_t(manufacturerId) ||
                        d.productId != std::uint16_t(productId))) {
            continue;
        }
        // Returns the device's index field, not its position in the sorted list.
        return d.index;
    }
    return -1;
}

}  // namespace

void GetWaveInDeviceNames(std::vector<std::string>& list) {
    Names(snd::Direction::Capture, list);
}
void GetWaveOutDeviceNames(std::vector<std::string>& list) {
    Names(snd::Direction::Playback, list);
}
std::string WaveInDeviceName(int n) {
    return NameOf(snd::Direction::Capture, n);
}
std::string WaveOutDeviceName(int n) {
    return NameOf(snd::Direction::Playback, n);
}
int FindWaveInDevice(int manufacturerId, int productId, const std::string& name, bool anyIds) {
    return Find(snd::Direction::Capture, manufacturerId, productId, name, anyIds);
}
int FindWaveOutDevice(int manufacturerId, int productId, const std::string& name, bool anyIds) {
    return Find(snd::Direction::Playback, manufacturerId, productId, name, anyIds);
}

// ---------------------------------------------------------------------------

std::string TWaveFile::ResourceEntry(const std::string& name, const std::string& type) {
    std::string ext = jx::AsciiLower(type);
    if (ext == "wave") ext = "wav";
    return name + "." + ext;
}

bool TWaveFile::Load(const std::string& name, const std::string& type,
                     const platform::ResourceModule* module, std::string* error) {
    std::vector<std::uint8_t> bytes;
    // An empty type selects the file branch, and any non-empty type reads through the module.
    if (!type.empty()) {
        if (!module) {
            if (error) *error = "no resource module";
            return false;
        }
        // Read gets the same error pointer, so its reason reaches the caller.
        auto data = module->Read(ResourceEntry(name, type), error);
        if (!data) return false;
        bytes = std::move(*data);
    } else {
        std::ifstream in(name, std::ios::binary);
        if (!in) {
            if (error) *error = "cannot open " + name;
            return false;
        }
        // Reads the whole file in binary mode; all parsing is left to LoadFromBytes.
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return LoadFromBytes(bytes, error);
}

bool TWaveFile::LoadFromBytes(std::span<const std::uint8_t> bytes, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    // A sound cut short plays what it has.
    const snd::WavResult r = snd::parseWav(bytes);
    // Every member below is written only after all three checks pass, so a failed parse leaves the
    // previous sound and format untouched.
    if (!r.ok) return fail(r.error);
    if (r.formatTag != 1) return fail("not PCM");
    if (r.wav.samples.empty()) return fail("empty data chunk");
    // The sink plays 16-bit samples, so 8-bit ones are widened here.
    data_.resize(r.wav.samples.size() * 2);
    // Each parsed sample is stored low byte first, e.g. -2 (0xFFFE) becomes FE FF, the layout that
    // Write reads back.
    for (std::size_t i = 0; i < r.wav.samples.size(); ++i) {
        const auto v = std::uint16_t(r.wav.samples[i]);
        data_[2 * i] = std::uint8_t(v);
        data_[2 * i + 1] = std::uint8_t(v >> 8);
    }
    formatTag_ = 1;
    channels_ = std::uint16_t(r.wav.channels);
    samplesPerSec_ = std::uint32_t(r.wav.sampleRate);
    // Block align assumes 16-bit samples whatever the source width: mono gives 2, and at 8000 Hz
    // the average is 16000 bytes per second.
    blockAlign_ = std::uint16_t(channels_ * 2);
    avgBytesPerSec_ = samplesPerSec_ * blockAlign_;
    return true;
}

// ---------------------------------------------------------------------------

TWaveAudioSink::TWaveAudioSink(snd::Format format) : format_(format) {}

TWaveAudioSink::~TWaveAudioSink() {
    Stop();
}

bool TWaveAudioSink::Opened() const {
    std::lock_guard lock(lock_);
    return opened_;
}

int TWaveAudioSink::Start() {
    std::lock_guard open(openLock_);
    // openLock_ serialises Start and Stop, while the open flag itself is read under lock_.
    if (Opened()) return -10;
    auto system = snd::soundSystem();
    std::unique_ptr<snd::PlaybackStream> stream;
    if (system) stream = system->openPlayback(device_, format_);
    if (!stream) {
        // One retry after retryDelay_ (a second unless changed); a missing sound system fails both
        // tries.
        std::this_thread::sleep_for(retryDelay_);
        if (system) stream = system->openPlayback(device_, format_);
        if (!stream) return -20;
    }
    {
        std::lock_guard lock(lock_);
        // Stream, queue and flags are set under lock_ before the player thread exists, so it never
        // sees a half-open sink.
        queue_.clear();
        freeSlots_ = kBufferCount;
        stopping_ = false;
        busy_ = false;
        stream_ = std::move(stream);
        opened_ = true;
    }
    player_ = std::thread([this] { Play(); });
    return 0;
}

int TWaveAudioSink::Stop() {
    std::lock_guard open(openLock_);
    {
        std::lock_guard lock(lock_);
        if (!opened_) return -10;
        // Clearing opened_ under the lock makes waiting writers give up. The generation bump makes
        // the player drop its current buffer at the next slice.
        stopping_ = true;
        opened_ = false;
        ++generation_;
        queue_.clear();
        freeSlots_ = kBufferCount;
    }
    // Both conditions are signalled, because the player may wait on wake_ and a writer on
    // freeEvent_.
    wake_.notify_all();
    freeEvent_.notify_all();
    // The stream is released only after the player thread has ended, since the player writes to it
    // without holding lock_.
    if (player_.joinable()) player_.join();
    std::lock_guard lock(lock_);
    stream_.reset();
    return 0;
}

bool TWaveAudioSink::Write(const std::uint8_t* data, std::size_t length, bool loop) {
    auto buffer = std::make_shared<Buffer>();
    buffer->loop = loop;
    // An odd trailing byte is dropped. Null data or a length under 2 queues an empty buffer, which
    // the player skips.
    buffer->samples.resize(length / 2);
    if (data && !buffer->samples.empty()) {
        for (std::size_t i = 0; i < buffer->samples.size(); ++i) {
            buffer->samples[i] = int16_t(data[2 * i] | (data[2 * i + 1] << 8));
        }
    }
    std::unique_lock lock(lock_);
    // Waits in one-second steps until the player frees a slot or the sink is closed.
    while (freeSlots_ == 0 && opened_) {
        freeEvent_.wait_for(lock, std::chrono::milliseconds(1000));
    }
    if (!opened_) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return false;
    }
    --freeSlots_;
    queue_.push_back(std::move(buffer));
    lock.unlock();
    wake_.notify_all();
    return true;
}

void TWaveAudioSink::Reset() {
    std::unique_lock lock(lock_);
    // Only the queue is dropped; the stream stays open, so later writes play at once.
    ++generation_;
    queue_.clear();
    freeSlots_ = kBufferCount;
    freeEvent_.notify_all();
    // The player checks the generation after every small slice it writes.
    freeEvent_.wait(lock, [this] { return !busy_; });
}

void TWaveAudioSink::SetVolume(int& percent) {
    if (percent > 100) percent = 100;
    if (percent < 0) percent = 0;
    // While closed the stored volume keeps its old value, though percent has still been clamped.
    if (!Opened()) return;
    // Scales 0..100 onto 0..65535: 50 gives 50*65535/100 = 32767, stored in both 16-bit halves.
    const std::uint32_t half = std::uint32_t(percent) * 65535u / 100u;
    volume_ = half | (half << 16);
}

void TWaveAudioSink::Play() {
    // Samples per slice are 320 bytes / 2 times the channel count, so 160 for mono, which is 20 ms
    // at 8000 Hz.
    const std::size_t slice = std::size_t(kBufferSize / 2) * std::size_t(format_.channels);
    std::vector<int16_t> scaled;
    std::unique_lock lock(lock_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        // The buffer stays at the queue front, holding its slot, until it has finished playing.
        std::shared_ptr<Buffer> buffer = queue_.front();
        const std::uint64_t generation = generation_;
        busy_ = true;
        snd::PlaybackStream* stream = stream_.get();
        // lock_ is released while the device writes, so writers and Reset are not blocked by
        // playback.
        lock.unlock();
        bool current = true;
        do {
            for (std::size_t pos = 0; pos < buffer->samples.size() && current; pos += slice) {
                const std::size_t n = std::min(slice, buffer->samples.size() - pos);
                // Only the low half is applied, and SetVolume stores the same value in both
                // halves. At half volume a sample of 1000 becomes 1000*32767/65535 = 499.
                const std::uint32_t left = volume_ & 0xFFFFu;
                scaled.assign(buffer->samples.begin() + std::ptrdiff_t(pos),
                              buffer->samples.begin() + std::ptrdiff_t(pos + n));
                if (left != 0xFFFFu) {
                    for (auto& s : scaled)
                        s = int16_t(std::int32_t(s) * std::int32_t(left) / 65535);
                }
                // Checked before every slice: a reset stops the sound here.
                {
                    std::lock_guard check(lock_);
                    current = generation == generation_ && !stopping_;
                }
                if (current && !stream->write(scaled)) current = false;
            }
            // An empty buffer leaves at once even when marked to loop, so the loop cannot spin on
            // it.
            if (buffer->samples.empty()) break;
        } while (buffer->loop && current);
        lock.lock();
        // A Reset or Stop has already cleared the queue and restored its slots, so the buffer is
        // popped only if it is still current.
        if (generation == generation_ && !queue_.empty() && queue_.front() == buffer) {
            queue_.pop_front();
            ++freeSlots_;
        }
        // Clearing busy_ and signalling wakes a Reset waiting for the player and writers waiting
        // for a slot.
        busy_ = false;
        freeEvent_.notify_all();
    }
    busy_ = false;
    freeEvent_.notify_all();
}

}  // namespace ombrix
