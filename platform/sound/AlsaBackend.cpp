// ALSA backend: hardware PCM devices listed by card and device, opened through
// the plug layer so that any rate and channel count is accepted. libasound is
// loaded on first use (AlsaLibrary); without it the system has no devices.
#include <atomic>

#include "AlsaApi.h"
#include "AlsaLibrary.h"
#include "platform/sound/AlsaDevices.h"
#include "platform/sound/Sound.h"

namespace platform::sound {
namespace {

// Walks each card through snd_card_next, opening its control as "hw:N" and asking each PCM device
// for subdevice 0 in the given direction. A card whose control will not open is skipped, and so is
// a device without that direction, such as a playback-only device when listing capture. Each entry
// is named "card name (device name)". The list is empty when the library did not load.
std::vector<AlsaPcmDevice> listPcmDevices(AlsaLibrary& library, Direction direction) {
    std::vector<AlsaPcmDevice> list;
    const AlsaApi* alsa = library.api();
    if (!alsa) return list;
    const snd_pcm_stream_t stream =
        direction == Direction::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    int card = -1;
    // Starting at -1 makes snd_card_next return the first card, and it sets -1 after the last one,
    // which ends the loop.
    while (alsa->snd_card_next(&card) == 0 && card >= 0) {
        snd_ctl_t* ctl = nullptr;
        const std::string ctlName = "hw:" + std::to_string(card);
        if (alsa->snd_ctl_open(&ctl, ctlName.c_str(), 0) < 0) continue;
        snd_ctl_card_info_t* cardInfo = nullptr;
        alsa->snd_ctl_card_info_malloc(&cardInfo);
        snd_pcm_info_t* pcmInfo = nullptr;
        alsa->snd_pcm_info_malloc(&pcmInfo);
        if (alsa->snd_ctl_card_info(ctl, cardInfo) == 0) {
            int dev = -1;
            while (alsa->snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0) {
                alsa->snd_pcm_info_set_device(pcmInfo, unsigned(dev));
                alsa->snd_pcm_info_set_subdevice(pcmInfo, 0);
                alsa->snd_pcm_info_set_stream(pcmInfo, stream);
                // The device has no stream in this direction, so it is left out of the list.
                if (alsa->snd_ctl_pcm_info(ctl, pcmInfo) < 0) continue;
                list.push_back({card, dev,
                                std::string(alsa->snd_ctl_card_info_get_name(cardInfo)) + " (" +
                                    alsa->snd_pcm_info_get_name(pcmInfo) + ")"});
            }
        }
        // These are freed for each card whose control opened, whether or not its card info could
        // be read.
        alsa->snd_pcm_info_free(pcmInfo);
        alsa->snd_ctl_card_info_free(cardInfo);
        alsa->snd_ctl_close(ctl);
    }
    return list;
}

// The latency handed to snd_pcm_set_params, which sizes the device buffer to about 40 ms of sound.
constexpr unsigned kLatencyMicros = 40000;

struct AlsaDevice {
    DeviceInfo info;
    std::string pcmName;
};

// Indexes follow the order of listPcmDevices, so openPcm's index N names the same device only
// while the cards stay as they were between the two listings.
std::vector<AlsaDevice> listDevices(AlsaLibrary& library, Direction direction) {
    std::vector<AlsaDevice> list;
    for (auto& pcm : listPcmDevices(library, direction)) {
        AlsaDevice d;
        d.info.index = int(list.size());
        d.info.name = std::move(pcm.name);
        // The generic driver's ids, as the system reports them for any such device.
        d.info.manufacturerId = 1;
        d.info.productId = direction == Direction::Capture ? 101 : 100;
        // The plug layer converts rate and channels; card 1, device 0 becomes "plughw:1,0".
        d.pcmName = "plughw:" + std::to_string(pcm.card) + "," + std::to_string(pcm.device);
        list.push_back(std::move(d));
    }
    return list;
}

// Device -1 opens "default" without listing; any other index is looked up in a fresh listing. The
// format is always interleaved S16_LE, and the 1 lets ALSA resample. On failure, *error reads
// "name: reason".
snd_pcm_t* openPcm(AlsaLibrary& library, int device, Direction direction, Format format,
                   std::string* error) {
    std::string name = "default";
    if (device != -1) {
        auto list = listDevices(library, direction);
        if (device < 0 || size_t(device) >= list.size()) {
            if (error) *error = "no such device";
            return nullptr;
        }
        name = list[size_t(device)].pcmName;
    }
    const AlsaApi* alsa = library.api();
    if (!alsa) {
        if (error) *error = name + ": " + library.error();
        return nullptr;
    }
    snd_pcm_t* pcm = nullptr;
    int rc = alsa->snd_pcm_open(
        &pcm, name.c_str(),
        direction == Direction::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
    if (rc == 0) {
        rc = alsa->snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                                      unsigned(format.channels), unsigned(format.sampleRate), 1,
                                      kLatencyMicros);
        // Closed here so a handle whose parameters failed is not leaked; the error is reported
        // below.
        if (rc < 0) alsa->snd_pcm_close(pcm);
    }
    if (rc < 0) {
        if (error) *error = name + ": " + alsa->snd_strerror(rc);
        return nullptr;
    }
    return pcm;
}

// The library outlives every stream opened through it: a stream may be closed
// after the sound system that made it is gone.
class AlsaStream {
protected:
    // alsa_ points into the library's table, so api() must be non-null, which openPcm guarantees
    // for any handle it returns. library_ is declared before alsa_, so it is set first.
    AlsaStream(std::shared_ptr<AlsaLibrary> library, snd_pcm_t* pcm, Format format)
        : library_(std::move(library)), alsa_(*library_->api()), pcm_(pcm), format_(format) {}
    // library_ is destroyed only after this body, so snd_pcm_close still has its library.
    ~AlsaStream() { alsa_.snd_pcm_close(pcm_); }
    AlsaStream(const AlsaStream&) = delete;
    AlsaStream& operator=(const AlsaStream&) = delete;

    std::shared_ptr<AlsaLibrary> library_;
    const AlsaApi& alsa_;
    snd_pcm_t* pcm_;
    Format format_;
    // Set by interrupt() from any thread and read on the stream's thread before each blocking
    // call.
    std::atomic<bool> interrupted_{false};
};

class AlsaPlayback : public PlaybackStream, private AlsaStream {
public:
    AlsaPlayback(std::shared_ptr<AlsaLibrary> library, snd_pcm_t* pcm, Format format)
        : AlsaStream(std::move(library), pcm, format) {}

    bool write(std::span<const int16_t> samples) override {
        // A trailing partial frame is dropped: 961 stereo samples give 480 frames.
        snd_pcm_uframes_t left = samples.size() / format_.channels;
        const int16_t* p = samples.data();
        while (left > 0) {
            // A blocked write returns within the device latency, so the flag is seen soon.
            if (interrupted_) return false;
            snd_pcm_sframes_t n = alsa_.snd_pcm_writei(pcm_, p, left);
            if (n < 0) {
                // Recovery, done silently, repairs an underrun or a suspend, and then the same
                // frames are retried. If recovery fails, the write ends with false.
                if (alsa_.snd_pcm_recover(pcm_, int(n), 1) < 0) return false;
                continue;
            }
            left -= snd_pcm_uframes_t(n);
            // The pointer moves in samples: 160 frames of stereo move it 320 samples.
            p += n * format_.channels;
        }
        return true;
    }
    void drain() override {
        // An interrupted stream skips the drain, which would otherwise wait for the buffer to play
        // out.
        if (!interrupted_) alsa_.snd_pcm_drain(pcm_);
    }
    void interrupt() override { interrupted_ = true; }
    Format format() const override { return format_; }
};

class AlsaCapture : public CaptureStream, private AlsaStream {
public:
    AlsaCapture(std::shared_ptr<AlsaLibrary> library, snd_pcm_t* pcm, Format format)
        : AlsaStream(std::move(library), pcm, format) {}

    // Returns samples, always whole frames. The count is short when interrupted or when recovery
    // fails.
    size_t read(std::span<int16_t> samples) override {
        const snd_pcm_uframes_t frames = samples.size() / format_.channels;
        snd_pcm_uframes_t got = 0;
        while (got < frames) {
            if (interrupted_) break;
            snd_pcm_sframes_t n =
                alsa_.snd_pcm_readi(pcm_, samples.data() + got * format_.channels, frames - got);
            if (n < 0) {
                if (alsa_.snd_pcm_recover(pcm_, int(n), 1) < 0) break;
                continue;
            }
            got += snd_pcm_uframes_t(n);
        }
        return got * format_.channels;
    }
    void interrupt() override { interrupted_ = true; }
    Format format() const override { return format_; }
};

class AlsaSoundSystem : public SoundSystem {
public:
    explicit AlsaSoundSystem(std::shared_ptr<AlsaLibrary> library) : library_(std::move(library)) {}

    std::string backendName() const override { return "alsa"; }
    std::vector<DeviceInfo> devices(Direction direction) const override {
        std::vector<DeviceInfo> out;
        // The hardware is listed anew on each call, so the list follows cards as they come and go.
        for (auto& d : listDevices(*library_, direction)) out.push_back(std::move(d.info));
        return out;
    }
    std::unique_ptr<PlaybackStream> openPlayback(int device, Format format,
                                                 std::string* error) override {
        snd_pcm_t* pcm = openPcm(*library_, device, Direction::Playback, format, error);
        // The stream keeps its own share of library_, so it can outlive this sound system.
        return pcm ? std::make_unique<AlsaPlayback>(library_, pcm, format) : nullptr;
    }
    std::unique_ptr<CaptureStream> openCapture(int device, Format format,
                                               std::string* error) override {
        snd_pcm_t* pcm = openPcm(*library_, device, Direction::Capture, format, error);
        return pcm ? std::make_unique<AlsaCapture>(library_, pcm, format) : nullptr;
    }

private:
    std::shared_ptr<AlsaLibrary> library_;
};

}  // namespace

std::vector<AlsaPcmDevice> listAlsaPcmDevices(Direction direction) {
    return listPcmDevices(*alsaLibrary(), direction);
}

std::unique_ptr<SoundSystem> makeAlsaSoundSystem(std::shared_ptr<AlsaLibrary> library) {
    return std::make_unique<AlsaSoundSystem>(std::move(library));
}

// Uses the process-wide library, "libasound.so.2", loaded once and shared with listAlsaPcmDevices.
std::unique_ptr<SoundSystem> makeAlsaSoundSystem() {
    return makeAlsaSoundSystem(alsaLibrary());
}

}  // namespace platform::sound
