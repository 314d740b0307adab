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

// Whether the user still has to be told that no sound device works: true
// when this start found none (noDevice) and the user has not yet seen it said
// after a login. The registry keeps that telling; a start that finds a device
// forgets it, so the next finding of none is told again. Without a registry a
// missing device is always due.
bool SoundNoticeDue(platform::RegistryStore* registry, bool noDevice);
// The notice was shown after a login.
void SoundNoticeTold(platform::RegistryStore* registry);

}  // namespace ombrix
