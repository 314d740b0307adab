// Registry files as they may be found on disk: loading any bytes ends in a
// registry or a refusal, and a registry that loads is saved in a form that
// loads back to the same keys and values.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/registry.h"

namespace {

using platform::RegistryStore;
using platform::RegRoot;

std::filesystem::path Folder(const char* name) {
    static const std::filesystem::path root = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/registry-fuzz-XXXXXX";
        return std::filesystem::path(mkdtemp(t.data()));
    }();
    std::filesystem::create_directories(root / name);
    return root / name;
}

bool SameValue(const platform::RegValue& a, const platform::RegValue& b) {
    return a.type == b.type && a.text == b.text && a.dword == b.dword && a.data == b.data;
}

bool SameTree(const RegistryStore& a, const RegistryStore& b, RegRoot root, const std::string& key,
              int depth) {
    if (depth > 64) return true;
    if (a.ValueNames(root, key) != b.ValueNames(root, key)) return false;
    for (const auto& name : a.ValueNames(root, key)) {
        auto va = a.ReadValue(root, key, name);
        auto vb = b.ReadValue(root, key, name);
        if (!va || !vb || !SameValue(*va, *vb)) return false;
    }
    const auto subs = a.SubKeys(root, key);
    if (subs != b.SubKeys(root, key)) return false;
    for (const auto& sub : subs) {
        if (!SameTree(a, b, root, key.empty() ? sub : key + "\\" + sub, depth + 1)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto folder = Folder("reg");
    {
        std::ofstream out(folder / RegistryStore::kFileName, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    RegistryStore loaded(folder);
    if (loaded.IsBroken()) return 0;
    // A change saves the whole tree; what was saved must read back the same.
    if (!loaded.WriteDword(RegRoot::CurrentUser, "FuzzMark", "Saved", 1)) __builtin_trap();
    RegistryStore again(folder);
    if (again.IsBroken()) __builtin_trap();
    for (RegRoot root : {RegRoot::CurrentUser, RegRoot::ClassesRoot}) {
        if (!SameTree(loaded, again, root, "", 0)) __builtin_trap();
    }
    return 0;
}
