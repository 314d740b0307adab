/*
 * Builds each account number's user data paths under a home folder and creates folder chains with
 * private permissions.
 */
#include "appdb/Paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace appdb {

// Trailing slashes are dropped but a lone "/" is kept; number -1 becomes 4294967295 through the
// unsigned cast.
std::string userDataDir(const std::string& homeFolder, int32_t number) {
    std::string home = homeFolder;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // A negative number would put a '-' into the path; the folder is digits only.
    uint32_t n = static_cast<uint32_t>(number);
    return home + "/.tarv1511/ombrix/" + std::to_string(n);
}

std::string userDataPath(const std::string& homeFolder, int32_t number) {
    return userDataDir(homeFolder, number) + "/";
}

std::string defaultHomeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? home : ".";
}

// Each prefix that ends before a '/', and the whole path, is made with mode 0700, and existing
// ones are accepted. EEXIST also covers a plain file, so the final stat checks that the path is a
// folder.
void forceFolders(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create folder " + part + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error("not a folder: " + path);
}

}  // namespace appdb
