// Settings and accounts of the local service, read from a small INI-like file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace localservice {

using Key16 = std::array<std::uint8_t, 16>;

struct Account {
    std::int32_t number = 0;
    std::string alias;       // UTF-8 as written in the file
    std::u16string alias16;  // what travels in the registration packets
    Key16 key{};             // MD5 of the password, as the client derives it
    std::string displayName;
    std::vector<std::string> boundNumbers;
    std::int32_t accountValue = 0;
    std::optional<std::pair<std::int32_t, std::int32_t>> voicemail;  // new, old
    // Numbers of other accounts in the file this one is friends with (both ways).
    std::vector<std::int32_t> friends;
    int line = 0;  // where the account starts in the file
};

// One entry of the server list handed out by the locator.
struct RouteEntry {
    enum class Kind { Signalling, Relay, Tunnel, Proxy };
    Kind kind = Kind::Signalling;
    std::string host;  // dotted IPv4
    std::uint16_t port = 0;
    std::uint16_t secondPort = 0;  // relay only
    std::string user;              // relay only
    std::string password;          // relay only, never logged
};

// A relay route: both of its ports are the relay server's one port.
inline RouteEntry RelayRoute(std::string host, std::uint16_t port, std::string user,
                             std::string password) {
    RouteEntry e;
    e.kind = RouteEntry::Kind::Relay;
    e.host = std::move(host);
    e.port = e.secondPort = port;
    e.user = std::move(user);
    e.password = std::move(password);
    return e;
}

// The relay server the executable starts when the file has a [relay] section.
struct RelaySettings {
    std::uint16_t port = 18478;
    std::string user;
    std::string password;  // never logged
};

struct ServiceConfig {
    std::string address = "127.0.0.1";
    std::uint16_t locatorPort = 18080;
    std::uint16_t signallingPort = 18100;
    // Address the locator names for our own signalling server; empty: the bound address
    // (127.0.0.1 when bound to every address).
    std::string advertise;
    bool listOwnServer = true;
    std::vector<RouteEntry> routes;  // listed after our own server, in file order
    Key16 voicemailKey{};            // the voicemail packets are signed with this key
    // Dialled numbers that start with it carry the voicemail password after it.
    std::string voicemailAccess = "1511000";
    // A link that sends nothing for this long is closed: a live client sends a
    // keep-alive after every silent period (30 s), so its friends learn of a
    // crashed program within about two periods.
    std::chrono::milliseconds keepAliveTimeout = std::chrono::seconds(70);
    std::uint16_t dataServerPort = 18107;
    std::optional<RelaySettings> relay;
    std::vector<Account> accounts;
    // A folder whose files the locator serves as the service's web pages (empty: none).
    std::string webRoot;

    const Account* FindByNumber(std::int32_t number) const;
    const Account* FindByAlias(std::u16string_view alias) const;
};

struct ConfigError {
    int line = 0;  // 0: not tied to a line
    std::string reason;
    std::string Text() const;
};

struct ConfigResult {
    std::optional<ServiceConfig> config;
    std::optional<ConfigError> error;
};

ConfigResult ParseConfig(std::string_view text);
ConfigResult LoadConfigFile(const std::string& path);

Key16 PasswordKey(std::string_view password);

// UTF-8 to UTF-16; nullopt when the text is not valid UTF-8.
std::optional<std::u16string> Utf8To16(std::string_view text);
std::string Utf16To8(std::u16string_view text);

}  // namespace localservice
