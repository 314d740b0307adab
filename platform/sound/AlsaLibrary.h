// libasound, loaded on first use: a process that never touches an ALSA device
// never maps it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/sound/Export.h"
#include "platform/sound/Sound.h"

namespace platform::sound {

struct AlsaApi;

class OMBRIX_SOUND_API AlsaLibrary {
public:
    // soname is what dlopen searches for ("libasound.so.2" in the product).
    explicit AlsaLibrary(std::string soname);
    ~AlsaLibrary();
    AlsaLibrary(const AlsaLibrary&) = delete;
    AlsaLibrary& operator=(const AlsaLibrary&) = delete;

    // Loads the library and its functions on the first call, once, from any
    // thread. Null when the library or one of the functions is missing.
    const AlsaApi* api();
    // Why api() is null (loading first, like api()); empty when it is not.
    std::string error();

private:
    void load();

    std::string soname_;
    std::once_flag once_;
    std::unique_ptr<AlsaApi> api_;
    std::string error_;
};

// The process's libasound. Once loaded it stays loaded.
OMBRIX_SOUND_API std::shared_ptr<AlsaLibrary> alsaLibrary();

// The ALSA backend on a given library (tests load one that does not exist).
OMBRIX_SOUND_API std::unique_ptr<SoundSystem> makeAlsaSoundSystem(
    std::shared_ptr<AlsaLibrary> library);

}  // namespace platform::sound
