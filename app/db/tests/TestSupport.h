#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder below the system temp folder, removed at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
std::string templateScript();
// Runs a shell-free child and returns its exit status and standard output.
int runProgram(const std::vector<std::string>& argv, const std::string& input, std::string& output);

// A VFS named "faulty" over the default one whose reads fail with an I/O error
// while failReads is set.
extern std::atomic<bool> failReads;
const char* faultyVfs();

}  // namespace testsupport
