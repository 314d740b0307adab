#include "center/TextFormat.h"

#include <cctype>

#include "lang/LangStrings.h"

namespace ombrix {

std::string FormatText(std::string_view format, const std::vector<std::string>& args) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        if (format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Flags, width and precision up to the conversion letter.
        std::size_t j = i + 1;
        while (j < format.size() && !std::isalpha(static_cast<unsigned char>(format[j]))) ++j;
        if (j >= format.size()) {
            out.append(format.substr(i));
            break;
        }
        if (next < args.size()) out += args[next];
        ++next;
        i = j;
    }
    return out;
}

std::string LangFormat(std::int32_t id, const std::vector<std::string>& args) {
    return FormatText(GetLangStr(id), args);
}

}  // namespace ombrix
