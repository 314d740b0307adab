// Plays one short WAV at a time on the default sound device, off the UI thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::sound {
class PlaybackStream;
}

namespace parlovine {

class TWavPlayer {
public:
    TWavPlayer();
    ~TWavPlayer();
    TWavPlayer(const TWavPlayer&) = delete;
    TWavPlayer& operator=(const TWavPlayer&) = delete;

    // Starts playing the WAV bytes; a sound still playing is cut short.
    // False when the bytes are no WAV.
    bool Play(const std::vector<uint8_t>& wav);
    // Waits until nothing plays (tests).
    void WaitIdle();

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int16_t> samples_;
    int rate_ = 8000, channels_ = 1;
    bool pending_ = false, busy_ = false, stop_ = false;
    platform::sound::PlaybackStream* playing_ = nullptr;
    std::thread thread_;
};

}  // namespace parlovine
