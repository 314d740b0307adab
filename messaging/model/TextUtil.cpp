#include "parlovine_model/TextUtil.h"

#include "foundation/Funbase.h"
#include "foundation/TextFill.h"

#include <vector>

namespace parlovine {

// The foundation's converters: one rule for bad bytes and lone surrogates (U+FFFD).
std::u16string ToText(int64_t value) {
    return jx::Utf8ToUtf16(std::to_string(value));
}

std::u16string FormatText(std::u16string_view format, std::initializer_list<std::u16string> args) {
    // The program's filler: every conversion takes an argument, %8.2f too.
    return jx::FillText(format, args);
}

}  // namespace parlovine
