/*
 * Helpers shared by the database tests: whole-file read and write, loading the schema template
 * from a path fixed at build time, running a child process through pipes, and a SQLite VFS whose
 * reads can be made to fail. The VFS named "faulty" is built once, by copying the default VFS and
 * swapping in an open routine that wraps each file. Every wrapped I/O method forwards to the real
 * file, except reads, which fail while failReads is set. Tests pass faultyVfs()'s name when
 * opening and set failReads only around the step they want to break.
 */
#include "TestSupport.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testsupport/PipedProcess.h"

namespace testsupport {

// A file that cannot be opened gives an empty string, because streaming from an unopened buffer
// inserts nothing.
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

// Input is written and stdin closed before reading, so a child that reads to end of input can
// finish. Output is drained to end of file before Wait, so the child does not block on a full
// pipe. Returns -1 if the start fails or the child did not exit normally.
int runProgram(const std::vector<std::string>& argv, const std::string& input,
               std::string& output) {
    ombrix::testsupport::ProcessOptions options;
    options.stderrToStdout = true;
    auto child = ombrix::testsupport::PipedProcess::Start(argv, options);
    if (!child.Started()) return -1;
    if (!input.empty()) child.Write(input);
    child.CloseInput();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(child.Out(), buf, sizeof buf)) > 0)
        output.append(buf, static_cast<size_t>(n));
    const int status = child.Wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::atomic<bool> failReads{false};

namespace {

// base must come first, because SQLite passes back the pointer it allocated and real() casts it to
// this struct; the real file's storage follows the struct in the same allocation.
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
    // Returns without touching buf, so every page read made while the flag is set ends in an I/O
    // error.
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
    // Cleared first so that, if the real open leaves its methods unset, SQLite sees no methods and
    // does not call xClose on the wrapper.
    ff->base.pMethods = nullptr;
    int rc = realVfs->xOpen(realVfs, name, ff->real, flags, outFlags);
    if (ff->real->pMethods) ff->base.pMethods = &faultyMethods;
    return rc;
}

sqlite3_vfs faulty;

}  // namespace

const char* faultyVfs() {
    // A static local is initialised once per process; later calls only return the cached result.
    static bool registered = [] {
        realVfs = sqlite3_vfs_find(nullptr);
        // Copying the default VFS keeps every routine other than xOpen (delete, access, time,
        // randomness) pointing at it.
        faulty = *realVfs;
        faulty.zName = "faulty";
        // Room for the wrapper plus the real VFS's file object, which fOpen places right after it.
        faulty.szOsFile = static_cast<int>(sizeof(FaultyFile)) + realVfs->szOsFile;
        faulty.xOpen = fOpen;
        faulty.pNext = nullptr;
        std::memset(&faultyMethods, 0, sizeof faultyMethods);
        // Version 1 declares no shared-memory or memory-map methods, so SQLite calls only the
        // forwarders set here.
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
        // The 0 registers it without making it the default, so other opens keep using the real
        // VFS.
        return sqlite3_vfs_register(&faulty, 0) == SQLITE_OK;
    }();
    return registered ? "faulty" : nullptr;
}

}  // namespace testsupport
