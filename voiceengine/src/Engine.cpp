#include "Engine.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "AudioClock.h"
#include "platform/sound/Sound.h"
#include "platform/voice_thread.h"

namespace voiceengine {
namespace {

constexpr int kMaxChannels = 32;
constexpr int kEchoTail = kEngineRate / 5;  // 200 ms
// How long the playout waits for a handed packet that is late: less than the speaker's
// reserve can give without being padded (see speakerWrite).
constexpr auto kLatePacketGrace = std::chrono::milliseconds(2);
// Played frames the canceller starts behind by, and the most it may fall behind.
constexpr size_t kEchoLead = 4, kEchoMaxQueued = 12;
thread_local int tlsLastError = 0;
constexpr int kSpeechProbability = 35;  // percent

// Volumes scale down from unity at the top of the scale: full volume never clips.
void applyGain(int16_t* frame, int samples, int volume) {
    if (volume >= kUnityVolume) return;
    for (int i = 0; i < samples; ++i) frame[i] = int16_t(frame[i] * volume / kUnityVolume);
}

double energy(const int16_t* frame, int samples) {
    double e = 0;
    for (int i = 0; i < samples; ++i) e += double(frame[i]) * frame[i];
    return e;
}

}  // namespace

Engine& Engine::instance() {
    static Engine engine;
    return engine;
}

Engine::~Engine() {
    // Process exit without Terminate: stop the thread so that it does not outlive the engine.
    std::lock_guard lock(audioMutex_);
    setAudio(false, false);
}

void Engine::setLastError(int e) {
    tlsLastError = e;
}
int Engine::lastError() {
    return tlsLastError;
}

int Engine::init() {
    std::lock_guard lock(mutex_);
    // Done here, once per process: waiting for it at a call's keys instead took the set-up's
    // time out of the call's first moments (its ring-back) on a loaded machine.
    if (users_ == 0 && !SrtpSession::initLibrary()) return GS_GIPSVE_ERR_SRTP;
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
        ++channelsVersion_;
        // The next Init starts from the defaults.
        micDevice_ = speakerDevice_ = -1;
        micVolume_ = speakerVolume_ = kUnityVolume;
        ec_ = agc_ = nr_ = false;
    }
    {
        std::lock_guard lock(audioMutex_);
        setAudio(false, false);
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
    ++channelsVersion_;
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

void Engine::snapshot(std::vector<std::shared_ptr<Channel>>& into, uint64_t& version) {
    if (channelsVersion_ == version) return;
    into.clear();
    std::lock_guard lock(mutex_);
    for (auto& [id, ch] : channels_) into.push_back(ch);
    version = channelsVersion_;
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
    if (needCapture != captureRun_ || needPlayout != playoutRun_)
        setAudio(needCapture, needPlayout);
}

void Engine::setAudio(bool capture, bool playout) {
    int mic, speaker;
    {
        std::lock_guard lock(mutex_);
        mic = micDevice_;
        speaker = speakerDevice_;
    }
    // New devices open before the audio thread's frame is held up for them.
    std::unique_ptr<platform::sound::CaptureStream> newCapture, oldCapture;
    std::unique_ptr<platform::sound::PlaybackStream> newPlayback, oldPlayback;
    const bool startCapture = capture && !captureRun_, startPlayout = playout && !playoutRun_;
    // Without a working device the channels still send (silence or a file) and play, paced by
    // the clock.
    if (startCapture)
        newCapture = platform::sound::soundSystem()->openCapture(mic, {kEngineRate, 1});
    if (startPlayout)
        newPlayback = platform::sound::soundSystem()->openPlayback(speaker, {kEngineRate, 1});
    if (startCapture) {
        std::lock_guard lock(dspMutex_);
        if (!echo_) {
            createDsp(kDefaultAudioPeriod);
        } else {
            speex_echo_state_reset(echo_);
            resetEchoReference();
        }
    }
    // A device that goes lets the audio thread out of its wait at once.
    {
        std::lock_guard lock(pacingMutex_);
        if (!capture && captureRun_ && capture_) capture_->interrupt();
        if (!playout && playoutRun_ && playback_) playback_->interrupt();
    }
    {
        // The audio thread holds the devices through each period and would take them again
        // at once: it steps aside while a change waits.
        {
            // Also lets it out of a wait for the speaker's time.
            std::lock_guard pacing(pacingMutex_);
            deviceWaiters_.fetch_add(1);
        }
        pacingCv_.notify_all();
        std::unique_lock lock(deviceMutex_);
        {
            std::lock_guard pacing(pacingMutex_);
            deviceWaiters_.fetch_sub(1);
        }
        pacingCv_.notify_all();
        if (startCapture) {
            capture_ = std::move(newCapture);
            captureOk_ = capture_ != nullptr;
        }
        if (!capture) oldCapture = std::move(capture_);
        if (startPlayout) {
            playback_ = std::move(newPlayback);
            playbackOk_ = playback_ != nullptr;
            playbackLost_ = 0;
            reserveLow_ = INT64_MAX;
            reserveWrites_ = 0;
        }
        if (!playout) oldPlayback = std::move(playback_);
        captureRun_ = capture;
        playoutRun_ = playout;
    }
    if (!capture && !playout && audioThread_.joinable()) {
        {
            std::lock_guard lock(pacingMutex_);
            audioRun_ = false;
        }
        pacingCv_.notify_all();
        audioThread_.join();
    } else if ((capture || playout) && !audioThread_.joinable()) {
        audioRun_ = true;
        audioThread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "ve-audio");
            // A late wake is a late packet: ahead of ordinary work where the system allows
            // it (it may refuse; the thread then runs as it is).
            platform::raiseVoiceThread();
            audioLoop();
        });
    }
    oldCapture.reset();
    oldPlayback.reset();
    if (!capture) {
        std::lock_guard lock(dspMutex_);
        destroyDsp();
    }
}

void Engine::createDsp(int block) {
    destroyDsp();
    echo_ = speex_echo_state_init(block, kEchoTail);
    int rate = kEngineRate;
    speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    preprocess_ = speex_preprocess_state_init(block, kEngineRate);
    dspBlock_ = block;
    resetEchoReference();
}

void Engine::destroyDsp() {
    if (preprocess_) speex_preprocess_state_destroy(preprocess_);
    if (echo_) speex_echo_state_destroy(echo_);
    preprocess_ = nullptr;
    echo_ = nullptr;
    dspBlock_ = 0;
    echoReference_.clear();
}

void Engine::resetEchoReference() {
    echoReference_.clear();
    for (size_t i = 0; i < kEchoLead; ++i) echoReference_.pushBack().fill(0);
}

int Engine::dspBlock(int period) {
    for (int block = kMaxDspBlock; block > kAudioFrame; block -= kAudioFrame)
        if (period % block == 0) return block;
    return kAudioFrame;
}

void Engine::processCaptured(int16_t* frame, int samples, bool needSpeech, bool& speech) {
    // Nothing to do: no lock either.
    if (!ec_ && !nr_ && !agc_ && !needSpeech) return;
    std::lock_guard lock(dspMutex_);
    if (!preprocess_) return;
    // The block follows the period (set when a call's packet time is known, so rarely).
    if (samples != dspBlock_) createDsp(samples);
    if (ec_ && echo_) {
        // Nothing played out yet: the far end was silent.
        std::array<int16_t, kMaxDspBlock> played{};
        for (int at = 0; at < samples && !echoReference_.empty(); at += kAudioFrame) {
            std::copy_n(echoReference_.front().begin(), kAudioFrame, played.begin() + at);
            echoReference_.popFront();
        }
        std::array<int16_t, kMaxDspBlock> cleaned;
        speex_echo_cancellation(echo_, frame, played.data(), cleaned.data());
        // A canceller only ever takes energy away. One that adds some has diverged (pure tones
        // talking over each other do that) and would feed the far end back: start it afresh.
        if (energy(cleaned.data(), samples) > 1.1 * energy(frame, samples) + samples * 100.0) {
            speex_echo_state_reset(echo_);
            resetEchoReference();
        } else {
            std::copy_n(cleaned.begin(), samples, frame);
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

std::pair<size_t, size_t> Engine::speakerWrite(bool micPaces, std::span<const int16_t> played,
                                               bool ranDry) {
    const int64_t period = int64_t(played.size());
    size_t from = kAudioFrame, count = played.size();
    if (!micPaces) return {from, count};  // the speaker paces the thread: it fills itself
    const auto queued = playback_->queued();
    if (!queued) return {from, count};
    // While the microphone paces the thread the speaker is kept about half a frame ahead of
    // it: enough for a late wake on a machine that is not overloaded, and every sample of it
    // is delay. A late wake lowers the reserve only until the next wake on time, so it is left
    // alone: padding it would put silence into the voice and the trim that follows would cut
    // some out. The reserve is built again only once the speaker ran dry. After a stall the
    // microphone's backlog comes in quick wakes: what they pile up in the speaker beyond a
    // period goes at once, so that the microphone catches up instead of staying behind for
    // good; a smaller excess goes once it stayed over a whole window, where the period starts
    // quiet (a cut in a held sound is a click), or after some windows without a quiet start.
    constexpr int64_t target = kAudioFrame / 2, slack = kAudioFrame / 4;
    constexpr int kReserveWindow = 50;  // writes
    constexpr int kQuietWait = 10;      // windows
    auto restart = [&] {
        reserveLow_ = INT64_MAX;
        reserveWrites_ = 0;
    };
    if (ranDry || *queued == 0) {
        const size_t pad = size_t(target - std::clamp<int64_t>(*queued, 0, target));
        from -= pad;
        count += pad;
        restart();
        return {from, count};
    }
    if (*queued > target + period) {
        const size_t drop = std::min(size_t(*queued - target), count);
        from += drop;
        count -= drop;
        restart();
        return {from, count};
    }
    reserveLow_ = std::min(reserveLow_, *queued);
    if (++reserveWrites_ < kReserveWindow) return {from, count};
    if (reserveLow_ > target + slack) {
        const size_t drop = std::min(size_t(reserveLow_ - target), count);
        if (!JitterBuffer::quiet(played.first(drop)) &&
            reserveWrites_ < kReserveWindow * kQuietWait)
            return {from, count};
        from += drop;
        count -= drop;
    }
    restart();
    return {from, count};
}

void Engine::audioLoop() {
    using clock = std::chrono::steady_clock;
    auto due = clock::now();
    bool dueStale = false;  // devices paced the last period: `due` is taken afresh
    std::array<int16_t, kMaxAudioPeriod> mic{};
    std::array<int16_t, kAudioFrame + kMaxAudioPeriod> out{};  // a frame of silence first
    std::vector<std::shared_ptr<Channel>> channels;
    uint64_t channelsVersion = 0;
    std::vector<int> packetTimes;
    std::vector<int64_t> handed;
    PlayoutPhase phase;
    while (audioRun_) {
        if (deviceWaiters_ > 0) {
            std::unique_lock lock(pacingMutex_);
            pacingCv_.wait(lock, [&] { return deviceWaiters_ == 0 || !audioRun_; });
        }
        bool paced = false;  // a device held this period until its time
        int period = kDefaultAudioPeriod;
        std::optional<clock::time_point> speakerAt;  // the speaker's write waits for it
        {
            std::lock_guard dev(deviceMutex_);
            const bool capturing = captureRun_, playing = playoutRun_;
            snapshot(channels, channelsVersion);
            // The period follows the packet time of the channels that send: each wake
            // captures whole packets, which leave the moment their last frame is in.
            packetTimes.clear();
            for (auto& ch : channels) packetTimes.push_back(ch->sendPeriod());
            period = audioPeriod(packetTimes);
            if (capturing) {
                if (captureOk_) {
                    // A failed device leaves silence in its place.
                    captureOk_ = capture_->read(std::span<int16_t>(mic.data(), size_t(period))) ==
                                 size_t(period);
                    if (!audioRun_) break;
                    paced = captureOk_;
                    if (paced) {
                        const auto wake = clock::now();
                        handed.clear();
                        for (auto& ch : channels) handed.push_back(ch->handedAt());
                        const int64_t periodNs = int64_t(period) * 1000000000 / kEngineRate;
                        const int64_t delay =
                            phase.wake(wake.time_since_epoch() / std::chrono::nanoseconds(1),
                                       periodNs, handed);
                        if (delay > 0) speakerAt = wake + std::chrono::nanoseconds(delay);
                    }
                }
                if (!captureOk_) std::fill_n(mic.begin(), period, 0);
                applyGain(mic.data(), period, micVolume_);
                bool needSpeech = false;
                for (auto& ch : channels) needSpeech |= ch->sending() && ch->vad();
                // The echo canceller and the preprocessor work on blocks of one or two
                // frames; the channels take 10 ms frames.
                const int block = dspBlock(period);
                for (int at = 0; at < period; at += block) {
                    bool speech = true;
                    processCaptured(mic.data() + at, block, needSpeech, speech);
                    for (int f = at; f < at + block; f += kAudioFrame)
                        for (auto& ch : channels)
                            ch->onCaptured(std::span<const int16_t>(mic.data() + f, kAudioFrame),
                                           speech);
                }
            }
            if (playing) {
                if (speakerAt && *speakerAt > clock::now()) {
                    // The packets come later in the period than the microphone's wake: the
                    // speaker's period waits for them rather than a whole period longer.
                    std::unique_lock lock(pacingMutex_);
                    pacingCv_.wait_until(lock, *speakerAt,
                                         [&] { return !audioRun_ || deviceWaiters_ > 0; });
                }
                if (!audioRun_) break;
                {
                    // A packet of the host's a little later than the others is waited for,
                    // briefly, out of the speaker's reserve: concealed, it would cost a whole
                    // period of delay for seconds once it came.
                    const auto deadline = speakerAt.value_or(clock::now()) + kLatePacketGrace;
                    for (auto& ch : channels) ch->awaitPlayout(size_t(period), deadline);
                }
                bool ranDry = false;
                if (playbackOk_) {
                    // The device went on without us for a while: the audio meant for that
                    // time is dropped so that the delay stays what it was. Before the packets
                    // that came meanwhile are taken, so that they do not look late.
                    const uint64_t lost = playback_->lostFrames();
                    if (lost > playbackLost_) {
                        for (auto& ch : channels) ch->skipPlayout(size_t(lost - playbackLost_));
                        playbackLost_ = lost;
                        ranDry = true;
                    }
                }
                // Packets are taken from the sockets once a period, just before they are
                // due: no thread wakes for each of them.
                for (auto& ch : channels) ch->receivePending();
                // The period goes after a frame of silence, written only to build up the
                // speaker's reserve.
                int16_t* const played = out.data() + kAudioFrame;
                std::fill_n(played, period, 0);
                for (int at = 0; at < period; at += kAudioFrame) {
                    const std::span<int16_t> frame(played + at, kAudioFrame);
                    for (auto& ch : channels) ch->mixPlayout(frame);
                }
                applyGain(played, period, speakerVolume_);
                if (ec_) {
                    std::lock_guard lock(dspMutex_);
                    if (echo_) {
                        for (int at = 0; at < period; at += kAudioFrame) {
                            while (echoReference_.size() >= kEchoMaxQueued)
                                echoReference_.popFront();
                            std::copy_n(played + at, kAudioFrame,
                                        echoReference_.pushBack().begin());
                        }
                    }
                }
                if (playbackOk_) {
                    const auto [from, count] = speakerWrite(
                        paced, std::span<const int16_t>(played, size_t(period)), ranDry);
                    if (count > 0) {
                        playbackOk_ =
                            playback_->write(std::span<const int16_t>(out.data() + from, count));
                        if (!audioRun_) break;
                        paced |= playbackOk_;
                    }
                }
            }
        }
        if (paced) {
            // The clock paces the thread only when the devices stop doing it: from then on.
            dueStale = true;
            continue;
        }
        if (dueStale) {
            due = clock::now();
            dueStale = false;
        }
        due += std::chrono::microseconds(int64_t(period) * 1000000 / kEngineRate);
        std::unique_lock lock(pacingMutex_);
        if (pacingCv_.wait_until(lock, due, [&] { return !audioRun_; })) break;
    }
}

}  // namespace voiceengine
