/*
 * Plays a WAV file on a sound output. Play reads the whole file, checks it with ParseWavImage,
 * opens a playback stream and hands the samples to a writer thread, which runs onDone only if the
 * play was not stopped. Play begins with Stop, so at most one sound plays per player. Stop
 * cancels, interrupts the stream, joins the writer and then releases the stream.
 */
#include "wav_player.h"

#include <fstream>
#include <iterator>

#include "platform/sound/Sound.h"
#include "platform/sound/WavFile.h"

namespace pelkomora {

// Fails with an error message unless the data is PCM with at most 2 channels, at most 192000 Hz
// and at least one sample. On failure, out is left untouched.
bool ParseWavImage(std::span<const uint8_t> b, WavSound& out, std::string& error) {
    // A ring file cut short rings what it has.
    platform::sound::WavResult r = platform::sound::parseWav(b);
    if (!r.ok) {
        error = r.error;
        return false;
    }
    if (r.formatTag != 1) {
        error = "not PCM";
        return false;
    }
    if (r.wav.channels > 2 || r.wav.sampleRate > 192000) {
        error = "format the device cannot play";
        return false;
    }
    if (r.wav.samples.empty()) {
        error = "no \"data\" chunk or an empty one";
        return false;
    }
    out.formatTag = r.formatTag;
    out.channels = static_cast<uint16_t>(r.wav.channels);
    out.sampleRate = static_cast<uint32_t>(r.wav.sampleRate);
    out.bitsPerSample = r.bitsPerSample;
    out.samples = std::move(r.wav.samples);
    return true;
}

WavPlayer::~WavPlayer() {
    Stop();
}

WavPlayer& WavPlayer::Instance() {
    static WavPlayer player;
    return player;
}

bool WavPlayer::Play(const std::string& path, int device, std::function<void()> onDone) {
    Stop();
    if (device < 0) return false;  // no sound output of the phone
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    auto sound = std::make_shared<WavSound>();
    std::string error;
    if (!ParseWavImage(bytes, *sound, error)) return false;

    platform::sound::Format format{static_cast<int>(sound->sampleRate), sound->channels};
    std::unique_ptr<platform::sound::PlaybackStream> stream =
        platform::sound::soundSystem()->openPlayback(device, format, &error);
    if (!stream) return false;

    std::lock_guard lock(mutex_);
    stream_ = std::move(stream);
    // Each play gets its own cancel flag, which the writer captures by shared pointer.
    cancelled_ = std::make_shared<std::atomic<bool>>(false);
    platform::sound::PlaybackStream* s = stream_.get();
    // The thread keeps a raw stream pointer. This is only valid because Stop joins the thread
    // before it destroys the stream.
    writer_ = std::thread([s, sound, cancelled = cancelled_, done = std::move(onDone)] {
        // A failed write ends the thread without calling done.
        if (!s->write(sound->samples)) return;
        s->drain();
        // Only a play that was not stopped counts as done.
        if (*cancelled) return;
        if (done) done();
    });
    return true;
}

void WavPlayer::Stop() {
    std::unique_ptr<platform::sound::PlaybackStream> stream;
    std::thread writer;
    {
        std::lock_guard lock(mutex_);
        // The flag is set before the interrupt, so a writer whose write or drain returns because
        // of it sees the cancel and skips done. The join happens after the lock is released.
        if (cancelled_) *cancelled_ = true;
        if (stream_) stream_->interrupt();
        writer = std::move(writer_);
        stream = std::move(stream_);
    }
    if (writer.joinable()) writer.join();
    stream.reset();
}

}  // namespace pelkomora
