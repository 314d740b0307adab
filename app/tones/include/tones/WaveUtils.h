// Sound-device lists and lookups by name, WAVE loading, and a small player that
// plays a sound once or loops it on a playback device.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/resources.h"
#include "platform/sound/Sound.h"

namespace ombrix {

// Product names keep at most this many characters, as the device tables do.
inline constexpr std::size_t kMaxDeviceName = 32;

void GetWaveInDeviceNames(std::vector<std::string>& list);
void GetWaveOutDeviceNames(std::vector<std::string>& list);
// Device n's name; a number beyond the last (compared unsigned, so -1 too)
// reads device 0. Empty when there is no device of the kind.
std::string WaveInDeviceName(int n);
std::string WaveOutDeviceName(int n);
// First device whose name contains `name` (upper-cased on both sides) and,
// unless anyIds, whose ids equal the given 16-bit values (-1 asks for 0xFFFF).
// -1 when none.
int FindWaveInDevice(int manufacturerId, int productId, const std::string& name, bool anyIds);
int FindWaveOutDevice(int manufacturerId, int productId, const std::string& name, bool anyIds);

// The sample data of a RIFF WAVE sound, from a file or a resource, held as
// 16-bit PCM (8-bit sounds are widened). A sound cut short keeps what it has.
class TWaveFile {
public:
    // With a type, resource `name` of that type from the module; without one,
    // the file `name`. On any failure the earlier contents stay and false is
    // returned (with a reason when asked).
    bool Load(const std::string& name, const std::string& type,
              const platform::ResourceModule* module, std::string* error = nullptr);
    bool LoadFromBytes(std::span<const std::uint8_t> bytes, std::string* error = nullptr);

    const std::uint8_t* Data() const { return data_.empty() ? nullptr : data_.data(); }
    std::int32_t Size() const { return std::int32_t(data_.size()); }
    std::uint16_t FormatTag() const { return formatTag_; }
    std::uint16_t Channels() const { return channels_; }
    std::uint32_t SamplesPerSec() const { return samplesPerSec_; }
    std::uint32_t AvgBytesPerSec() const { return avgBytesPerSec_; }
    std::uint16_t BlockAlign() const { return blockAlign_; }

    // Resource "NAME" of type "WAVE" lives in the module as "NAME.wav"; other
    // types as "NAME.<type in lower case>".
    static std::string ResourceEntry(const std::string& name, const std::string& type);

private:
    std::vector<std::uint8_t> data_;
    std::uint16_t formatTag_ = 0;
    std::uint16_t channels_ = 0;
    std::uint32_t samplesPerSec_ = 0;
    std::uint32_t avgBytesPerSec_ = 0;
    std::uint16_t blockAlign_ = 0;
};

// Plays 16-bit sounds on one playback device from its own thread, once or
// looping, with a pool of six queue slots.
class TWaveAudioSink {
public:
    static constexpr int kBufferCount = 6;
    static constexpr int kBufferSize = 320;  // bytes played between checks for a reset

    explicit TWaveAudioSink(platform::sound::Format format = {8000, 1});
    ~TWaveAudioSink();
    TWaveAudioSink(const TWaveAudioSink&) = delete;
    TWaveAudioSink& operator=(const TWaveAudioSink&) = delete;

    // 0 opened, -10 already open, -20 the device cannot be opened (after one
    // retry a second later).
    int Start();
    // 0 closed, -10 not open.
    int Stop();
    // Queues a copy of the bytes; waits for a free slot while open. False when
    // the sink is not open.
    bool Write(const std::uint8_t* data, std::size_t length, bool loop);
    // Stops playing at once; everything queued is dropped. When this returns no
    // further sample of what was queued reaches the device.
    void Reset();
    // Clamps percent to 100 and, while open, sets the volume of both channels.
    void SetVolume(int& percent);

    int Device() const { return device_; }
    void SetDevice(int device) { device_ = device; }
    bool Opened() const;
    // Both halves of the current device volume (left low, right high).
    std::uint32_t DeviceVolume() const { return volume_; }
    void SetRetryDelay(std::chrono::milliseconds delay) { retryDelay_ = delay; }

private:
    struct Buffer {
        std::vector<int16_t> samples;
        bool loop = false;
    };
    void Play();

    const platform::sound::Format format_;
    int device_ = -1;
    std::chrono::milliseconds retryDelay_{1000};
    std::mutex openLock_;
    mutable std::mutex lock_;
    std::condition_variable wake_;       // player: work or stop
    std::condition_variable freeEvent_;  // writers and Reset: a slot came back / player idle
    std::deque<std::shared_ptr<Buffer>> queue_;
    int freeSlots_ = kBufferCount;
    std::uint64_t generation_ = 0;
    bool busy_ = false;
    bool stopping_ = false;
    bool opened_ = false;
    std::atomic<std::uint32_t> volume_{0xFFFFFFFFu};
    std::unique_ptr<platform::sound::PlaybackStream> stream_;
    std::thread player_;
};

}  // namespace ombrix
