/*
 * Converts bytes and UTF-16 text to lowercase hex words and back, and splits protocol lines into
 * words at single spaces.
 */
#include "testsupport/HexLine.h"

#include <cctype>

namespace ombrix::testsupport {

std::string Hex(const void* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    const auto* b = static_cast<const uint8_t*>(data);
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[b[i] >> 4]);
        s.push_back(digits[b[i] & 15]);
    }
    // An empty input becomes "-", so an empty field still makes a word in a line.
    return s.empty() ? "-" : s;
}

std::vector<uint8_t> Unhex(const std::string& s) {
    std::vector<uint8_t> out;
    if (s == "-") return out;
    // Reading stops at the first pair that is not hex, and a lone last digit is ignored: "0a1zz"
    // gives {0x0a}.
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(s[i])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 1])))
            break;
        out.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string Hex16(const std::u16string& text) {
    std::vector<uint8_t> b;
    for (char16_t u : text) {
        // Each UTF-16 unit is written low byte first: u"A" gives "4100".
        b.push_back(uint8_t(u & 0xFF));
        b.push_back(uint8_t(u >> 8));
    }
    return Hex(b.data(), b.size());
}

std::u16string Unhex16(const std::string& s) {
    const auto b = Unhex(s);
    std::u16string t;
    for (size_t i = 0; i + 1 < b.size(); i += 2) t.push_back(char16_t(b[i] | (b[i + 1] << 8)));
    return t;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> w;
    size_t p = 0;
    while (p < line.size()) {
        size_t q = line.find(' ', p);
        if (q == std::string::npos) q = line.size();
        // Each space ends a word, so two spaces in a row give an empty word; a trailing space adds
        // none, and an empty line gives no words.
        w.push_back(line.substr(p, q - p));
        p = q + 1;
    }
    return w;
}

}  // namespace ombrix::testsupport
