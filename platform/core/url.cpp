#include "platform/url.h"

#include <mutex>

#include "platform/process.h"
#include "text_util.h"

namespace platform {

namespace {

std::mutex& OpenerMutex() {
    static std::mutex m;
    return m;
}

std::vector<std::string>& Opener() {
    static std::vector<std::string> cmd{"xdg-open"};
    return cmd;
}

bool StartsWithI(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && detail::IEquals(s.substr(0, prefix.size()), prefix);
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
    std::vector<std::string> argv;
    {
        std::lock_guard lock(OpenerMutex());
        argv = Opener();
    }
    argv.emplace_back(url);
    auto child = Spawn(argv, {}, error);
    if (!child) return false;
    child->Detach();
    return true;
}

void SetUrlOpenerCommand(std::vector<std::string> argvPrefix) {
    std::lock_guard lock(OpenerMutex());
    Opener() = argvPrefix.empty() ? std::vector<std::string>{"xdg-open"} : std::move(argvPrefix);
}

}  // namespace platform
