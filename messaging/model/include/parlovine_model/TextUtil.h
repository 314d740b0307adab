// The small text helpers of the library (UTF-8/16 conversion is jx::Utf8ToUtf16).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace parlovine {

// Folders given by the host end with this separator.
inline constexpr char16_t kPathSep = u'/';

// Fills a language text as the program does (foundation/TextFill.h): each
// conversion, %8.2f included, takes the next argument already written out.
std::u16string FormatText(std::u16string_view format, std::initializer_list<std::u16string> args);
std::u16string ToText(int64_t value);

}  // namespace parlovine
