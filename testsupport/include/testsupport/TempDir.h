// A private scratch folder for one test, under TMPDIR (else /tmp), removed with
// its contents when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ombrix::testsupport {

class TempDir {
public:
    // Throws std::runtime_error when the folder cannot be made.
    explicit TempDir(std::string_view prefix = "ombrix-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // The path with a trailing slash, for code that appends file names.
    std::string slash() const { return path_.string() + "/"; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The folder tests put their scratch files in: TMPDIR when set, else /tmp.
std::filesystem::path TempRoot();
// Makes a new private folder "<prefix>-XXXXXX" under TempRoot() and returns its
// path; the caller removes it. Throws std::runtime_error on failure.
std::string MakeTempFolder(std::string_view prefix);
// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace ombrix::testsupport
