// Whether the machine has any sound device the program could use, so that a
// machine without one is told once in words instead of by silent calls.
#pragma once

namespace platform {
class RegistryStore;
namespace sound {
class SoundSystem;
}
}  // namespace platform

namespace ombrix {

// True when the system lists no playback and no capture device and its
// default playback device does not open either (the microphone is never
// opened for this).
bool NoSoundDeviceWorks(platform::sound::SoundSystem& sound);

// Whether a start's finding (noDevice) is worth saying: it differs from what the
// start before found, which the registry keeps. A machine that never has a sound
// device is told at its first start only. Without a registry a missing device is news.
bool SoundFindingIsNews(platform::RegistryStore* registry, bool noDevice);

}  // namespace ombrix
