// UTF-8 / UTF-16 conversions and the small text helpers of the library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace parlovine {

// Folders given by the host end with this separator.
inline constexpr char16_t kPathSep = u'/';

std::u16string FromUtf8(std::string_view s);
std::string ToUtf8(std::u16string_view s);
// printf-like filling of the program's texts: %d takes the next integer, %s the
// next text; other characters stay. Missing arguments leave the marker out.
std::u16string FormatText(std::u16string_view format, std::initializer_list<std::u16string> args);
std::u16string ToText(int64_t value);

}  // namespace parlovine
