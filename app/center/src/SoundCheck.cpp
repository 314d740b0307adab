#include "center/SoundCheck.h"

#include "platform/sound/Sound.h"

namespace ombrix {

bool NoSoundDeviceWorks(platform::sound::SoundSystem& sound) {
    namespace snd = platform::sound;
    if (!sound.devices(snd::Direction::Playback).empty() ||
        !sound.devices(snd::Direction::Capture).empty()) {
        return false;
    }
    // A sound server without a card of its own still plays through the default.
    return sound.openPlayback(-1, snd::Format{}) == nullptr;
}

}  // namespace ombrix
