#include "AlsaLibrary.h"

#include <dlfcn.h>

#include "AlsaApi.h"

// libasound prints its diagnostics to the terminal by default (dozens of lines
// on a machine without a sound card); failures reach callers as error codes.
extern "C" {
static void OmbrixQuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}
}

namespace platform::sound {

AlsaLibrary::AlsaLibrary(std::string soname) : soname_(std::move(soname)) {}

// The handle is never closed: libasound keeps process-wide state (its parsed
// configuration) that does not survive being unloaded and reloaded.
AlsaLibrary::~AlsaLibrary() = default;

const AlsaApi* AlsaLibrary::api() {
    std::call_once(once_, [this] { load(); });
    return api_.get();
}

std::string AlsaLibrary::error() {
    api();
    return error_;
}

void AlsaLibrary::load() {
    void* handle = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        error_ = "ALSA library not available: " + std::string(why ? why : soname_);
        return;
    }
    auto api = std::make_unique<AlsaApi>();
    std::string missing;
#define OMBRIX_ALSA_RESOLVE(name)                                            \
    api->name = reinterpret_cast<decltype(api->name)>(dlsym(handle, #name)); \
    if (!api->name) missing += (missing.empty() ? "" : ", ") + std::string(#name);
    OMBRIX_ALSA_FUNCTIONS(OMBRIX_ALSA_RESOLVE)
#undef OMBRIX_ALSA_RESOLVE
    if (!missing.empty()) {
        error_ = "ALSA library not available: " + soname_ + " lacks " + missing;
        dlclose(handle);  // nothing of it was used
        return;
    }
    api->snd_lib_error_set_handler(&OmbrixQuietAlsaErrors);
    api_ = std::move(api);
}

std::shared_ptr<AlsaLibrary> alsaLibrary() {
    static const auto library = std::make_shared<AlsaLibrary>("libasound.so.2");
    return library;
}

}  // namespace platform::sound
