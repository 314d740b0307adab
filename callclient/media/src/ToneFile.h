// The built-in ring-back recording: shared by every line while any exists, so that building
// a line pool makes no file per line, and written only when a call first plays it, so that
// logging in writes none. It lives in memory under a name that only this process can open:
// a program that is killed leaves nothing in the temporary folder.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace morvandel {

struct TToneFile {
    std::string path;  // empty when no memory file could be made
    int fd = -1;
    mutable std::once_flag written;
    ~TToneFile();
    // The path, the recording written on first use.
    const std::string& Written() const;
};

// The file of the lines that exist, or a new one.
std::shared_ptr<const TToneFile> SharedToneFile();

}  // namespace morvandel
