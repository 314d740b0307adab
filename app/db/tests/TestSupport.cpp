#include "TestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ombrix-db-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string templateScript() {
    return readFile(OMBRIX_USERDATA_TEMPLATE);
}

int runProgram(const std::vector<std::string>& argv, const std::string& input,
               std::string& output) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return -1;
    }
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::atomic<bool> failReads{false};

namespace {

struct FaultyFile {
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_vfs* realVfs = nullptr;
sqlite3_io_methods faultyMethods;

sqlite3_file* real(sqlite3_file* f) {
    return reinterpret_cast<FaultyFile*>(f)->real;
}

int fClose(sqlite3_file* f) {
    return real(f)->pMethods->xClose(real(f));
}
int fRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    if (failReads) return SQLITE_IOERR_READ;
    return real(f)->pMethods->xRead(real(f), buf, n, off);
}
int fWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    return real(f)->pMethods->xWrite(real(f), buf, n, off);
}
int fTruncate(sqlite3_file* f, sqlite3_int64 size) {
    return real(f)->pMethods->xTruncate(real(f), size);
}
int fSync(sqlite3_file* f, int flags) {
    return real(f)->pMethods->xSync(real(f), flags);
}
int fFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
}
int fLock(sqlite3_file* f, int l) {
    return real(f)->pMethods->xLock(real(f), l);
}
int fUnlock(sqlite3_file* f, int l) {
    return real(f)->pMethods->xUnlock(real(f), l);
}
int fCheck(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int fControl(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int fSector(sqlite3_file* f) {
    return real(f)->pMethods->xSectorSize(real(f));
}
int fDevice(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}

int fOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* ff = reinterpret_cast<FaultyFile*>(file);
    ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
    ff->base.pMethods = nullptr;
    int rc = realVfs->xOpen(realVfs, name, ff->real, flags, outFlags);
    if (ff->real->pMethods) ff->base.pMethods = &faultyMethods;
    return rc;
}

sqlite3_vfs faulty;

}  // namespace

const char* faultyVfs() {
    static bool registered = [] {
        realVfs = sqlite3_vfs_find(nullptr);
        faulty = *realVfs;
        faulty.zName = "faulty";
        faulty.szOsFile = static_cast<int>(sizeof(FaultyFile)) + realVfs->szOsFile;
        faulty.xOpen = fOpen;
        faulty.pNext = nullptr;
        std::memset(&faultyMethods, 0, sizeof faultyMethods);
        faultyMethods.iVersion = 1;
        faultyMethods.xClose = fClose;
        faultyMethods.xRead = fRead;
        faultyMethods.xWrite = fWrite;
        faultyMethods.xTruncate = fTruncate;
        faultyMethods.xSync = fSync;
        faultyMethods.xFileSize = fFileSize;
        faultyMethods.xLock = fLock;
        faultyMethods.xUnlock = fUnlock;
        faultyMethods.xCheckReservedLock = fCheck;
        faultyMethods.xFileControl = fControl;
        faultyMethods.xSectorSize = fSector;
        faultyMethods.xDeviceCharacteristics = fDevice;
        return sqlite3_vfs_register(&faulty, 0) == SQLITE_OK;
    }();
    return registered ? "faulty" : nullptr;
}

}  // namespace testsupport
