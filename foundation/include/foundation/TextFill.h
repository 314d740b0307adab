// Fills a text of the language file with its arguments, for the program and
// the messaging library alike. The texts come from user-editable files, so
// they are never used as a printf format: each conversion (%s, %d, %8.2f ...)
// takes the next argument, already written out; "%%" is a percent sign; a
// conversion without an argument left is dropped; a lone '%' at the end stays.
#pragma once

#include <string>
#include <string_view>

namespace jx {

template <typename Char, typename Args>
std::basic_string<Char> FillText(std::basic_string_view<Char> format, const Args& args) {
    auto letter = [](Char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::basic_string<Char> out;
    auto next = std::begin(args);
    for (std::size_t i = 0; i < format.size(); ++i) {
        const Char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        if (format[i + 1] == '%') {
            out += c;
            ++i;
            continue;
        }
        // Flags, width and precision up to the conversion letter.
        std::size_t j = i + 1;
        while (j < format.size() && !letter(format[j])) ++j;
        if (j >= format.size()) {
            out.append(format.substr(i));
            break;
        }
        if (next != std::end(args)) out += *next++;
        i = j;
    }
    return out;
}

}  // namespace jx
