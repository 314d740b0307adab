/*
 * Keeps the shared ring-back recording in an anonymous memory file reached through its
 * /proc/self/fd path, and writes it once, on first request.
 */
#include "ToneFile.h"

#include <sys/mman.h>
#include <unistd.h>

#include "media/RTPCtrls.h"

namespace morvandel {

TToneFile::~TToneFile() {
    if (fd >= 0) ::close(fd);
}

const std::string& TToneFile::Written() const {
    // call_once makes concurrent first callers wait for a single write; an empty path writes
    // nothing.
    if (!path.empty()) std::call_once(written, [this] { WriteReturnTone(path); });
    return path;
}

std::shared_ptr<const TToneFile> SharedToneFile() {
    static std::mutex mutex;
    static std::weak_ptr<const TToneFile> current;
    std::lock_guard lock(mutex);
    if (auto file = current.lock()) return file;
    auto file = std::make_shared<TToneFile>();
    file->fd = ::memfd_create("ringback", MFD_CLOEXEC);
    if (file->fd >= 0) file->path = "/proc/self/fd/" + std::to_string(file->fd);
    current = file;
    return file;
}

}  // namespace morvandel
