#include "center/SoundCheck.h"

#include "options/AppOptions.h"
#include "platform/registry.h"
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

bool SoundFindingIsNews(platform::RegistryStore* registry, bool noDevice) {
    if (!registry) return noDevice;
    constexpr const char* kName = "NoSoundDevice";
    const bool before =
        registry->ReadDword(platform::RegRoot::CurrentUser, kOptionsKey, kName).value_or(0) != 0;
    if (before == noDevice) return false;
    registry->WriteDword(platform::RegRoot::CurrentUser, kOptionsKey, kName, noDevice ? 1 : 0);
    return noDevice;
}

}  // namespace ombrix
