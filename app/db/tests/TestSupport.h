#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "testsupport/TempDir.h"

namespace testsupport {

// A fresh folder below TMPDIR, removed at destruction; its path as text.
class TempDir {
public:
    const std::string& path() const { return path_; }

private:
    ombrix::testsupport::TempDir dir_{"ombrix-db"};
    std::string path_ = dir_.str();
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
