// A friend's history file with any bytes in it, as a chat window finds it: the
// window opens it (or sets it aside and starts anew) and appends a message, and
// reading the file back then ends with that message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "parlovine_model/ChatHistory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fs = std::filesystem;
    static const fs::path root = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/chathistory-fuzz-XXXXXX";
        return fs::path(mkdtemp(t.data()));
    }();
    static unsigned round = 0;
    // A folder per input: the shared writer of a path outlives nothing here, but a
    // set-aside file from the last input must not meet this one.
    const fs::path folder = root / std::to_string(round++ % 2);
    fs::remove_all(folder);
    fs::create_directories(folder);
    {
        std::ofstream out(folder / "10002.xml", std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    {
        parlovine::TChathistory history(folder, 10002, 10001);
        if (!history.Open()) return 0;
        if (!history.AddMessage(0, 10, 0, u"Arial", u"fuzz <&> \U0001F600", u"bob", u"alice"))
            __builtin_trap();
    }
    const auto last = parlovine::TChathistory::ReadLast(folder / "10002.xml", 1);
    if (last.size() != 1 || last[0].Text != u"fuzz <&> \U0001F600") __builtin_trap();
    return 0;
}
