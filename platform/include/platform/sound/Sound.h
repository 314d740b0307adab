#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/sound/Export.h"

namespace platform::sound {

enum class Direction { Capture, Playback };

// One entry of a wave-in or wave-out device list. The index is the device
// number callers keep in their settings; -1 always means the system default.
struct DeviceInfo {
    int index = 0;
    std::string name;
    uint16_t manufacturerId = 0;
    uint16_t productId = 0;
};

// Samples are always signed 16-bit, interleaved.
struct Format {
    int sampleRate = 8000;
    int channels = 1;
};

class OMBRIX_SOUND_API PlaybackStream {
public:
    virtual ~PlaybackStream() = default;
    // Queues interleaved samples; blocks while the device buffer is full.
    // False when the device failed or the stream was interrupted.
    virtual bool write(std::span<const int16_t> samples) = 0;
    // Waits until everything written has been played.
    virtual void drain() = 0;
    // Wakes a blocked write or drain from another thread; later writes fail.
    virtual void interrupt() = 0;
    virtual Format format() const = 0;
    // Frames of time the device went on without samples because a write came late, so far.
    // Devices that wait for late writes instead (the simulated ones) report 0.
    virtual uint64_t lostFrames() const { return 0; }
    // Frames written and not yet played (negative: the writes are behind the device's clock),
    // or nothing when the device cannot tell.
    virtual std::optional<int64_t> queued() const { return std::nullopt; }
};

class OMBRIX_SOUND_API CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Blocks until samples.size() samples (a whole number of frames) were
    // recorded and returns how many were stored: less only after interrupt()
    // or a device failure.
    virtual size_t read(std::span<int16_t> samples) = 0;
    // Wakes a blocked read from another thread; later reads return 0.
    virtual void interrupt() = 0;
    virtual Format format() const = 0;
};

class OMBRIX_SOUND_API SoundSystem {
public:
    virtual ~SoundSystem() = default;
    virtual std::string backendName() const = 0;
    virtual std::vector<DeviceInfo> devices(Direction direction) const = 0;
    // device: an index from devices(), or -1 for the default device.
    // On failure returns null and, when error is given, a reason.
    virtual std::unique_ptr<PlaybackStream> openPlayback(int device, Format format,
                                                         std::string* error = nullptr) = 0;
    virtual std::unique_ptr<CaptureStream> openCapture(int device, Format format,
                                                       std::string* error = nullptr) = 0;
};

// Devices of the WAV-file backend: capture device n reads inputs[n] as its
// microphone, playback device n writes outputs[n] (overwritten at each open).
struct WavDeviceSpec {
    std::filesystem::path path;
    std::string name;  // empty: "WAV <In|Out> <n>"
    uint16_t manufacturerId = 1;
    uint16_t productId = 0;  // 0: 101 for inputs, 100 for outputs
};

struct WavSoundConfig {
    std::vector<WavDeviceSpec> inputs;
    std::vector<WavDeviceSpec> outputs;
    // 1 = real time, 4 = four times faster, 0 = as fast as the caller goes.
    double speed = 1.0;
    // When the input file ends: repeat it (true) or record silence (false).
    bool loopInputs = false;
};

struct NullSoundConfig {
    double speed = 1.0;
};

OMBRIX_SOUND_API std::unique_ptr<SoundSystem> makeNullSoundSystem(NullSoundConfig config = {});
OMBRIX_SOUND_API std::unique_ptr<SoundSystem> makeWavSoundSystem(WavSoundConfig config);
OMBRIX_SOUND_API std::unique_ptr<SoundSystem> makeAlsaSoundSystem();

// Reads the backend choice from the environment:
//   OMBRIX_SOUND        alsa (default) | wav | null
//   OMBRIX_SOUND_WAV_IN  capture devices, ';'-separated: path[|name[|manufacturer[|product]]]
//   OMBRIX_SOUND_WAV_OUT playback devices, same syntax
//   OMBRIX_SOUND_SPEED   pacing factor of the wav and null backends (1 = real time, 0 = unpaced)
//   OMBRIX_SOUND_LOOP    1: wav inputs repeat instead of turning silent at their end
OMBRIX_SOUND_API std::unique_ptr<SoundSystem> makeSoundSystemFromEnvironment();

// The process-wide sound system: made from the environment on first use,
// or the one installed by setSoundSystem (settings, tests). Open streams do
// not depend on the system that made them, so it may be replaced at any time.
OMBRIX_SOUND_API std::shared_ptr<SoundSystem> soundSystem();
OMBRIX_SOUND_API void setSoundSystem(std::shared_ptr<SoundSystem> system);

}  // namespace platform::sound
