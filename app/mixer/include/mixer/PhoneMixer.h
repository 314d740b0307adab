// Microphone and speaker volumes, in percent, on the mixers of the sound
// devices a call uses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "mixer/AudioMixer.h"

namespace ombrix {

class TPhoneMixer {
public:
    // Takes the mixer; both ids start at its current mixer.
    explicit TPhoneMixer(std::unique_ptr<TAudioMixer> mixer);

    std::function<void(TAudioMixer&, int, int)> OnChange;

    // Wave-in and wave-out device numbers (-1: the default devices).
    void SelectMixers(int waveIn, int waveOut);
    int GetMicVolume();
    int GetSpeakerVolume();
    void SetMicVolume(int percent);
    void SetSpeakerVolume(int percent);
    void SetVolumes(int speakerPercent, int micPercent);

    std::int32_t CaptureMixerId() const { return captureMixerId_; }
    std::int32_t PlaybackMixerId() const { return playbackMixerId_; }
    TAudioMixer& Mixer() { return *mixer_; }

    static int ToPercent(int volume) { return int(std::int64_t(volume) * 100 / 65535); }
    static int ToVolume(int percent) { return int(std::int64_t(percent) * 65535 / 100); }

private:
    struct LineRef {
        int destination = -1;
        int connection = -1;
    };
    int FindMixer(const std::string& name, int current);
    // On the selected mixer: the microphone line, else the recording destination.
    LineRef MicLine(bool* isMicrophone) const;
    LineRef SpeakersLine() const;

    std::unique_ptr<TAudioMixer> mixer_;
    std::int32_t captureMixerId_;
    std::int32_t playbackMixerId_;
};

}  // namespace ombrix
