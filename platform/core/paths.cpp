#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {

std::string ProgramPath() {
    std::string buf(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::string ProgramFolder() {
    std::string path = ProgramPath();
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return "./";
    return path.substr(0, slash + 1);
}

namespace {

// A folder we own with no access for others; anything else in /tmp could be a trap.
bool IsPrivateFolder(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string RuntimeFolder(std::string* problem) {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
        struct stat st {};
        if (stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid()) return xdg;
    }
    // Without one, a folder under the user's own state folder: a name in the shared
    // temporary folder could be made first by another user, switching off the
    // single-instance lock and the control interface.
    std::string base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
        base = state;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        base = std::string(home) + "/.local/state";
    } else {
        if (problem) *problem = "XDG_RUNTIME_DIR is not a folder of yours, and HOME is not set";
        return {};
    }
    std::string fallback = base + "/ombrix/run";
    // Each missing folder on the way is made private; those there already stay as they are.
    for (std::size_t slash = fallback.find('/', 1); slash != std::string::npos;
         slash = fallback.find('/', slash + 1)) {
        mkdir(fallback.substr(0, slash).c_str(), 0700);
    }
    mkdir(fallback.c_str(), 0700);
    if (IsPrivateFolder(fallback)) return fallback;
    if (problem)
        *problem = "XDG_RUNTIME_DIR is not a folder of yours, and " + fallback +
                   " is not a private folder of yours";
    return {};
}

}  // namespace platform
