/*
 * Wraps the foundation's UTF-8/UTF-16 converters and fills markers in texts. FormatText feeds
 * arguments in order to %d and %s alike and turns %% into %. For example, u"%s has %d%%" with
 * {u"Ann", u"3"} gives u"Ann has 3%".
 */
#include "TextUtil.h"

#include "foundation/Funbase.h"

#include <vector>

namespace parlovine {

// The foundation's converters: one rule for bad bytes and lone surrogates (U+FFFD).
std::u16string FromUtf8(std::string_view s) {
    return jx::Utf8ToUtf16(s);
}

std::string ToUtf8(std::u16string_view s) {
    return jx::Utf16ToUtf8(s);
}

std::u16string ToText(int64_t value) {
    return FromUtf8(std::to_string(value));
}

std::u16string FormatText(std::u16string_view format, std::initializer_list<std::u16string> args) {
    std::u16string out;
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == u'%' && i + 1 < format.size() &&
            (format[i + 1] == u'd' || format[i + 1] == u's')) {
            // Markers past the last argument produce nothing; surplus arguments are ignored.
            if (next != args.end()) out += *next++;
            ++i;
        } else if (format[i] == u'%' && i + 1 < format.size() && format[i + 1] == u'%') {
            out.push_back(u'%');
            ++i;
        } else {
            // A lone % at the end, or before any other character, is copied as is.
            out.push_back(format[i]);
        }
    }
    return out;
}

}  // namespace parlovine
