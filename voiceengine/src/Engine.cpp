#include "Engine.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "platform/sound/Sound.h"

namespace voiceengine {
namespace {

constexpr int kMaxChannels = 32;
constexpr int kEchoTail = kEngineRate / 5;  // 200 ms
// Played frames the canceller starts behind by, and the most it may fall behind.
constexpr size_t kEchoLead = 2, kEchoMaxQueued = 6;
thread_local int tlsLastError = 0;
constexpr int kSpeechProbability = 35;  // percent

void applyGain(int16_t* frame, int samples, int volume) {
    if (volume == 128) return;
    for (int i = 0; i < samples; ++i)
        frame[i] = int16_t(std::clamp(frame[i] * volume / 128, -32768, 32767));
}

double energy(const int16_t* frame) {
    double e = 0;
    for (int i = 0; i < kEngineFrame; ++i) e += double(frame[i]) * frame[i];
    return e;
}

}  // namespace

Engine& Engine::instance() {
    static Engine engine;
    return engine;
}

Engine::~Engine() {
    // Process exit without Terminate: stop the threads so that none outlives the engine.
    stopCapture();
    stopPlayout();
}

void Engine::setLastError(int e) {
    tlsLastError = e;
}
int Engine::lastError() {
    return tlsLastError;
}

int Engine::init() {
    std::lock_guard lock(mutex_);
    if (users_ == 0) {
        if (!SrtpSession::initLibrary()) return GS_GIPSVE_ERR_SRTP;
    }
    ++users_;
    return 0;
}

int Engine::terminate() {
    std::vector<std::shared_ptr<Channel>> doomed;
    {
        std::lock_guard lock(mutex_);
        if (users_ == 0) return GS_GIPSVE_ERR_NOT_INITIALISED;
        if (--users_ > 0) return 0;
        for (auto& [id, ch] : channels_) doomed.push_back(ch);
        channels_.clear();
        // The next Init starts from the defaults.
        micDevice_ = speakerDevice_ = -1;
        micVolume_ = speakerVolume_ = 128;
        ec_ = agc_ = nr_ = false;
    }
    {
        std::lock_guard lock(audioMutex_);
        stopCapture();
        stopPlayout();
    }
    doomed.clear();  // joins each channel's receive thread
    return 0;
}

bool Engine::initialised() const {
    std::lock_guard lock(mutex_);
    return users_ > 0;
}

int Engine::createChannel() {
    std::lock_guard lock(mutex_);
    if (users_ == 0) {
        setLastError(GS_GIPSVE_ERR_NOT_INITIALISED);
        return -1;
    }
    if (int(channels_.size()) >= kMaxChannels) {
        setLastError(GS_GIPSVE_ERR_CHANNEL_LIMIT);
        return -1;
    }
    const int id = nextChannel_++;
    channels_[id] = std::make_shared<Channel>(id);
    return id;
}

std::shared_ptr<Channel> Engine::channel(int ch) {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(ch);
    if (it == channels_.end()) {
        setLastError(users_ == 0 ? GS_GIPSVE_ERR_NOT_INITIALISED : GS_GIPSVE_ERR_BAD_CHANNEL);
        return nullptr;
    }
    return it->second;
}

void Engine::snapshot(std::vector<std::shared_ptr<Channel>>& into) {
    into.clear();
    std::lock_guard lock(mutex_);
    for (auto& [id, ch] : channels_) into.push_back(ch);
}

std::vector<std::shared_ptr<Channel>> Engine::snapshot() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Channel>> list;
    list.reserve(channels_.size());
    for (auto& [id, ch] : channels_) list.push_back(ch);
    return list;
}

int Engine::setSoundDevices(int mic, int speaker) {
    if (mic < -1 || speaker < -1) return GS_GIPSVE_ERR_BAD_ARGUMENT;
    std::lock_guard audio(audioMutex_);
    std::lock_guard lock(mutex_);
    if (mic == micDevice_ && speaker == speakerDevice_) return 0;
    // Devices change only while no audio runs; the running ones keep their devices.
    if (captureRun_ || playoutRun_) return GS_GIPSVE_ERR_DEVICE_IN_USE;
    micDevice_ = mic;
    speakerDevice_ = speaker;
    return 0;
}

void Engine::updateAudio() {
    bool needCapture = false, needPlayout = false;
    for (auto& ch : snapshot()) {
        needCapture |= ch->sending();
        needPlayout |= ch->playing();
    }
    std::lock_guard lock(audioMutex_);
    if (needCapture && !captureRun_) startCapture();
    if (!needCapture && captureRun_) stopCapture();
    if (needPlayout && !playoutRun_) startPlayout();
    if (!needPlayout && playoutRun_) stopPlayout();
}

void Engine::startCapture() {
    int device;
    {
        std::lock_guard lock(mutex_);
        device = micDevice_;
    }
    // Without a working microphone the channels still send (silence or a file), paced by the clock.
    capture_ = platform::sound::soundSystem()->openCapture(device, {kEngineRate, 1});
    {
        std::lock_guard lock(dspMutex_);
        if (!echo_) {
            echo_ = speex_echo_state_init(kEngineFrame, kEchoTail);
            int rate = kEngineRate;
            speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        }
        if (!preprocess_) {
            preprocess_ = speex_preprocess_state_init(kEngineFrame, kEngineRate);
        }
        speex_echo_state_reset(echo_);
        resetEchoReference();
    }
    captureRun_ = true;
    captureThread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "ve-capture");
        captureLoop();
    });
}

void Engine::stopCapture() {
    if (!captureThread_.joinable()) return;
    {
        std::lock_guard lock(pacingMutex_);
        captureRun_ = false;
    }
    pacingCv_.notify_all();
    if (capture_) capture_->interrupt();
    captureThread_.join();
    capture_.reset();
    std::lock_guard lock(dspMutex_);
    if (preprocess_) speex_preprocess_state_destroy(preprocess_);
    if (echo_) speex_echo_state_destroy(echo_);
    preprocess_ = nullptr;
    echo_ = nullptr;
    echoReference_.clear();
}

void Engine::resetEchoReference() {
    echoReference_.assign(kEchoLead, {});
}

void Engine::startPlayout() {
    int device;
    {
        std::lock_guard lock(mutex_);
        device = speakerDevice_;
    }
    playback_ = platform::sound::soundSystem()->openPlayback(device, {kEngineRate, 1});
    playoutRun_ = true;
    playoutThread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "ve-playout");
        playoutLoop();
    });
}

void Engine::stopPlayout() {
    if (!playoutThread_.joinable()) return;
    {
        std::lock_guard lock(pacingMutex_);
        playoutRun_ = false;
    }
    pacingCv_.notify_all();
    if (playback_) playback_->interrupt();
    playoutThread_.join();
    playback_.reset();
}

void Engine::processCaptured(int16_t* frame, bool needSpeech, bool& speech) {
    std::lock_guard lock(dspMutex_);
    if (!preprocess_) return;
    if (ec_ && echo_) {
        // Nothing played out yet (the playout thread fell behind): the far end was silent.
        std::array<int16_t, kEngineFrame> played{};
        if (!echoReference_.empty()) {
            played = echoReference_.front();
            echoReference_.pop_front();
        }
        int16_t cleaned[kEngineFrame];
        speex_echo_cancellation(echo_, frame, played.data(), cleaned);
        // A canceller only ever takes energy away. One that adds some has diverged (pure tones
        // talking over each other do that) and would feed the far end back: start it afresh.
        if (energy(cleaned) > 1.1 * energy(frame) + kEngineFrame * 100.0) {
            speex_echo_state_reset(echo_);
            resetEchoReference();
        } else {
            std::copy(std::begin(cleaned), std::end(cleaned), frame);
        }
    }
    // The preprocessor costs a transform per frame: only when something needs it.
    if (!ec_ && !nr_ && !agc_ && !needSpeech) return;
    // Residual echo suppression only when the canceller runs.
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_STATE, ec_ ? echo_ : nullptr);
    int nr = nr_ ? 1 : 0, agc = agc_ ? 1 : 0;
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_DENOISE, &nr);
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_AGC, &agc);
    speex_preprocess_run(preprocess_, frame);
    // The speech probability drives voice activity detection (the library's own flag is a stub).
    int probability = 100;
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_GET_PROB, &probability);
    speech = probability >= kSpeechProbability;
}

void Engine::captureLoop() {
    using clock = std::chrono::steady_clock;
    auto due = clock::now();
    bool deviceOk = capture_ != nullptr;
    int16_t frame[kEngineFrame];
    std::vector<std::shared_ptr<Channel>> channels;
    while (captureRun_) {
        if (deviceOk) {
            const size_t got = capture_->read(std::span<int16_t>(frame, kEngineFrame));
            if (!captureRun_) break;
            if (got != size_t(kEngineFrame)) {
                deviceOk = false;  // the device failed: carry on with silence
                due = clock::now();
            }
        }
        if (!deviceOk) {
            std::fill(std::begin(frame), std::end(frame), 0);
            due += std::chrono::milliseconds(20);
            std::unique_lock lock(pacingMutex_);
            if (pacingCv_.wait_until(lock, due, [&] { return !captureRun_; })) break;
        }
        applyGain(frame, kEngineFrame, micVolume_);
        snapshot(channels);
        bool needSpeech = false;
        for (auto& ch : channels) needSpeech |= ch->sending() && ch->vad();
        bool speech = true;
        processCaptured(frame, needSpeech, speech);
        for (auto& ch : channels)
            ch->onCaptured(std::span<const int16_t>(frame, kEngineFrame), speech);
        channels.clear();
    }
}

void Engine::playoutLoop() {
    using clock = std::chrono::steady_clock;
    auto due = clock::now();
    bool deviceOk = playback_ != nullptr;
    // Half frames: a packet waits at most 10 ms for its turn, and the device holds 10 ms.
    constexpr int kPart = kPlayoutFrame;
    int16_t frame[kEngineFrame];
    int part = 0;
    uint64_t lostFrames = 0;
    std::vector<std::shared_ptr<Channel>> channels;
    while (playoutRun_) {
        int16_t* out = frame + part * kPart;
        std::fill(out, out + kPart, 0);
        snapshot(channels);
        if (deviceOk) {
            // The device went on without us for a while: the audio meant for that time is
            // dropped so that the delay stays what it was. Before the packets that came
            // meanwhile are taken, so that they do not look late.
            const uint64_t lost = playback_->lostFrames();
            if (lost > lostFrames) {
                for (auto& ch : channels) ch->skipPlayout(size_t(lost - lostFrames));
                lostFrames = lost;
            }
        }
        for (auto& ch : channels) {
            // Packets are taken from the socket here, just before they are due: no
            // thread wakes for each of them.
            ch->receivePending();
            ch->mixPlayout(std::span<int16_t>(out, kPart));
        }
        channels.clear();
        applyGain(out, kPart, speakerVolume_);
        part = (part + 1) % (kEngineFrame / kPart);
        if (part == 0 && ec_) {
            std::lock_guard lock(dspMutex_);
            if (echo_) {
                // The capture thread fell behind: the oldest played frames are dropped.
                while (echoReference_.size() >= kEchoMaxQueued) echoReference_.pop_front();
                echoReference_.emplace_back();
                std::copy(std::begin(frame), std::end(frame), echoReference_.back().begin());
            }
        }
        if (deviceOk && !playback_->write(std::span<const int16_t>(out, kPart))) {
            if (!playoutRun_) break;
            deviceOk = false;
            due = clock::now();
        }
        if (!deviceOk) {
            due += std::chrono::milliseconds(1000 * kPart / kEngineRate);
            std::unique_lock lock(pacingMutex_);
            if (pacingCv_.wait_until(lock, due, [&] { return !playoutRun_; })) break;
        }
    }
}

}  // namespace voiceengine
