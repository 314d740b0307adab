/*
 * Builds the program's settings from environment variables over built-in defaults and keeps one
 * process-wide copy. That copy is loaded on first read unless SetSettings stored one first, and
 * both paths end appDir with a slash.
 */
#include "Settings.h"

#include <cstdlib>

#include "platform/paths.h"

namespace morvandel {

namespace {
std::mutex g_mu;
bool g_set = false;
Settings g_settings;

const char* Env(const char* name) {
    const char* v = std::getenv(name);
    // Unset and empty variables both count as absent.
    return v && *v ? v : nullptr;
}
}  // namespace

bool ParseHostPort(const std::string& text, HostPort& out) {
    // The last colon splits, so "host:5060" gives host "host" and port 5060; a leading colon, a
    // missing or non-numeric port, or a port outside 1-65535 fails and leaves out unchanged.
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    char* end = nullptr;
    long port = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (!end || *end || port <= 0 || port > 65535) return false;
    out.host = text.substr(0, colon);
    out.port = uint16_t(port);
    return true;
}

Settings Settings::FromEnvironment() {
    Settings s;
    s.appDir = platform::ProgramFolder();
    // A malformed value leaves the field at its default.
    if (auto v = Env("MORVANDEL_LOCATOR1")) ParseHostPort(v, s.locator1);
    if (auto v = Env("MORVANDEL_LOCATOR2")) ParseHostPort(v, s.locator2);
    if (auto v = Env("MORVANDEL_FALLBACK")) ParseHostPort(v, s.fallback);
    if (auto v = Env("MORVANDEL_APPDIR")) s.appDir = v;
    if (auto v = Env("MORVANDEL_STUNNEL")) s.stunnelProgram = v;
    if (auto v = Env("MORVANDEL_STUNNEL_CAFILE")) s.stunnelCaFile = v;
    if (auto v = Env("MORVANDEL_STUNNEL_CHECKHOST")) s.stunnelCheckHost = v;
    if (auto v = Env("MORVANDEL_TUNNEL_PORT")) {
        // Trailing text after the digits is ignored; an out-of-range port keeps the default.
        long p = std::strtol(v, nullptr, 10);
        if (p > 0 && p < 65536) s.tunnelAcceptPort = uint16_t(p);
    }
    if (auto v = Env("MORVANDEL_TICK_MS")) {
        long ms = std::strtol(v, nullptr, 10);
        if (ms >= 10 && ms <= 1000) s.tickMs = int(ms);
    }
    if (!s.appDir.empty() && s.appDir.back() != '/') s.appDir += '/';
    return s;
}

Settings CurrentSettings() {
    std::lock_guard lk(g_mu);
    if (!g_set) {
        g_settings = Settings::FromEnvironment();
        g_set = true;
    }
    // Returns a copy, so later SetSettings calls do not change what a caller already holds.
    return g_settings;
}

void SetSettings(const Settings& s) {
    std::lock_guard lk(g_mu);
    g_settings = s;
    if (!g_settings.appDir.empty() && g_settings.appDir.back() != '/') g_settings.appDir += '/';
    g_set = true;
}

}  // namespace morvandel
