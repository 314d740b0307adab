#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "Channel.h"

struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace platform::sound {
class CaptureStream;
class PlaybackStream;
}  // namespace platform::sound

namespace voiceengine {

constexpr int kUnityVolume = 255;  // volumes 0-255, linear

// The process-wide engine: channels, sound devices, volumes and the audio
// processing shared by all channels. The audio thread runs while some
// channel sends or plays out.
class Engine {
public:
    static Engine& instance();

    int init();
    int terminate();
    bool initialised() const;

    int createChannel();  // channel number or -1 (error set)
    std::shared_ptr<Channel> channel(int ch);

    int setSoundDevices(int mic, int speaker);
    void setMicVolume(int v) { micVolume_ = v; }
    void setSpeakerVolume(int v) { speakerVolume_ = v; }
    int micVolume() const { return micVolume_; }
    int speakerVolume() const { return speakerVolume_; }
    void setEc(bool on) { ec_ = on; }
    void setAgc(bool on) { agc_ = on; }
    void setNr(bool on) { nr_ = on; }
    bool ec() const { return ec_; }
    bool agc() const { return agc_; }
    bool nr() const { return nr_; }

    // Starts or stops the audio threads as the channels now need them.
    void updateAudio();

    static void setLastError(int e);
    static int lastError();

private:
    Engine() = default;
    ~Engine();

    std::vector<std::shared_ptr<Channel>> snapshot();
    // The same into a list the audio thread keeps, so that a frame allocates nothing, when the
    // channels changed since `version` (updated).
    void snapshot(std::vector<std::shared_ptr<Channel>>& into, uint64_t& version);
    // One audio thread for capture and playout, one wake per period: a period is read from
    // the microphone, processed and sent in 10 ms frames, then the packets waiting on the
    // sockets are taken and a period is mixed and played. The devices pace it; without a
    // working one, the clock does.
    void audioLoop();
    // Where the period to play starts in the audio thread's output (after a frame of silence)
    // and how many samples to write: the speaker's reserve is padded or trimmed here. played:
    // the period's samples; ranDry: the device reported time it played without us.
    std::pair<size_t, size_t> speakerWrite(bool micPaces, std::span<const int16_t> played,
                                           bool ranDry);
    // Opens and closes the devices and starts or stops the audio thread; under audioMutex_.
    void setAudio(bool capture, bool playout);
    // The echo canceller's and preprocessor's block for a period: the largest whole number of
    // frames up to kMaxDspBlock that divides it, so that a 30 ms packet costs one block, not
    // three. The canceller's cost is mostly per block and per tail segment of a block's
    // length: on 10 ms blocks it costs about 1.4 times as much as on 20 or 30 ms ones, for
    // less echo loss; on 50 ms blocks it damages the near talker in double talk.
    static constexpr int kMaxDspBlock = 4 * kAudioFrame;
    static int dspBlock(int period);
    // Cleans one block of the microphone in place; speech := whether it holds speech.
    void processCaptured(int16_t* block, int samples, bool needSpeech, bool& speech);
    void resetEchoReference();  // under dspMutex_
    void createDsp(int block);  // under dspMutex_
    void destroyDsp();          // under dspMutex_

    mutable std::mutex mutex_;  // channels, users, devices
    std::map<int, std::shared_ptr<Channel>> channels_;
    std::atomic<uint64_t> channelsVersion_{1};  // counts changes of channels_
    int users_ = 0;
    int nextChannel_ = 0;
    int micDevice_ = -1, speakerDevice_ = -1;

    std::atomic<int> micVolume_{kUnityVolume}, speakerVolume_{kUnityVolume};
    std::atomic<bool> ec_{false}, agc_{false}, nr_{false};

    std::mutex audioMutex_;  // starting and stopping audio
    std::thread audioThread_;
    std::atomic<bool> audioRun_{false};
    std::atomic<bool> captureRun_{false}, playoutRun_{false};
    std::mutex deviceMutex_;             // the devices below, held by the audio thread for a period
    std::atomic<int> deviceWaiters_{0};  // threads waiting for deviceMutex_
    std::unique_ptr<platform::sound::CaptureStream> capture_;
    std::unique_ptr<platform::sound::PlaybackStream> playback_;
    bool captureOk_ = false, playbackOk_ = false;
    uint64_t playbackLost_ = 0;
    // The speaker's lowest reserve at a write over the writes of the current window.
    int64_t reserveLow_ = INT64_MAX;
    int reserveWrites_ = 0;
    std::mutex pacingMutex_;
    std::condition_variable pacingCv_;

    std::mutex dspMutex_;  // echo canceller and preprocessor
    SpeexEchoState_* echo_ = nullptr;
    // Frames played out, waiting to be matched with captured ones: the delay from the speaker
    // back into the microphone. A ring: a frame costs no allocation.
    class FrameQueue {
    public:
        static constexpr size_t kCapacity = 12;
        using Frame = std::array<int16_t, kAudioFrame>;
        bool empty() const { return size_ == 0; }
        size_t size() const { return size_; }
        void clear() { size_ = 0; }
        const Frame& front() const { return frames_[head_]; }
        void popFront() {
            head_ = (head_ + 1) % kCapacity;
            --size_;
        }
        // The new last frame (its contents are the caller's to set); the first goes when full.
        Frame& pushBack() {
            if (size_ == kCapacity) popFront();
            return frames_[(head_ + size_++) % kCapacity];
        }

    private:
        std::array<Frame, kCapacity> frames_{};
        size_t head_ = 0, size_ = 0;
    };
    FrameQueue echoReference_;
    SpeexPreprocessState_* preprocess_ = nullptr;
    int dspBlock_ = 0;  // samples per block of echo_ and preprocess_
};

}  // namespace voiceengine
