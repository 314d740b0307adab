// Language files as the language editor reads them (any bytes, any encoding):
// reading ends in lines or a refusal, and what the editor writes back reads
// again as the same lines, none of them holding a line break.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "langedit/LanguageEditorModel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/langfile-fuzz-XXXXXX";
        return std::string(mkdtemp(t.data()));
    }();
    const std::string file = folder + "/Fuzz.lang";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::vector<std::u16string> lines;
    if (!ombrix::ReadLanguageLines(file, lines)) return 0;
    for (const auto& line : lines) {
        if (line.find_first_of(u"\r\n") != std::u16string::npos) __builtin_trap();
    }
    // The same file as a template and a language file, each text edited.
    ombrix::TLanguageEditorModel model(file);
    if (model.Load(file) != ombrix::TLanguageEditorModel::LoadResult::Ok) return 0;
    for (std::size_t i = 0; i < model.Rows().size() && i < 16; ++i)
        model.SetCurrent(i, model.Rows()[i].current + u"\n=x");
    const std::string out = folder + "/Out.lang";
    if (!model.SaveAs(out)) return 0;
    std::vector<std::u16string> back;
    if (!ombrix::ReadLanguageLines(out, back)) __builtin_trap();
    if (back != model.LanguageLines()) __builtin_trap();
    return 0;
}
