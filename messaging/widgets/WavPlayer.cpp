/*
 * Plays WAV bytes on a worker thread that sleeps on the condition variable until Play leaves
 * samples pending or the destructor sets stop. Only the newest sound counts: Play replaces samples
 * not yet taken and interrupts the stream in progress.
 */
#include "WavPlayer.h"

#include "platform/sound/Sound.h"
#include "platform/sound/WavFile.h"

namespace parlovine {

TWavPlayer::TWavPlayer() : thread_([this] { Run(); }) {}

TWavPlayer::~TWavPlayer() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        if (playing_) playing_->interrupt();
    }
    cv_.notify_all();
    thread_.join();
}

bool TWavPlayer::Play(const std::vector<uint8_t>& wav) {
    auto parsed = platform::sound::parseWav(wav);
    if (!parsed.ok) return false;
    {
        std::lock_guard lock(mutex_);
        samples_ = std::move(parsed.wav.samples);
        rate_ = parsed.wav.sampleRate;
        channels_ = parsed.wav.channels;
        pending_ = true;
        if (playing_) playing_->interrupt();
    }
    cv_.notify_all();
    return true;
}

void TWavPlayer::WaitIdle() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return stop_ || (!pending_ && !busy_); });
}

void TWavPlayer::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || pending_; });
        if (stop_) return;
        // The samples move out under the lock, so a later Play can refill samples_ while this
        // sound plays.
        std::vector<int16_t> samples = std::move(samples_);
        const platform::sound::Format format{rate_, channels_};
        pending_ = false;
        busy_ = true;
        lock.unlock();
        // A missing or busy device just means no sound.
        auto stream = platform::sound::soundSystem()->openPlayback(-1, format);
        if (stream) {
            lock.lock();
            playing_ = stream.get();
            // A Play or stop that came while playing_ was still null could not interrupt this
            // stream. It is checked here, and the sound is skipped.
            const bool cut = stop_ || pending_;
            lock.unlock();
            if (!cut && stream->write(samples)) stream->drain();
            lock.lock();
            playing_ = nullptr;
            lock.unlock();
        }
        lock.lock();
        busy_ = false;
        cv_.notify_all();
    }
}

}  // namespace parlovine
