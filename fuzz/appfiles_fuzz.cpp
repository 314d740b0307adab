// Feeds arbitrary bytes to the history record decoder, the text decoder with
// the language table, and the INI parser of the OEM file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "history/CallHistroy.h"
#include "lang/LangStrings.h"
#include "oem/OEMHelper.h"
#include "textfiles/TextFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const ombrix::DecodedText decoded = ombrix::DecodeTextBytes(bytes);
    for (const std::string& line : ombrix::SplitLines(decoded.text)) {
        try {
            const ombrix::TCallMaster r = ombrix::DecodeRecord(line);
            // What decodes must encode to a line that decodes the same.
            if (!(ombrix::DecodeRecord(ombrix::EncodeRecord(r)) == r)) __builtin_trap();
        } catch (const std::exception&) {
        }
    }
    ombrix::TextTable table;
    table.SetLines(ombrix::SplitLines(decoded.text));
    (void)table.GetLangStr(100);
    (void)table.UIFontCharset();
    (void)ombrix::IniFile::Parse(decoded.text);
    return 0;
}
