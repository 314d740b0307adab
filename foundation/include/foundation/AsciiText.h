// ASCII case and blanks of protocol words, keys and file names. Only A-Z, a-z and
// the six C blanks count, whatever the process locale: the C functions fold other
// bytes in some locales (a Turkish "i" stays lower) and would change what matches.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace jx {

inline constexpr std::string_view kAsciiBlanks = " \t\n\v\f\r";

constexpr char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
constexpr char16_t AsciiLower(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}
constexpr char16_t AsciiUpper(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

inline std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = AsciiLower(c);
    return out;
}
inline std::string AsciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = AsciiUpper(c);
    return out;
}
inline std::u16string AsciiLower(std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out) c = AsciiLower(c);
    return out;
}

// Equal but for ASCII case.
constexpr bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

constexpr bool IStartsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

// Where needle first stands in hay but for ASCII case; npos when nowhere.
constexpr std::size_t IFind(std::string_view hay, std::string_view needle) {
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        if (IEquals(hay.substr(i, needle.size()), needle)) return i;
    }
    return std::string_view::npos;
}

// s without the blanks (by default the six C ones) at its start, its end, or both.
constexpr std::string_view AsciiTrimStart(std::string_view s,
                                          std::string_view blanks = kAsciiBlanks) {
    const std::size_t b = s.find_first_not_of(blanks);
    return s.substr(b == std::string_view::npos ? s.size() : b);
}
constexpr std::string_view AsciiTrimEnd(std::string_view s,
                                        std::string_view blanks = kAsciiBlanks) {
    const std::size_t e = s.find_last_not_of(blanks);
    return s.substr(0, e == std::string_view::npos ? 0 : e + 1);
}
constexpr std::string_view AsciiTrim(std::string_view s, std::string_view blanks = kAsciiBlanks) {
    return AsciiTrimEnd(AsciiTrimStart(s, blanks), blanks);
}

}  // namespace jx
