// The hardware PCM devices of the ALSA cards, as the ALSA backend lists them.
// Anything that names sound devices (the mixer too) takes its names from here,
// so that the same device has the same name everywhere.
#pragma once

#include <string>
#include <vector>

#include "platform/sound/Export.h"
#include "platform/sound/Sound.h"

namespace platform::sound {

struct AlsaPcmDevice {
    int card = 0;
    int device = 0;
    std::string name;  // "card name (PCM name)"
};

// One direction's devices in card, then device order.
OMBRIX_SOUND_API std::vector<AlsaPcmDevice> listAlsaPcmDevices(Direction direction);

}  // namespace platform::sound
