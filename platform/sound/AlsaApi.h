// The libasound functions the ALSA backend calls, as a table filled by dlsym.
// Each entry takes its type from the ALSA header, so a call through the table
// is checked against the real signature, and a name that the header only
// defines as a macro or inline helper does not compile.
#pragma once

#include <alsa/asoundlib.h>

// clang-format off
#define OMBRIX_ALSA_FUNCTIONS(X) \
    X(snd_card_next) \
    X(snd_ctl_open) \
    X(snd_ctl_close) \
    X(snd_ctl_card_info) \
    X(snd_ctl_card_info_malloc) \
    X(snd_ctl_card_info_free) \
    X(snd_ctl_card_info_get_name) \
    X(snd_ctl_pcm_next_device) \
    X(snd_ctl_pcm_info) \
    X(snd_pcm_info_malloc) \
    X(snd_pcm_info_free) \
    X(snd_pcm_info_set_device) \
    X(snd_pcm_info_set_subdevice) \
    X(snd_pcm_info_set_stream) \
    X(snd_pcm_info_get_name) \
    X(snd_pcm_open) \
    X(snd_pcm_close) \
    X(snd_pcm_set_params) \
    X(snd_pcm_writei) \
    X(snd_pcm_readi) \
    X(snd_pcm_recover) \
    X(snd_pcm_drain) \
    X(snd_strerror) \
    X(snd_lib_error_set_handler)
// clang-format on

namespace platform::sound {

struct AlsaApi {
#define OMBRIX_ALSA_ENTRY(name) decltype(&::name) name = nullptr;
    OMBRIX_ALSA_FUNCTIONS(OMBRIX_ALSA_ENTRY)
#undef OMBRIX_ALSA_ENTRY
};

}  // namespace platform::sound
