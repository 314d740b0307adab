// Bytes and texts on the lines peer processes and tests exchange: lowercase
// hexadecimal, "-" for nothing, words separated by single spaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ombrix::testsupport {

std::string Hex(const void* data, size_t n);
// Stops at the first pair that is not hexadecimal.
std::vector<uint8_t> Unhex(const std::string& s);
// UTF-16 text as little-endian bytes.
std::string Hex16(const std::u16string& text);
std::u16string Unhex16(const std::string& s);
std::vector<std::string> Words(const std::string& line);

}  // namespace ombrix::testsupport
