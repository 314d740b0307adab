#include "SoundCheck.h"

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

namespace {
constexpr const char* kToldName = "NoSoundDevice";
}

bool SoundNoticeDue(platform::RegistryStore* registry, bool noDevice) {
    if (!registry) return noDevice;
    const bool told =
        registry->ReadDword(platform::RegRoot::CurrentUser, kOptionsKey, kToldName).value_or(0) !=
        0;
    // A device found forgets the telling: the next finding of none is told again.
    if (!noDevice && told)
        registry->WriteDword(platform::RegRoot::CurrentUser, kOptionsKey, kToldName, 0);
    return noDevice && !told;
}

void SoundNoticeTold(platform::RegistryStore* registry) {
    if (registry) registry->WriteDword(platform::RegRoot::CurrentUser, kOptionsKey, kToldName, 1);
}

}  // namespace ombrix
