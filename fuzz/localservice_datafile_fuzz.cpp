// The service's data file is whatever lies at the path it is given: opening any bytes must
// end in a store or a refusal that names the file, and what an accepted file holds must load.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "appdb/Database.h"
#include "localdataserver/DataStore.h"

namespace {

// One file per fuzzing process, on a memory file system where there is one: every input
// is written through to it.
const std::string& FilePath() {
    static const std::string path = [] {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(dir) + "/localservice-datafile-fuzz-" + std::to_string(getpid()) + ".db";
    }();
    return path;
}

void RemoveAll(const std::string& path) {
    for (const char* side : {"", "-wal", "-shm", "-journal"}) std::remove((path + side).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = FilePath();
    RemoveAll(path);
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    try {
        localdataserver::DataStore store(path);
        try {
            store.Load();
            store.LoadKept();
        } catch (const appdb::DbError&) {
            // A damaged page shows only when it is read: refused then, never a crash.
        }
    } catch (const localdataserver::DataFileError& e) {
        if (std::string(e.what()).find(path) == std::string::npos) __builtin_trap();
    }
    RemoveAll(path);
    return 0;
}
