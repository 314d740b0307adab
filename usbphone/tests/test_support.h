#pragma once
// Shared helpers of the phone library's tests: a recording host window, a
// main-loop pump with a fake clock, and WAV sound devices that count plays.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/messages.h"
#include "platform/process.h"
#include "platform/sound/Sound.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

namespace pelkomora::testing {

// A host window that keeps every message it gets.
class RecordingHost {
public:
    RecordingHost() {
        handle_ = platform::CreateMessageTarget([this](const platform::Message& m) {
            std::lock_guard lock(mutex_);
            messages_.push_back(m);
            return platform::LResult{0};
        });
    }
    ~RecordingHost() { platform::DestroyMessageTarget(handle_); }
    platform::Handle handle() const { return handle_; }

    std::vector<platform::Message> Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(messages_, {});
    }
    // Keys (0x931) received, in order, as a string.
    std::string Keys() {
        std::lock_guard lock(mutex_);
        std::string keys;
        for (auto& m : messages_) {
            if (m.id == 0x931) keys += static_cast<char>(m.wParam);
        }
        return keys;
    }
    // Arrival messages (0x932) as (wParam, lParam) pairs.
    std::vector<std::pair<platform::WParam, platform::LParam>> Arrivals() {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<platform::WParam, platform::LParam>> out;
        for (auto& m : messages_) {
            if (m.id == 0x932) out.emplace_back(m.wParam, m.lParam);
        }
        return out;
    }
    void Clear() { Take(); }

private:
    platform::Handle handle_;
    std::mutex mutex_;
    std::vector<platform::Message> messages_;
};

// Runs the main loop until pred holds (or a generous time passed).
template <typename Pred>
bool PumpUntil(Pred pred, std::chrono::milliseconds timeout = ombrix::testsupport::kWaitLimit) {
    return ombrix::testsupport::WaitPumping([] { platform::MainLoop().ProcessPending(); }, pred,
                                            timeout);
}

// Lets whatever is under way settle: pumps for a short real time, and at least
// once, so that what was posted before is handled even when this thread was
// held up past the end.
inline void PumpFor(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    do {
        platform::MainLoop().ProcessPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < end);
    platform::MainLoop().ProcessPending();
}

// The main loop's timers run on this clock.
inline platform::FakeClock& TestClock() {
    static const std::shared_ptr<platform::FakeClock> clock = [] {
        auto c = std::make_shared<platform::FakeClock>();
        platform::MainLoop().SetClock(c);
        return c;
    }();
    return *clock;
}

// Moves the fake clock in steps, delivering the timers due at each.
inline void Advance(std::chrono::milliseconds total,
                    std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    for (auto done = std::chrono::milliseconds(0); done < total; done += step) {
        TestClock().Advance(step);
        platform::MainLoop().ProcessPending();
    }
    platform::MainLoop().ProcessPending();
}

// Passes everything to a sound system and counts the playbacks opened and
// the frames written to them.
class CountingSound : public platform::sound::SoundSystem {
public:
    explicit CountingSound(std::shared_ptr<platform::sound::SoundSystem> inner)
        : inner_(std::move(inner)) {}

    std::string backendName() const override { return inner_->backendName(); }
    std::vector<platform::sound::DeviceInfo> devices(platform::sound::Direction d) const override {
        return inner_->devices(d);
    }
    std::unique_ptr<platform::sound::PlaybackStream> openPlayback(int device,
                                                                  platform::sound::Format format,
                                                                  std::string* error) override {
        auto stream = inner_->openPlayback(device, format, error);
        if (!stream) return nullptr;
        ++opens;
        lastDevice = device;
        return std::make_unique<Counted>(std::move(stream), *this);
    }
    std::unique_ptr<platform::sound::CaptureStream> openCapture(int device,
                                                                platform::sound::Format format,
                                                                std::string* error) override {
        return inner_->openCapture(device, format, error);
    }

    std::atomic<int> opens{0};
    std::atomic<int> open{0};  // playbacks open now
    std::atomic<int> lastDevice{-2};
    std::atomic<size_t> frames{0};

private:
    class Counted : public platform::sound::PlaybackStream {
    public:
        Counted(std::unique_ptr<platform::sound::PlaybackStream> s, CountingSound& owner)
            : s_(std::move(s)), owner_(owner) {
            ++owner_.open;
        }
        ~Counted() override { --owner_.open; }
        bool write(std::span<const int16_t> samples) override {
            const bool ok = s_->write(samples);
            if (ok) owner_.frames += samples.size() / s_->format().channels;
            return ok;
        }
        void drain() override { s_->drain(); }
        void interrupt() override { s_->interrupt(); }
        platform::sound::Format format() const override { return s_->format(); }

    private:
        std::unique_ptr<platform::sound::PlaybackStream> s_;
        CountingSound& owner_;
    };

    std::shared_ptr<platform::sound::SoundSystem> inner_;
};

using TempDir = ombrix::testsupport::TempDir;

// Makes an 8 kHz mono WAV file with sox: `sox -n -r 8000 <format> -c 1 <path> <effects>`,
// started without a shell; format and effects are split at spaces.
inline bool Sox(const std::filesystem::path& path, const std::string& effects,
                const std::string& format = "-b 16") {
    std::vector<std::string> argv{"sox", "-n", "-r", "8000"};
    auto words = [&argv](const std::string& text) {
        std::istringstream in(text);
        for (std::string w; in >> w;) argv.push_back(w);
    };
    words(format);
    argv.insert(argv.end(), {"-c", "1", path.string()});
    words(effects);
    auto child = platform::Spawn(argv);
    if (!child) return false;
    const int status = child->Wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace pelkomora::testing
