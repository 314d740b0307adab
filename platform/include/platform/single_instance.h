#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/export.h"

namespace platform {

// Stand-in for a named mutex: an flock on "<name>.lock" in the runtime folder.
// The lock goes with the object (or the process).
class OMBRIX_PLATFORM_API SingleInstanceLock {
public:
    // Folder defaults to RuntimeFolder(). Characters outside [A-Za-z0-9._-] in the
    // name become '_'.
    explicit SingleInstanceLock(std::string_view name, std::filesystem::path folder = {});
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // True when this object holds the lock.
    bool Held() const { return fd_ >= 0; }
    // True when another holder had it already (the "already exists" answer).
    bool AlreadyExisted() const { return alreadyExisted_; }
    // Set when the lock file could not be opened at all.
    const std::string& Error() const { return error_; }
    void Release();

private:
    int fd_ = -1;
    bool alreadyExisted_ = false;
    std::string error_;
};

}  // namespace platform
