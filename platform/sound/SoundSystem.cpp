/*
 * Chooses and holds the process's sound backend. makeSoundSystemFromEnvironment reads
 * OMBRIX_SOUND: "null" gives a null system, "wav" builds a WAV file system from the device lists,
 * speed and loop flag in further variables, and any other value, unset included, gives ALSA.
 * soundSystem creates that system on first use under a mutex and hands out shared ownership.
 * setSoundSystem replaces it, and passing null makes the next soundSystem call read the
 * environment again.
 */
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "platform/sound/Sound.h"

namespace platform::sound {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Returns 1.0 when the variable is unset, has trailing text ("2x") or lies outside [0, 1000). So
// "0.5" yields 0.5 and "-1" yields 1.0.
double envSpeed() {
    std::string s = env("OMBRIX_SOUND_SPEED");
    if (s.empty()) return 1.0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    return (end && *end == '\0' && v >= 0.0 && v < 1000.0) ? v : 1.0;
}

// Base 0 accepts decimal, 0x hex and leading-0 octal, so "0xFFFF" and "65535" both give 65535.
// Empty text, trailing text or a value above 16 bits gives the fallback.
uint16_t parseId(const std::string& s, uint16_t fallback) {
    if (s.empty()) return fallback;
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 0);
    return (end && *end == '\0' && v <= 0xFFFF) ? uint16_t(v) : fallback;
}

// path[|name[|manufacturer[|product]]] entries separated by ';'
std::vector<WavDeviceSpec> parseWavDevices(const std::string& text) {
    std::vector<WavDeviceSpec> list;
    std::stringstream entries(text);
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        if (entry.empty()) continue;
        std::vector<std::string> fields;
        std::stringstream parts(entry);
        std::string field;
        while (std::getline(parts, field, '|')) fields.push_back(field);
        WavDeviceSpec spec;
        // getline yields at least one field for a non-empty entry, so fields[0] exists. Absent
        // trailing fields keep the struct's defaults, while present but unparsable ids fall back
        // to manufacturer 1 and product 0.
        spec.path = fields[0];
        if (fields.size() > 1) spec.name = fields[1];
        if (fields.size() > 2) spec.manufacturerId = parseId(fields[2], 1);
        if (fields.size() > 3) spec.productId = parseId(fields[3], 0);
        list.push_back(std::move(spec));
    }
    return list;
}

std::mutex globalMutex;
std::shared_ptr<SoundSystem> globalSystem;

}  // namespace

std::unique_ptr<SoundSystem> makeSoundSystemFromEnvironment() {
    const std::string kind = env("OMBRIX_SOUND");
    if (kind == "null") return makeNullSoundSystem({envSpeed()});
    if (kind == "wav") {
        WavSoundConfig config;
        config.inputs = parseWavDevices(env("OMBRIX_SOUND_WAV_IN"));
        config.outputs = parseWavDevices(env("OMBRIX_SOUND_WAV_OUT"));
        config.speed = envSpeed();
        config.loopInputs = env("OMBRIX_SOUND_LOOP") == "1";
        return makeWavSoundSystem(std::move(config));
    }
    return makeAlsaSoundSystem();
}

std::shared_ptr<SoundSystem> soundSystem() {
    std::lock_guard lock(globalMutex);
    if (!globalSystem) globalSystem = makeSoundSystemFromEnvironment();
    return globalSystem;
}

void setSoundSystem(std::shared_ptr<SoundSystem> system) {
    std::lock_guard lock(globalMutex);
    globalSystem = std::move(system);
}

}  // namespace platform::sound
