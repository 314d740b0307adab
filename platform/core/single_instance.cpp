/*
 * Makes sure only one process at a time holds a given name, by taking an exclusive, non-blocking
 * flock on a lock file named after it. A second process with the same name finds the lock taken
 * and is marked as not the first rather than failing. The lock lasts until Release or destruction.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"
#include "text_util.h"

namespace platform {

SingleInstanceLock::SingleInstanceLock(std::string_view name, std::filesystem::path folder) {
    // With no folder given, the runtime folder is used; if there is none, error_ is set and no
    // file is created.
    if (folder.empty()) {
        std::string problem;
        std::string rt = RuntimeFolder(&problem);
        if (rt.empty()) {
            error_ = "no private folder for the lock file: " + problem;
            return;
        }
        folder = rt;
    }
    std::string file;
    // Only letters, digits, '.', '_' and '-' survive, so a name cannot add path separators: "a/b
    // c" becomes "a_b_c".
    for (char c : name) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
        file += keep ? c : '_';
    }
    // An empty name or one starting with a dot gets an underscore in front, so ".x" gives
    // "_.x.lock" rather than a hidden file.
    if (file.empty() || file[0] == '.') file.insert(0, "_");
    const auto path = folder / (file + ".lock");
    // O_NOFOLLOW makes the open fail if the lock path is a symlink, and 0600 keeps a new file to
    // its owner.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error_ = "cannot open lock file " + path.string() + ": " + detail::ErrnoText(errno);
        return;
    }
    int rc;
    // The flock call is retried whenever a signal interrupts it.
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // EWOULDBLOCK means another process holds the lock; this is reported through
        // alreadyExisted_ and not as an error.
        if (errno == EWOULDBLOCK) {
            alreadyExisted_ = true;
        } else {
            error_ = "cannot lock " + path.string() + ": " + detail::ErrnoText(errno);
        }
        close(fd);
        return;
    }
    // The file stays behind on release: removing it would let a third process lock
    // a fresh file while a second still holds the old one.
    fd_ = fd;
}

SingleInstanceLock::~SingleInstanceLock() {
    Release();
}

void SingleInstanceLock::Release() {
    if (fd_ >= 0) {
        flock(fd_, LOCK_UN);
        close(fd_);
        fd_ = -1;
    }
}

}  // namespace platform
