// Where Morvandel finds the service and its helpers. Defaults can be changed
// through the environment; tests set them directly.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace morvandel {

struct HostPort {
    std::string host;
    uint16_t port = 0;
};

struct Settings {
    HostPort locator1{"127.0.0.1", 80};                // MORVANDEL_LOCATOR1=host:port
    HostPort locator2{"127.0.0.2", 80};                // MORVANDEL_LOCATOR2
    HostPort fallback;                                 // MORVANDEL_FALLBACK (empty: none)
    std::string appDir;                                // MORVANDEL_APPDIR: folder of "Proxy.dat"
    std::string stunnelProgram = "/usr/bin/stunnel4";  // MORVANDEL_STUNNEL
    std::string stunnelCaFile = "/etc/ssl/certs/ca-certificates.crt";  // MORVANDEL_STUNNEL_CAFILE
    std::string stunnelCheckHost;       // MORVANDEL_STUNNEL_CHECKHOST (empty: chain only)
    uint16_t tunnelAcceptPort = 18150;  // MORVANDEL_TUNNEL_PORT
    int tunnelStartTimeoutMs = 10000;
    // Length of one tick of the tick service, which counts every time-out
    // (keep-alive periods are in ticks, the others are rounded up to ticks).
    int tickMs = 1000;  // MORVANDEL_TICK_MS (10 to 1000): tests run long periods quickly
    // A locator request or a connection attempt that has not finished after
    // this long moves on to the next candidate.
    int connectTimeoutMs = 15000;
    // A relay attempt whose channel never opens moves on after this long.
    int relayOpenTimeoutMs = 10000;

    static Settings FromEnvironment();
};

// Parses "host:port"; false when malformed.
bool ParseHostPort(const std::string& text, HostPort& out);

// The settings the next JX_ClientCallInit uses.
Settings CurrentSettings();
void SetSettings(const Settings& s);

}  // namespace morvandel
