// Sound devices for latency benchmarks that keep real time on the monotonic clock, which
// every process on the machine shares. The microphone plays tone bursts that start at given
// clock times; the speaker notes the clock time at which each burst onset would be heard.
// The speaker holds one write beside the one playing, like the simulated devices, and a late
// write finds it already past the queued samples: it played silence meanwhile (counted as
// lost frames).
#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sound/Sound.h"
#include "testsupport/InterruptibleWait.h"

namespace clocksound {

namespace snd = platform::sound;
using Clock = std::chrono::steady_clock;

constexpr double kToneHz = 1000;
constexpr double kBurstSeconds = 0.2;
constexpr int kAmplitude = 12000;
// A heard sample this loud starts a burst; it must be this long after the last one.
constexpr int kOnsetLevel = 2500;
constexpr auto kOnsetGap = std::chrono::milliseconds(500);

struct Shared {
    std::mutex mu;
    int64_t burstStartNs = 0;  // 0: silence
    int64_t periodNs = 0;
    std::vector<int64_t> onsetsNs;
};

inline int64_t Ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

using Waiter = ombrix::testsupport::InterruptibleWait;

class BurstCapture : public snd::CaptureStream {
public:
    BurstCapture(snd::Format f, Shared& s) : format_(f), shared_(s), start_(Clock::now()) {}

    size_t read(std::span<int16_t> samples) override {
        const size_t frames = samples.size() / size_t(format_.channels);
        if (!waiter_.WaitUntil(TimeOf(read_ + frames))) return 0;
        int64_t burst, period;
        {
            std::lock_guard lk(shared_.mu);
            burst = shared_.burstStartNs;
            period = shared_.periodNs;
        }
        for (size_t i = 0; i < frames; ++i) {
            double v = 0;
            const int64_t t = Ns(TimeOf(read_ + i));
            if (burst != 0 && period > 0 && t >= burst) {
                const double into = double((t - burst) % period) / 1e9;
                if (into < kBurstSeconds) v = kAmplitude * std::sin(2 * M_PI * kToneHz * into);
            }
            for (int c = 0; c < format_.channels; ++c)
                samples[i * size_t(format_.channels) + size_t(c)] = int16_t(v);
        }
        read_ += frames;
        return frames * size_t(format_.channels);
    }
    void interrupt() override { waiter_.Interrupt(); }
    snd::Format format() const override { return format_; }

private:
    Clock::time_point TimeOf(uint64_t frame) const {
        return start_ + std::chrono::nanoseconds(int64_t(frame) * 1000000000 / format_.sampleRate);
    }

    snd::Format format_;
    Shared& shared_;
    Clock::time_point start_;
    uint64_t read_ = 0;
    Waiter waiter_;
};

class OnsetPlayback : public snd::PlaybackStream {
public:
    OnsetPlayback(snd::Format f, Shared& s) : format_(f), shared_(s) {}

    bool write(std::span<const int16_t> samples) override {
        const size_t frames = samples.size() / size_t(format_.channels);
        // A late write finds the device already past the queued samples: it
        // played silence meanwhile.
        const auto now = Clock::now();
        if (next_ < now) {
            if (next_.time_since_epoch().count() != 0)
                lost_ += uint64_t((now - next_) * format_.sampleRate / std::chrono::seconds(1));
            next_ = now;
        }
        for (size_t i = 0; i < frames; ++i) {
            const int v = samples[i * size_t(format_.channels)];
            if (std::abs(v) < kOnsetLevel) continue;
            const auto at =
                next_ + std::chrono::nanoseconds(int64_t(i) * 1000000000 / format_.sampleRate);
            if (lastOnset_.time_since_epoch().count() != 0 && at - lastOnset_ < kOnsetGap) continue;
            lastOnset_ = at;
            std::lock_guard lk(shared_.mu);
            shared_.onsetsNs.push_back(Ns(at));
        }
        // Like the WAV devices, the device holds one write beside the one playing: a write
        // waits until the one before has started to play.
        const auto before = lastStart_;
        lastStart_ = next_;
        next_ += std::chrono::nanoseconds(int64_t(frames) * 1000000000 / format_.sampleRate);
        return waiter_.WaitUntil(before);
    }
    std::optional<int64_t> queued() const override {
        if (next_.time_since_epoch().count() == 0) return 0;
        return (next_ - Clock::now()) * format_.sampleRate / std::chrono::seconds(1);
    }
    void drain() override { waiter_.WaitUntil(next_); }
    void interrupt() override { waiter_.Interrupt(); }
    snd::Format format() const override { return format_; }
    uint64_t lostFrames() const override { return lost_; }

private:
    snd::Format format_;
    Shared& shared_;
    Clock::time_point next_{};
    Clock::time_point lastStart_{};
    uint64_t lost_ = 0;
    Clock::time_point lastOnset_{};
    Waiter waiter_;
};

class ClockSoundSystem : public snd::SoundSystem {
public:
    explicit ClockSoundSystem(Shared& s) : shared_(s) {}
    std::string backendName() const override { return "clock"; }
    std::vector<snd::DeviceInfo> devices(snd::Direction d) const override {
        return {{0, d == snd::Direction::Capture ? "Burst In" : "Onset Out", 1,
                 uint16_t(d == snd::Direction::Capture ? 101 : 100)}};
    }
    std::unique_ptr<snd::PlaybackStream> openPlayback(int, snd::Format f, std::string*) override {
        return std::make_unique<OnsetPlayback>(f, shared_);
    }
    std::unique_ptr<snd::CaptureStream> openCapture(int, snd::Format f, std::string*) override {
        return std::make_unique<BurstCapture>(f, shared_);
    }

private:
    Shared& shared_;
};

}  // namespace clocksound
