/*
 * Turns the service's configuration text into a ServiceConfig, or into the first error found
 * together with its line. Run reads the text line by line. Line skips blank and comment lines,
 * switches section on a "[name]" header and passes each "key = value" pair to the handler for the
 * current section. An account is built up in account_ and only added by FinishAccount, when the
 * next header comes or the text ends. Friend numbers and the relay's user and password are checked
 * after the last line, because they may depend on lines that come later.
 */
#include "localservice/config.h"
#include "foundation/AsciiText.h"
#include "foundation/Funbase.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace localservice {

namespace {

// Splits at every separator and trims each part, so "a: :b" gives three parts with an empty middle
// one and "" gives one empty part; callers count the parts to check the field layout.
std::vector<std::string_view> Split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto pos = s.find(sep);
        parts.push_back(jx::AsciiTrim(s.substr(0, pos)));
        if (pos == std::string_view::npos) break;
        s.remove_prefix(pos + 1);
    }
    return parts;
}

// The whole text must be the number: "", " 12", "12x" and "+12" give nullopt, and so does a value
// too large for T (for example "70000" as a uint16_t); unsigned types also reject a leading '-'.
template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
    T value{};
    if (s.empty()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

bool IsIpv4(std::string_view s) {
    in_addr addr{};
    // The copy supplies the terminating NUL that inet_pton needs; AF_INET takes only the dotted
    // four-part form.
    return inet_pton(AF_INET, std::string(s).c_str(), &addr) == 1;
}

// Exactly 32 hex digits, read two at a time in either case, so "0aFF…" gives the bytes 10 and 255
// first; any other length or any non-hex digit gives nullopt.
std::optional<Key16> ParseHexKey(std::string_view s) {
    if (s.size() != 32) return std::nullopt;
    Key16 key{};
    for (std::size_t i = 0; i < 16; ++i) {
        auto v = std::string(s.substr(i * 2, 2));
        unsigned byte = 0;
        auto [ptr, ec] = std::from_chars(v.data(), v.data() + 2, byte, 16);
        if (ec != std::errc() || ptr != v.data() + 2) return std::nullopt;
        key[i] = static_cast<std::uint8_t>(byte);
    }
    return key;
}

class Parser {
public:
    // The test uses "<=" so that a last line with no newline is still read; text that ends in '\n'
    // gives one more empty line, which Line skips. Line numbers start at 1.
    ConfigResult Run(std::string_view text) {
        std::size_t pos = 0;
        while (pos <= text.size() && !error_) {
            auto end = text.find('\n', pos);
            if (end == std::string_view::npos) end = text.size();
            ++line_;
            Line(text.substr(pos, end - pos));
            pos = end + 1;
        }
        // Adds the last account, since no later header will close it.
        if (!error_) FinishAccount();
        // Friends may be named before their own account appears.
        for (const auto& [number, line] : friendLines_) {
            if (error_) break;
            if (!cfg_.FindByNumber(number))
                Fail("friend " + std::to_string(number) + " is not an account here", line);
        }
        // Checked only at the end, because user and password may come in either order after
        // [relay].
        if (!error_ && cfg_.relay && (cfg_.relay->user.empty() || cfg_.relay->password.empty()))
            Fail("[relay] needs a user and a password", relayLine_);
        if (error_) return {std::nullopt, error_};
        return {std::move(cfg_), std::nullopt};
    }

private:
    // Only the first error is kept; by default it takes the line being read, and deferred checks
    // pass the line they recorded.
    void Fail(std::string reason, int line = -1) {
        if (!error_) error_ = ConfigError{line < 0 ? line_ : line, std::move(reason)};
    }

    void Line(std::string_view raw) {
        // Drops the CR of CRLF files, so they parse the same as LF files.
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        auto s = jx::AsciiTrim(raw);
        // Only whole lines are comments; a '#' after a value stays part of that value.
        if (s.empty() || s.front() == '#' || s.front() == ';') return;
        if (s.front() == '[') {
            if (s.back() != ']') return Fail("section header without closing ']'");
            auto name = jx::AsciiLower(jx::AsciiTrim(s.substr(1, s.size() - 2)));
            // Any header first closes the account in progress, so a failed account stops parsing
            // before the new section starts.
            FinishAccount();
            if (error_) return;
            // [service] and [locator] may appear more than once: later service keys overwrite
            // earlier ones and locator entries keep adding up.
            if (name == "service" || name == "locator") {
                section_ = name;
            } else if (name == "relay") {
                if (cfg_.relay) return Fail("[relay] given twice");
                section_ = name;
                cfg_.relay = RelaySettings{};
                relayLine_ = line_;
            } else if (name == "account") {
                section_ = name;
                // Each [account] header starts a new, empty account.
                account_ = Account{};
                account_->line = line_;
                hasPassword_ = false;
            } else {
                Fail("unknown section [" + name + "]");
            }
            return;
        }
        // Splits at the first '=', so a value may itself contain '='.
        auto eq = s.find('=');
        if (eq == std::string_view::npos) return Fail("expected 'key = value'");
        auto key = jx::AsciiLower(jx::AsciiTrim(s.substr(0, eq)));
        auto value = jx::AsciiTrim(s.substr(eq + 1));
        if (section_.empty()) return Fail("'" + key + "' outside a section");
        if (section_ == "service") return Service(key, value);
        if (section_ == "locator") return Locator(key, value);
        if (section_ == "relay") return Relay(key, value);
        return AccountKey(key, value);
    }

    // The service's own ports accept 0; route ports passed with allowZero false do not. On failure
    // the error is recorded and the caller leaves the field unchanged.
    std::optional<std::uint16_t> Port(std::string_view value, bool allowZero) {
        auto port = ParseNumber<std::uint16_t>(value);
        if (!port || (!allowZero && *port == 0)) {
            Fail("'" + std::string(value) + "' is not a port number");
            return std::nullopt;
        }
        return port;
    }

    // Accepts yes/true/1 and no/false/0 in any case; on anything else out is left as it was.
    bool Bool(std::string_view value, bool& out) {
        auto v = jx::AsciiLower(value);
        if (v == "yes" || v == "true" || v == "1") return out = true, true;
        if (v == "no" || v == "false" || v == "0") return out = false, true;
        Fail("'" + std::string(value) + "' is not yes or no");
        return false;
    }

    void Service(const std::string& key, std::string_view value) {
        if (key == "address" || key == "advertise") {
            if (!IsIpv4(value)) return Fail("'" + std::string(value) + "' is not an IPv4 address");
            (key == "address" ? cfg_.address : cfg_.advertise) = std::string(value);
        } else if (key == "locator_port") {
            if (auto p = Port(value, true)) cfg_.locatorPort = *p;
        } else if (key == "signalling_port") {
            if (auto p = Port(value, true)) cfg_.signallingPort = *p;
        } else if (key == "dataserver_port") {
            if (auto p = Port(value, true)) cfg_.dataServerPort = *p;
        } else if (key == "voicemail_key") {
            auto k = ParseHexKey(value);
            if (!k) return Fail("voicemail_key must be 32 hexadecimal digits");
            cfg_.voicemailKey = *k;
        } else if (key == "keepalive_timeout") {
            const std::string text(value);
            char* end = nullptr;
            // strtol allows a leading '+', so "+30" is read as 30 seconds; *end must be the
            // terminator, which rejects "30s". The accepted range is one second to one day.
            const long seconds = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != 0 || seconds < 1 || seconds > 86400)
                return Fail("keepalive_timeout must be 1 to 86400 seconds");
            cfg_.keepAliveTimeout = std::chrono::seconds(seconds);
        } else if (key == "voicemail_access") {
            cfg_.voicemailAccess = std::string(value);
        } else {
            Fail("unknown key '" + key + "' in [service]");
        }
    }

    bool HostPort(std::string_view host, std::string_view port, RouteEntry& e) {
        if (!IsIpv4(host)) {
            Fail("'" + std::string(host) + "' is not an IPv4 address");
            return false;
        }
        auto p = Port(port, false);
        if (!p) return false;
        e.host = std::string(host);
        e.port = *p;
        return true;
    }

    void Locator(const std::string& key, std::string_view value) {
        if (key == "list_own_server") {
            Bool(value, cfg_.listOwnServer);
            return;
        }
        auto parts = Split(value, ':');
        RouteEntry e;
        if (key == "server" || key == "tunnel" || key == "proxy") {
            if (parts.size() != 2) return Fail(key + " must be host:port");
            if (!HostPort(parts[0], parts[1], e)) return;
            e.kind = key == "server"   ? RouteEntry::Kind::Signalling
                     : key == "tunnel" ? RouteEntry::Kind::Tunnel
                                       : RouteEntry::Kind::Proxy;
        } else if (key == "relay") {
            if (parts.size() != 5) return Fail("relay must be host:port:second_port:user:password");
            if (!HostPort(parts[0], parts[1], e)) return;
            auto second = Port(parts[2], false);
            if (!second) return;
            e.kind = RouteEntry::Kind::Relay;
            e.secondPort = *second;
            // The client keeps at most 31 characters of either.
            if (parts[3].empty() || parts[3].size() > 31 || parts[4].empty() ||
                parts[4].size() > 31)
                return Fail("relay user and password must be 1 to 31 characters");
            e.user = std::string(parts[3]);
            e.password = std::string(parts[4]);
        } else {
            return Fail("unknown key '" + key + "' in [locator]");
        }
        // The whole list must fit one 4096-byte packet on the client's side.
        if (cfg_.routes.size() >= 40) return Fail("at most 40 locator entries");
        // The count check above runs after the entry was parsed, so a bad 41st entry reports its
        // own error rather than the limit.
        cfg_.routes.push_back(std::move(e));
    }

    void Relay(const std::string& key, std::string_view value) {
        // The [relay] header set cfg_.relay before switching to this section, so this dereference
        // always has a value.
        RelaySettings& r = *cfg_.relay;
        if (key == "port") {
            if (auto p = Port(value, true)) r.port = *p;
        } else if (key == "user" || key == "password") {
            // The client keeps at most 31 characters; ':' would break the route syntax.
            if (value.empty() || value.size() > 31 || value.find(':') != std::string_view::npos)
                return Fail("relay " + key + " must be 1 to 31 characters without ':'");
            (key == "user" ? r.user : r.password) = std::string(value);
        } else {
            Fail("unknown key '" + key + "' in [relay]");
        }
    }

    void AccountKey(const std::string& key, std::string_view value) {
        // section_ becomes "account" only together with a new account_, and any header clears
        // both, so account_ is set here.
        Account& a = *account_;
        if (key == "number") {
            auto n = ParseNumber<std::int32_t>(value);
            if (!n || *n <= 0) return Fail("number must be a positive decimal number");
            a.number = *n;
        } else if (key == "alias") {
            // Length is counted in UTF-16 units, so a character outside the Basic Multilingual
            // Plane counts as two.
            auto alias16 = Utf8To16(value);
            if (!alias16) return Fail("alias is not valid UTF-8");
            // One attribute holds at most 126 UTF-16 units.
            if (alias16->empty() || alias16->size() > 126)
                return Fail("alias must be 1 to 126 UTF-16 units");
            a.alias = std::string(value);
            a.alias16 = std::move(*alias16);
        } else if (key == "password") {
            // "password" and "key" both set the account key, and only one of them may be given,
            // once.
            if (hasPassword_) return Fail("password or key given twice");
            a.key = PasswordKey(value);
            hasPassword_ = true;
        } else if (key == "key") {
            if (hasPassword_) return Fail("password or key given twice");
            auto k = ParseHexKey(value);
            if (!k) return Fail("key must be 32 hexadecimal digits");
            a.key = *k;
            hasPassword_ = true;
        } else if (key == "name") {
            a.displayName = std::string(value);
        } else if (key == "bind") {
            if (value.empty() || value.size() > 253)
                return Fail("bound number must be 1 to 253 characters");
            // Bound numbers are kept as text, and each "bind" line adds one.
            a.boundNumbers.emplace_back(value);
        } else if (key == "account_value") {
            auto n = ParseNumber<std::int32_t>(value);
            if (!n) return Fail("account_value must be a decimal number");
            a.accountValue = *n;
        } else if (key == "friend") {
            auto n = ParseNumber<std::int32_t>(value);
            if (!n || *n <= 0) return Fail("friend must be the number of another account");
            // Repeats within one account are refused here; a friend that is the account itself is
            // refused in FinishAccount, because the number may be given after the friend.
            for (std::int32_t f : a.friends)
                if (f == *n) return Fail("friend " + std::to_string(*n) + " given twice");
            a.friends.push_back(*n);
            // The line is kept so that an unknown friend can be reported where it was written,
            // after all accounts are known.
            friendLines_.push_back({*n, line_});
        } else if (key == "voicemail") {
            // "3,1" gives 3 new and 1 old; a missing part, an extra part or a negative count
            // fails.
            auto parts = Split(value, ',');
            std::optional<std::int32_t> fresh, old;
            if (parts.size() == 2) {
                fresh = ParseNumber<std::int32_t>(parts[0]);
                old = ParseNumber<std::int32_t>(parts[1]);
            }
            if (!fresh || !old || *fresh < 0 || *old < 0)
                return Fail("voicemail must be new,old (two counts)");
            a.voicemail = std::make_pair(*fresh, *old);
        } else {
            Fail("unknown key '" + key + "' in [account]");
        }
    }

    void FinishAccount() {
        if (!account_) return;
        // account_ is emptied before the checks, so a rejected account is never committed later.
        Account a = std::move(*account_);
        account_.reset();
        if (a.number == 0) return Fail("account has no number", a.line);
        if (!hasPassword_)
            return Fail("account " + std::to_string(a.number) + " has no password", a.line);
        for (std::int32_t f : a.friends)
            if (f == a.number)
                return Fail("account " + std::to_string(a.number) + " is its own friend", a.line);
        if (cfg_.FindByNumber(a.number))
            return Fail("number " + std::to_string(a.number) + " used twice", a.line);
        // The alias is checked only when one was given; accounts without an alias never clash.
        if (!a.alias16.empty() && cfg_.FindByAlias(a.alias16))
            return Fail("alias '" + a.alias + "' used twice", a.line);
        cfg_.accounts.push_back(std::move(a));
    }

    ServiceConfig cfg_;
    std::optional<ConfigError> error_;
    std::optional<Account> account_;
    bool hasPassword_ = false;
    std::vector<std::pair<std::int32_t, int>> friendLines_;  // (friend, line) to check at the end
    std::string section_;
    int line_ = 0;
    int relayLine_ = 0;
};

}  // namespace

// Linear search that returns the first match; FinishAccount keeps numbers unique, so there is at
// most one.
const Account* ServiceConfig::FindByNumber(std::int32_t number) const {
    for (const auto& a : accounts)
        if (a.number == number) return &a;
    return nullptr;
}

const Account* ServiceConfig::FindByAlias(std::u16string_view alias) const {
    for (const auto& a : accounts)
        if (!a.alias16.empty() && a.alias16 == alias) return &a;
    return nullptr;
}

std::string ConfigError::Text() const {
    if (line > 0) return "line " + std::to_string(line) + ": " + reason;
    return reason;
}

// A fresh Parser for each call, so no state carries over from an earlier parse.
ConfigResult ParseConfig(std::string_view text) {
    return Parser().Run(text);
}

ConfigResult LoadConfigFile(const std::string& path) {
    // Binary mode keeps CRs in the text, which Line then strips.
    std::ifstream in(path, std::ios::binary);
    if (!in) return {std::nullopt, ConfigError{0, "cannot open " + path}};
    std::ostringstream ss;
    ss << in.rdbuf();
    auto result = ParseConfig(ss.str());
    if (result.error)
        result.error->reason = path + ": " + result.error->Text(), result.error->line = 0;
    return result;
}

std::optional<std::u16string> Utf8To16(std::string_view text) {
    size_t bad = 0;
    // bad counts invalid UTF-8 sequences; any at all makes the result nullopt.
    std::u16string out = jx::Utf8ToUtf16(text, &bad);
    if (bad != 0) return std::nullopt;
    return out;
}

std::string Utf16To8(std::u16string_view text) {
    return jx::Utf16ToUtf8(text);
}

}  // namespace localservice
