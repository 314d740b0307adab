#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace platform::sound {
class PlaybackStream;
}

namespace pelkomora {

// A PCM WAV image as the ring player needs it.
struct WavSound {
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t bitsPerSample = 0;
    std::vector<int16_t> samples;  // interleaved, converted to 16 bits
};

// Reads a RIFF "WAVE" image with the platform's reader (a file cut short keeps
// the whole frames present). Refuses non-PCM formats, sample sizes other than
// 8 and 16 bits, more than two channels, and a missing or empty "data" chunk.
// On failure returns false with a reason.
bool ParseWavImage(std::span<const uint8_t> bytes, WavSound& out, std::string& error);

// Plays one WAV file at a time on a wave-out device. onDone runs on the
// player's thread once the whole file was played (not when stopped).
class WavPlayer {
public:
    WavPlayer() = default;
    ~WavPlayer();
    WavPlayer(const WavPlayer&) = delete;
    WavPlayer& operator=(const WavPlayer&) = delete;

    // True when playback started; any earlier playback is stopped first.
    bool Play(const std::string& path, int device, std::function<void()> onDone);
    // Ends playback at once and releases the device.
    void Stop();

    // The library's one player.
    static WavPlayer& Instance();

private:
    std::mutex mutex_;
    std::unique_ptr<platform::sound::PlaybackStream> stream_;
    std::thread writer_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace pelkomora
