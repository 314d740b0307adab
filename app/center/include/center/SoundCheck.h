// Whether the machine has any sound device the program could use, so that a
// machine without one is told once in words instead of by silent calls.
#pragma once

namespace platform::sound {
class SoundSystem;
}

namespace ombrix {

// True when the system lists no playback and no capture device and its
// default playback device does not open either (the microphone is never
// opened for this).
bool NoSoundDeviceWorks(platform::sound::SoundSystem& sound);

}  // namespace ombrix
