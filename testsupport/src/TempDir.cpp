/*
 * Makes private scratch folders under TMPDIR, or under /tmp when TMPDIR is unset or empty. TempDir
 * owns one such folder and deletes it with all its contents when it goes. ReadFile returns a whole
 * file as bytes.
 */
#include "testsupport/TempDir.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace ombrix::testsupport {

std::filesystem::path TempRoot() {
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR is treated as unset.
    return (env && *env) ? std::filesystem::path(env) : std::filesystem::path("/tmp");
}

std::string MakeTempFolder(std::string_view prefix) {
    std::string tmpl = (TempRoot() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the six X's in place. A failure throws, so no caller ever gets a folder
    // that was not made.
    if (!::mkdtemp(tmpl.data()))  // private folder, 0700
        throw std::runtime_error("cannot make a scratch folder from " + tmpl);
    return tmpl;
}

TempDir::TempDir(std::string_view prefix) : path_(MakeTempFolder(prefix)) {}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened gives an empty string.
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace ombrix::testsupport
