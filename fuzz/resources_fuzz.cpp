// The resource module on any bytes (a damaged or swapped "Ombrix.epr"): opening
// ends in a module or a refusal, and every resource it names reads or refuses
// without taking the sizes the archive claims on trust.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/resources-fuzz-XXXXXX";
        return std::string(mkdtemp(t.data())) + "/Ombrix.epr";
    }();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    platform::ResourceModule module;
    if (!module.Open(path)) return 0;
    int read = 0;
    for (const auto& name : module.Names()) {
        if (++read > 64) break;
        std::string error;
        auto bytes = module.Read(name, &error);
        if (!bytes && error.empty()) __builtin_trap();
    }
    (void)module.Read("USERDATA");
    return 0;
}
