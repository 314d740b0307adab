#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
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
// processing shared by all channels. The capture thread runs while some
// channel sends, the playout thread while some channel plays out.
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
    // The same into a list the audio thread keeps, so that a frame allocates nothing.
    void snapshot(std::vector<std::shared_ptr<Channel>>& into);
    void captureLoop();
    void playoutLoop();
    void startCapture();
    void stopCapture();
    void startPlayout();
    void stopPlayout();
    void processCaptured(int16_t* frame, bool needSpeech, bool& speech);
    void resetEchoReference();  // under dspMutex_

    mutable std::mutex mutex_;  // channels, users, devices
    std::map<int, std::shared_ptr<Channel>> channels_;
    int users_ = 0;
    int nextChannel_ = 0;
    int micDevice_ = -1, speakerDevice_ = -1;

    std::atomic<int> micVolume_{kUnityVolume}, speakerVolume_{kUnityVolume};
    std::atomic<bool> ec_{false}, agc_{false}, nr_{false};

    std::mutex audioMutex_;  // starting and stopping the audio threads
    std::thread captureThread_, playoutThread_;
    std::atomic<bool> captureRun_{false}, playoutRun_{false};
    std::unique_ptr<platform::sound::CaptureStream> capture_;
    std::unique_ptr<platform::sound::PlaybackStream> playback_;
    std::mutex pacingMutex_;
    std::condition_variable pacingCv_;

    std::mutex dspMutex_;  // echo canceller shared by both audio threads
    SpeexEchoState_* echo_ = nullptr;
    // Frames played out, waiting to be matched with captured ones. The two audio threads
    // drift under load: the queue absorbs that instead of the canceller's own small buffer.
    std::deque<std::array<int16_t, kAudioFrame>> echoReference_;
    SpeexPreprocessState_* preprocess_ = nullptr;
};

}  // namespace voiceengine
