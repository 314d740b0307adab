// A small file system of the test's own, to run out of space on: a tmpfs mounted in a
// mount namespace of the calling thread (threads it starts later share it), so nothing
// outside the test sees it. Making one needs CAP_SYS_ADMIN (root); where it cannot be
// made, Ready() is false and WhyNot() says why: the test skips.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace ombrix::testsupport {

class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes = 8u << 20);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Ready() const { return ready_; }
    const std::string& WhyNot() const { return whyNot_; }
    const std::filesystem::path& path() const { return path_; }

    // Takes every free block, so that the next write needing one fails with ENOSPC.
    void Fill();
    // Gives the space Fill took back.
    void Free();

private:
    std::filesystem::path path_;
    bool ready_ = false;
    std::string whyNot_;
};

}  // namespace ombrix::testsupport
