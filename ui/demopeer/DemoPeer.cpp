// The demo's someone to talk to: logs in to the local service as a demo
// account, answers every call by itself and sends back what it hears after a
// short delay, through an echo sound device of its own.
//
//   ombrix-demo-peer NUMBER PASSWORD [DELAY_MS]
// Ends on SIGINT or SIGTERM (logging out first).
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "morvandel/Morvandel.h"
#include "platform/sound/Sound.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace snd = platform::sound;

// Set by the event callback and taken with exchange by the main loop, so several notices arriving
// between two passes lead to one answer.
std::atomic<bool> g_incoming{false};
std::atomic<bool> g_loggedIn{false};

// Both flags are atomics because main's loop reads them; each event id is printed and flushed at
// once, for a reader of the output line by line.
void OnEvent(int32_t id, const void*, int32_t) {
    if (id == LE_WaitLocalAnswer) g_incoming = true;
    if (id == LE_LoginSuccess) g_loggedIn = true;
    if (id == LE_Logout || id == LE_LoginFail) g_loggedIn = false;
    std::printf("event %d\n", id);
    std::fflush(stdout);
}

// Log text is printed only when DEMO_PEER_LOG is set in the environment.
void OnLog(int32_t, const char* text) {
    if (std::getenv("DEMO_PEER_LOG")) std::fprintf(stderr, "%s\n", text);
}

// What the speaker plays comes back from the microphone `delay` later.
struct EchoLine {
    // Samples are interleaved, and delaySamples counts samples over all channels, not frames.
    std::mutex mutex;
    std::deque<int16_t> samples;
    std::size_t delaySamples = 0;
};

// Keeps a stream at real-time pace.
class Pace {
public:
    explicit Pace(int rate) : rate_(rate) {}
    // Sleeps until the moment the frames so far should take from construction, so a late wake-up
    // does not add up: at 8000 Hz, ten calls of 160 frames aim at start plus 200 ms.
    void Advance(std::size_t frames) {
        frames_ += frames;
        std::this_thread::sleep_until(start_ +
                                      std::chrono::microseconds(frames_ * 1000000 / rate_));
    }

private:
    int rate_;
    Clock::time_point start_ = Clock::now();
    std::uint64_t frames_ = 0;
};

class EchoPlayback : public snd::PlaybackStream {
public:
    EchoPlayback(std::shared_ptr<EchoLine> line, snd::Format f)
        : line_(std::move(line)), format_(f), pace_(f.sampleRate) {}
    // Appends the played samples and drops the oldest above two seconds plus the delay: at 8000 Hz
    // mono with 700 ms, the cap is 16000 + 5600 = 21600 samples.
    bool write(std::span<const int16_t> s) override {
        if (stopped_) return false;
        {
            std::lock_guard lock(line_->mutex);
            line_->samples.insert(line_->samples.end(), s.begin(), s.end());
            // Never more than two seconds behind.
            const std::size_t cap =
                static_cast<std::size_t>(format_.sampleRate * format_.channels) * 2 +
                line_->delaySamples;
            while (line_->samples.size() > cap) line_->samples.pop_front();
        }
        // Pacing happens after the lock is released, so capture is not held up while playback
        // sleeps.
        pace_.Advance(s.size() / static_cast<std::size_t>(format_.channels));
        return !stopped_;
    }
    void drain() override {}
    void interrupt() override { stopped_ = true; }
    snd::Format format() const override { return format_; }

private:
    std::shared_ptr<EchoLine> line_;
    snd::Format format_;
    Pace pace_;
    std::atomic<bool> stopped_{false};
};

class EchoCapture : public snd::CaptureStream {
public:
    EchoCapture(std::shared_ptr<EchoLine> line, snd::Format f)
        : line_(std::move(line)), format_(f), pace_(f.sampleRate) {}
    // Gives real samples only while the queue holds the delay plus a whole block (5600 + 160 at
    // 8000 Hz mono, 700 ms), else silence; the delay's samples always stay behind, so what is read
    // trails what was played.
    size_t read(std::span<int16_t> out) override {
        if (stopped_) return 0;
        pace_.Advance(out.size() / static_cast<std::size_t>(format_.channels));
        std::lock_guard lock(line_->mutex);
        if (line_->samples.size() >= line_->delaySamples + out.size()) {
            for (auto& v : out) {
                v = line_->samples.front();
                line_->samples.pop_front();
            }
        } else {
            std::fill(out.begin(), out.end(), int16_t{0});
        }
        // An interrupt during the paced wait turns the read into 0.
        return stopped_ ? 0 : out.size();
    }
    void interrupt() override { stopped_ = true; }
    snd::Format format() const override { return format_; }

private:
    std::shared_ptr<EchoLine> line_;
    snd::Format format_;
    Pace pace_;
    std::atomic<bool> stopped_{false};
};

class EchoSound : public snd::SoundSystem {
public:
    explicit EchoSound(int delayMs) : delayMs_(delayMs) {}
    std::string backendName() const override { return "echo"; }
    // One device, whichever direction is asked for.
    std::vector<snd::DeviceInfo> devices(snd::Direction) const override {
        return {{0, "Echo", 0, 0}};
    }
    std::unique_ptr<snd::PlaybackStream> openPlayback(int, snd::Format f, std::string*) override {
        return std::make_unique<EchoPlayback>(Line(f), f);
    }
    std::unique_ptr<snd::CaptureStream> openCapture(int, snd::Format f, std::string*) override {
        return std::make_unique<EchoCapture>(Line(f), f);
    }

private:
    // Playback and capture share one line, so what one writes the other reads; each open
    // recomputes the delay from its own format, for example 48000 × 2 × 700 / 1000 = 67200
    // samples.
    std::shared_ptr<EchoLine> Line(snd::Format f) {
        std::lock_guard lock(mutex_);
        if (!line_) line_ = std::make_shared<EchoLine>();
        std::lock_guard lineLock(line_->mutex);
        line_->delaySamples = static_cast<std::size_t>(f.sampleRate) *
                              static_cast<std::size_t>(f.channels) *
                              static_cast<std::size_t>(delayMs_) / 1000;
        return line_;
    }
    int delayMs_;
    std::mutex mutex_;
    std::shared_ptr<EchoLine> line_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ombrix-demo-peer NUMBER PASSWORD [DELAY_MS]\n");
        return 2;
    }
    // The signals are blocked before any thread starts, so every thread inherits the mask and only
    // sigwait in the waiter receives them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::atomic<bool> quit{false};
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&set, &sig);
        quit = true;
    });

    // The delay is 700 ms unless given; text that atoi cannot read gives 0.
    const int delay = argc > 3 ? std::atoi(argv[3]) : 700;
    snd::setSoundSystem(std::make_shared<EchoSound>(delay));
    const int32_t number = std::atoi(argv[1]);
    uint8_t key[16];
    JX_ConvertKey(argv[2], key, static_cast<int32_t>(std::strlen(argv[2])));
    JX_ClientCallInit(&OnEvent, &OnLog);
    auto nextLogin = Clock::now();
    bool codecsSet = false;
    while (!quit) {
        if (g_loggedIn && !codecsSet) {
            // After the login the line pool exists: the program's codecs, with SRTP.
            for (uint8_t codec : {1, 2, 3, 16, 17}) JX_SetCodecOn(codec, 20, 0, 1);
            // Echo cancelling would take the echo away, noise control a steady tone.
            for (int32_t sw : {0, 1, 3}) JX_SetVoiceEngineParam(sw, 0, 0);
            JX_SetMicrophoneVolume(100);
            JX_SetSpeakerVolume(100);
            codecsSet = true;
        }
        // Once the login is lost, codecs and volumes are set again on the next login.
        if (!g_loggedIn) codecsSet = false;
        // A new login is tried at most every five seconds while logged out.
        if (!g_loggedIn && Clock::now() >= nextLogin) {
            const int32_t r = JX_RASLogin2(0, nullptr, 0, 60, number, key, nullptr);
            std::printf("login %d\n", r);
            std::fflush(stdout);
            nextLogin = Clock::now() + std::chrono::seconds(5);
        }
        if (g_incoming.exchange(false)) {
            // A moment of ringing, then the answer.
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            std::printf("answer %d\n", JX_AnswerCall(1));
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Reached only after a signal has set quit, so the waiter has already returned and join does
    // not block.
    JX_RASLogout();
    JX_ClientCallUninit();
    waiter.join();
    return 0;
}
