/*
 * Picks one mixer for capture and one for playback by matching device names, then reads and sets
 * microphone and speaker volumes as percentages on the wrapped TAudioMixer. The wrapped mixer has
 * a single selected id, so every getter and setter first switches it to the capture or playback id
 * it needs, and calls may come in any order. Change events from the wrapped mixer are forwarded
 * through this object's own OnChange.
 */
#include "mixer/PhoneMixer.h"

#include "tones/WaveUtils.h"

namespace ombrix {

// Both ids start as the wrapped mixer's current one, so without SelectMixers both directions use
// it.
TPhoneMixer::TPhoneMixer(std::unique_ptr<TAudioMixer> mixer)
    : mixer_(std::move(mixer)),
      captureMixerId_(mixer_->MixerId()),
      playbackMixerId_(mixer_->MixerId()) {
    mixer_->OnChange = [this](TAudioMixer& m, int a, int b) {
        if (OnChange) OnChange(m, a, b);
    };
}

// Switches the wrapped mixer through each id in turn and returns the first whose product name
// matches, or current if none does. The wrapped mixer is left on the last id tried; the volume
// methods reselect before use.
int TPhoneMixer::FindMixer(const std::string& name, int current) {
    for (int i = 0; i < mixer_->MixerCount(); ++i) {
        mixer_->SetMixerId(i);
        if (mixer_->ProductName() == name) return i;
    }
    return current;
}

void TPhoneMixer::SelectMixers(int waveIn, int waveOut) {
    playbackMixerId_ = FindMixer(WaveOutDeviceName(waveOut), playbackMixerId_);
    captureMixerId_ = FindMixer(WaveInDeviceName(waveIn), captureMixerId_);
}

// The first microphone connection of a wave-in destination is taken, but a later wave-in
// destination with one overrides it. Without any, the last wave-in destination itself is returned
// and *isMicrophone is false.
TPhoneMixer::LineRef TPhoneMixer::MicLine(bool* isMicrophone) const {
    LineRef mic, recording;
    for (int d = 0; d < mixer_->DestinationCount(); ++d) {
        if (mixer_->DestinationKind(d) != kMixerDstWaveIn) continue;
        recording = {d, -1};
        for (int c = 0; c < mixer_->ConnectionCount(d); ++c) {
            if (mixer_->ConnectionKind(d, c) == kMixerSrcMicrophone) {
                mic = {d, c};
                break;
            }
        }
    }
    *isMicrophone = mic.destination >= 0;
    return *isMicrophone ? mic : recording;
}

TPhoneMixer::LineRef TPhoneMixer::SpeakersLine() const {
    for (int d = 0; d < mixer_->DestinationCount(); ++d) {
        if (mixer_->DestinationKind(d) == kMixerDstSpeakers) return {d, -1};
    }
    return {};
}

int TPhoneMixer::GetMicVolume() {
    mixer_->SetMixerId(captureMixerId_);
    bool isMic = false;
    const LineRef line = MicLine(&isMic);
    if (line.destination < 0) return 0;
    int volume = mixer_->GetVolume(line.destination, line.connection);
    // A microphone connection without its own volume falls back to the volume of its wave-in
    // destination.
    if (volume == -1 && isMic) volume = mixer_->GetVolume(line.destination, -1);
    return volume < 0 ? 0 : ToPercent(volume);
}

int TPhoneMixer::GetSpeakerVolume() {
    mixer_->SetMixerId(playbackMixerId_);
    const LineRef line = SpeakersLine();
    if (line.destination < 0) return 0;
    const int volume = mixer_->GetVolume(line.destination, line.connection);
    return volume < 0 ? 0 : ToPercent(volume);
}

void TPhoneMixer::SetMicVolume(int percent) {
    mixer_->SetMixerId(captureMixerId_);
    bool isMic = false;
    const LineRef line = MicLine(&isMic);
    if (line.destination < 0) return;
    const int v = ToVolume(percent);
    // With TAlsaMixer, flag 1 also turns the capture switch on.
    mixer_->SetVolume(line.destination, line.connection, v, v, 1);
}

void TPhoneMixer::SetSpeakerVolume(int percent) {
    mixer_->SetMixerId(playbackMixerId_);
    const LineRef line = SpeakersLine();
    if (line.destination < 0) return;
    const int v = ToVolume(percent);
    // With TAlsaMixer, flag 0 also turns the playback switch on.
    mixer_->SetVolume(line.destination, line.connection, v, v, 0);
}

void TPhoneMixer::SetVolumes(int speakerPercent, int micPercent) {
    SetSpeakerVolume(speakerPercent);
    SetMicVolume(micPercent);
}

}  // namespace ombrix
