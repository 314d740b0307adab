/*
 * Gives a test a small disk it can fill on purpose: a tmpfs of the given size, mounted on a fresh
 * scratch folder inside a mount namespace made by unshare, with all mounts marked private so
 * nothing reaches the namespace the test started in. The constructor stops at the first step that
 * fails and leaves the reason in whyNot_ with ready_ false. Fill and Free then grow and delete one
 * filler file on that disk. The destructor detaches the mount only when it was made, then removes
 * the folder.
 */
#include "testsupport/SmallDisk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "testsupport/TempDir.h"

namespace ombrix::testsupport {

namespace {

// Fill and Free both use this one name, so Free removes exactly what Fill wrote.
const char* kFiller = "filler";

}  // namespace

// For bytes = 1048576 the options read "size=1048576,mode=0700", which caps the tmpfs at one MiB.
SmallDisk::SmallDisk(std::size_t bytes) : path_(MakeTempFolder("smalldisk")) {
    const char* failed = nullptr;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::unshare(CLONE_NEWNS) != 0) {
        failed = "no mount namespace of the test's own";
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        // Nothing mounted here may reach the namespace the test started in.
        failed = "cannot make the mounts private";
    } else if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
               0) {
        failed = "cannot mount a tmpfs";
    }
    // errno still holds the code of the call that just failed, so the message pairs the step's
    // text with its system error.
    if (failed)
        whyNot_ = std::string(failed) + ": " + std::strerror(errno);
    else
        ready_ = true;
}

SmallDisk::~SmallDisk() {
    // MNT_DETACH unmounts even while files on the tmpfs are still open.
    if (ready_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void SmallDisk::Fill() {
    const int fd =
        ::open((path_ / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // When the file cannot be opened, Fill returns and leaves the disk as it was.
    if (fd < 0) return;
    const std::vector<char> block(64 * 1024, 'f');
    // The block size halves from 64 KiB down to 1 byte, and each size is written until a write
    // fails. Once no whole block fits, the smaller sizes fill what remains down to the last byte.
    for (std::size_t size = block.size(); size > 0; size /= 2) {
        while (::write(fd, block.data(), size) > 0) {
        }
    }
    ::close(fd);
}

void SmallDisk::Free() {
    std::error_code ec;
    std::filesystem::remove(path_ / kFiller, ec);
}

}  // namespace ombrix::testsupport
