// The voice codecs the program offers: one row each, in the order the call
// client is told about them and the options dialog lists them.
#pragma once

#include <cstdint>

namespace ombrix {

struct VoiceCodec {
    std::uint32_t bit;   // in the "Selected Voice Codecs" mask
    const char* name;    // shown in the options dialog
    std::uint8_t codec;  // the call client's codec number
    bool tenMsFrames;    // the call client takes its packet time in 10 ms frames, not in ms
};

inline constexpr VoiceCodec kVoiceCodecs[] = {
    {8, "ISAC", 16, true},       {16, "ILBC", 17, true}, {1, "G.711 ALaw", 2, false},
    {2, "G.711 ULaw", 1, false}, {4, "G.729", 3, true},
};

}  // namespace ombrix
