#include "platform/url.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/paths.h"
#include "platform/process.h"
#include "text_util.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

struct Opener {
    std::mutex mutex;
    // The address or page path is appended as the last argument; an empty prefix given to
    // SetUrlOpenerCommand restores this default.
    std::vector<std::string> command{"xdg-open"};
    // When set, nothing is spawned and its return value becomes OpenUrl's result.
    std::function<bool(const std::string&)> injected;
    std::chrono::milliseconds pageLifetime{std::chrono::seconds(60)};
    std::set<std::string> pages;  // forwarding pages this process wrote

    // Pages are gone when the program ends, whatever their age.
    ~Opener() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during static destruction.
        for (const auto& p : pages) fs::remove(p, ec);
    }
};

Opener& TheOpener() {
    static Opener o;
    return o;
}

using jx::IStartsWith;

// Escapes the five characters that could end or break a double-quoted attribute; for example a&b"
// becomes a&amp;b&quot;.
std::string HtmlAttribute(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// The private folder of the forwarding pages; empty when there is none.
std::string PagesFolder() {
    const std::string runtime = RuntimeFolder();
    if (runtime.empty()) return {};
    const std::string folder = runtime + "/ombrix-pages";
    // The result is ignored: an existing folder is fine, and the lstat check below decides either
    // way.
    mkdir(folder.c_str(), 0700);
    struct stat st {};
    // lstat does not follow links, so a symlink is refused, as is a non-folder, a folder of
    // another user, or one with any group or other bit; for example mode 0755 leaves 055 and is
    // refused.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 077) != 0) {
        return {};
    }
    return folder;
}

// Pages older than their lifetime have been read by the browser long ago.
void RemoveOldPages(const std::string& folder, Opener& o) {
    std::error_code ec;
    // Taken from the file clock so it can be subtracted from last_write_time directly.
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const auto written = entry.last_write_time(ec);
        if (ec) continue;
        // With a zero lifetime every page present is removed, including the one written by the
        // previous open.
        if (now - written >= o.pageLifetime) {
            fs::remove(entry.path(), ec);
            o.pages.erase(entry.path().string());
        }
    }
}

// Writes a page that forwards the browser to url; its path, empty on failure.
std::string WriteForwardingPage(std::string_view url, Opener& o, std::string* error) {
    const std::string folder = PagesFolder();
    if (folder.empty()) {
        if (error) *error = "no private runtime folder for the web page";
        return {};
    }
    // Pruning runs before the new page exists, so this call never removes its own page.
    RemoveOldPages(folder, o);
    std::string path = folder + "/page-XXXXXX.html";
    // Replaces the six X's while keeping the 5-character ".html" suffix; the file is created 0600,
    // and O_CLOEXEC keeps the descriptor out of spawned children.
    const int fd = mkostemps(path.data(), 5, O_CLOEXEC);  // 0600
    if (fd < 0) {
        if (error) *error = "cannot write the web page: " + detail::ErrnoText(errno);
        return {};
    }
    // The same escaped target feeds the refresh header, the link, and the script that reads the
    // link's decoded href.
    const std::string target = HtmlAttribute(url);
    const std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
        "<meta name=\"referrer\" content=\"no-referrer\">\n"
        "<meta http-equiv=\"refresh\" content=\"0;url=" +
        target + "\">\n<title>Ombrix</title></head>\n<body><a id=\"go\" href=\"" + target +
        "\">Continue</a>\n"
        "<script>location.replace(document.getElementById(\"go\").href);</script>\n"
        "</body></html>\n";
    std::size_t done = 0;
    // Short writes continue and EINTR is retried; any other error or a zero-byte write stops the
    // loop, and the partial page is then unlinked.
    while (done < page.size()) {
        const ssize_t n = write(fd, page.data() + done, page.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    if (done != page.size()) {
        unlink(path.c_str());
        if (error) *error = "cannot write the web page";
        return {};
    }
    // Recorded only once fully written, so the destructor removes it when the program ends.
    o.pages.insert(path);
    return path;
}

}  // namespace

bool IsOpenableUrl(std::string_view url) {
    std::string_view rest;
    if (IStartsWith(url, "http://")) {
        rest = url.substr(7);
    } else if (IStartsWith(url, "https://")) {
        rest = url.substr(8);
    } else if (IStartsWith(url, "mailto:")) {
        rest = url.substr(7);
    } else {
        return false;
    }
    if (rest.empty()) return false;
    // Blanks and control characters belong percent-encoded; raw ones are refused.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

bool OpenUrl(std::string_view url, std::string* error, std::function<void()> onFailure) {
    if (!IsOpenableUrl(url)) {
        if (error) *error = "refused to open a web address that is not http, https or mailto";
        return false;
    }
    Opener& o = TheOpener();
    std::vector<std::string> argv;
    {
        // Held while reading the settings and writing the page, so the page set and lifetime are
        // never changed mid-write; it is released before Spawn.
        std::lock_guard lock(o.mutex);
        if (o.injected) {
            // Called with the mutex held, so the injected function must not call the setters here,
            // which take the same mutex.
            if (o.injected(std::string(url))) return true;
            if (error) *error = "no program could open the address";
            return false;
        }
        argv = o.command;
        if (IStartsWith(url, "mailto:")) {
            argv.emplace_back(url);
        } else {
            // A web address may carry a credential, and every local user can
            // read a command line: the browser gets a private page that forwards.
            const std::string page = WriteForwardingPage(url, o, error);
            // WriteForwardingPage has already filled error.
            if (page.empty()) return false;
            argv.push_back("file://" + page);
        }
    }
    auto child = Spawn(argv, {}, error);
    if (!child) return false;
    // The opener tells by its exit status whether a browser took the page
    // (it ends at once when none is installed).
    std::function<void(int)> onExit;
    if (onFailure) {
        // A signal or any nonzero exit counts as failure: exit 3 calls the callback, exit 0 does
        // not.
        onExit = [onFailure = std::move(onFailure)](int status) {
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) onFailure();
        };
    }
    // Without a callback onExit is empty and the child is only reaped.
    child->Detach(std::move(onExit));
    return true;
}

void SetUrlOpenerCommand(std::vector<std::string> argvPrefix) {
    Opener& o = TheOpener();
    std::lock_guard lock(o.mutex);
    // An empty prefix means the default xdg-open again.
    o.command = argvPrefix.empty() ? std::vector<std::string>{"xdg-open"} : std::move(argvPrefix);
}

void SetUrlOpener(std::function<bool(const std::string& url)> opener) {
    Opener& o = TheOpener();
    std::lock_guard lock(o.mutex);
    o.injected = std::move(opener);
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// High nibble, then low nibble; for example '&' (0x26) becomes "%26".
void AppendEscaped(std::string& out, unsigned char c) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
}

bool IsAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

constexpr std::string_view kUserPagePath = "/voip/softphone/main.html";

}  // namespace

// Keeps only letters, digits and -._~ and encodes every other byte on its own, so é (C3 A9)
// becomes %C3%A9 and '&' or '=' cannot start a new parameter.
std::string PercentEncode(std::string_view value) {
    std::string out;
    for (unsigned char c : value) {
        if (IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            AppendEscaped(out, c);
    }
    return out;
}

// Keeps the delimiters and '%' so an address's structure and existing escapes survive; only
// spaces, quotes, angle brackets, other ASCII and non-ASCII bytes are escaped, so "a b" becomes
// "a%20b".
std::string EscapeUrlText(std::string_view url) {
    static constexpr std::string_view kKeep = ":/?#[]@!$&'()*+,;=%-._~";
    std::string out;
    for (unsigned char c : url) {
        if (IsAsciiAlnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos)
            out.push_back(static_cast<char>(c));
        else
            AppendEscaped(out, c);
    }
    return out;
}

namespace {
// A site on this machine's loopback (the demo's local service): nothing reaches a
// network there, and a local stand-in serves plain HTTP only.
bool IsLoopbackSite(std::string_view site) {
    std::string_view host = site;
    if (host.starts_with('[')) {
        // Without a ']', find gives npos and npos+1 wraps to 0, leaving an empty host that is not
        // loopback.
        host = host.substr(0, host.find(']') + 1);
        return host == "[::1]";
    }
    host = host.substr(0, host.find(':'));
    return host.starts_with("127.") || detail::IEquals(host, "localhost");
}
}  // namespace

std::string SiteBase(std::string_view site, bool secure) {
    // secure is ignored for loopback sites, which are always plain HTTP.
    std::string base = secure && !IsLoopbackSite(site) ? "https://" : "http://";
    base += site.empty() ? std::string_view(kServiceWebHost) : site;
    return base;
}

std::string SitePage(std::string_view site, bool secure, std::string_view pathOrAddress) {
    // Anything not starting with '/' is a complete address and is returned unchanged, whatever the
    // site.
    if (!pathOrAddress.starts_with('/')) return std::string(pathOrAddress);
    return SiteBase(site, secure) + std::string(pathOrAddress);
}

std::string LangPartnerQuery(std::string_view lang, std::string_view partner) {
    return "&lang=" + PercentEncode(lang) + "&partner=" + PercentEncode(partner);
}

std::string AccountPageUrl(std::string_view site, std::int32_t number, std::string_view key,
                           std::string_view pageId) {
    // Always asks for HTTPS, which a loopback site still overrides.
    std::string url = SiteBase(site, true);
    url += kUserPagePath;
    url += "?user_id=" + std::to_string(number);
    // Encoding keeps a key such as "a&pwd=/" to one parameter: "a%26pwd%3D%2F".
    url += "&pwd=" + PercentEncode(key);
    url += "&page_id=" + PercentEncode(pageId);
    return url;
}

std::string UserPageUrl(std::string_view site, std::int32_t userId, std::string_view pageId) {
    std::string url = SiteBase(site, true);
    url += kUserPagePath;
    url += "?user_id=" + std::to_string(userId);
    url += "&page_id=" + PercentEncode(pageId);
    return url;
}

std::string WithoutPasswordKey(std::string_view url) {
    const std::size_t query = url.find('?');
    if (query == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, query));
    char sep = '?';
    std::size_t start = query + 1;
    // The "<=" lets the part after the last '&' be handled; start then reaches size+1 and the loop
    // ends.
    while (start <= url.size()) {
        std::size_t end = url.find('&', start);
        if (end == std::string_view::npos) end = url.size();
        const std::string_view part = url.substr(start, end - start);
        if (!part.empty() && !IStartsWith(part, "pwd=") && !detail::IEquals(part, "pwd")) {
            out += sep;
            out += part;
            sep = '&';
        }
        start = end + 1;
    }
    return out;
}

void SetForwardingPageLifetime(std::chrono::milliseconds lifetime) {
    Opener& o = TheOpener();
    std::lock_guard lock(o.mutex);
    // A zero lifetime makes the next page write remove every existing page.
    o.pageLifetime = lifetime;
}

}  // namespace platform
