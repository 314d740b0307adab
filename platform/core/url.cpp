#include "platform/url.h"

#include <fcntl.h>
#include <sys/stat.h>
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
    std::vector<std::string> command{"xdg-open"};
    std::chrono::milliseconds pageLifetime{std::chrono::seconds(60)};
    std::set<std::string> pages;  // forwarding pages this process wrote

    // Pages are gone when the program ends, whatever their age.
    ~Opener() {
        std::error_code ec;
        for (const auto& p : pages) fs::remove(p, ec);
    }
};

Opener& TheOpener() {
    static Opener o;
    return o;
}

bool StartsWithI(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && detail::IEquals(s.substr(0, prefix.size()), prefix);
}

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
    mkdir(folder.c_str(), 0700);
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 077) != 0) {
        return {};
    }
    return folder;
}

// Pages older than their lifetime have been read by the browser long ago.
void RemoveOldPages(const std::string& folder, Opener& o) {
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const auto written = entry.last_write_time(ec);
        if (ec) continue;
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
    RemoveOldPages(folder, o);
    std::string path = folder + "/page-XXXXXX.html";
    const int fd = mkostemps(path.data(), 5, O_CLOEXEC);  // 0600
    if (fd < 0) {
        if (error) *error = "cannot write the web page: " + detail::ErrnoText(errno);
        return {};
    }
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
    o.pages.insert(path);
    return path;
}

}  // namespace

bool IsOpenableUrl(std::string_view url) {
    std::string_view rest;
    if (StartsWithI(url, "http://")) {
        rest = url.substr(7);
    } else if (StartsWithI(url, "https://")) {
        rest = url.substr(8);
    } else if (StartsWithI(url, "mailto:")) {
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

bool OpenUrl(std::string_view url, std::string* error) {
    if (!IsOpenableUrl(url)) {
        if (error) *error = "refused to open a web address that is not http, https or mailto";
        return false;
    }
    Opener& o = TheOpener();
    std::vector<std::string> argv;
    {
        std::lock_guard lock(o.mutex);
        argv = o.command;
        if (StartsWithI(url, "mailto:")) {
            argv.emplace_back(url);
        } else {
            // A web address may carry a credential, and every local user can
            // read a command line: the browser gets a private page that forwards.
            const std::string page = WriteForwardingPage(url, o, error);
            if (page.empty()) return false;
            argv.push_back("file://" + page);
        }
    }
    auto child = Spawn(argv, {}, error);
    if (!child) return false;
    child->Detach();
    return true;
}

void SetUrlOpenerCommand(std::vector<std::string> argvPrefix) {
    Opener& o = TheOpener();
    std::lock_guard lock(o.mutex);
    o.command = argvPrefix.empty() ? std::vector<std::string>{"xdg-open"} : std::move(argvPrefix);
}

namespace {

std::string PercentEncoded(std::string_view value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace

std::string AccountPageUrl(std::string_view host, std::int32_t number, std::string_view key,
                           std::string_view pageId) {
    std::string url = "https://";
    url += host;
    url += "/voip/softphone/main.html?user_id=" + std::to_string(number);
    url += "&pwd=" + PercentEncoded(key);
    url += "&page_id=" + PercentEncoded(pageId);
    return url;
}

void SetForwardingPageLifetime(std::chrono::milliseconds lifetime) {
    Opener& o = TheOpener();
    std::lock_guard lock(o.mutex);
    o.pageLifetime = lifetime;
}

}  // namespace platform
