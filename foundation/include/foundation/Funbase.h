// Small byte and text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace jx {

// Zeroes size bytes of buffer and copies min(len, size) characters (no terminator
// beyond the zeroing); returns the count copied, 0 for no buffer or empty text.
int StrToBuffer(std::string_view s, void* buffer, size_t size);
// A zero-filled copy of s with its terminator; returns the length.
int StrToNewPChar(std::string_view s, std::unique_ptr<char[]>& p);
// Two upper-case hexadecimal digits per byte, no separators.
void BytesToHex(const void* data, size_t count, std::string& s);
std::string BytesToHex(const void* data, size_t count);
// dest[i] = src[i mod srcLen] xor mask[i mod maskLen]; dest may be src.
void XorBuffers(const void* src, const void* mask, void* dest, size_t srcLen, size_t maskLen,
                size_t count);
// True when the count bytes are equal (true for count 0).
bool CompareBytes(const void* a, const void* b, size_t count);
// Folder of the running program, ending with '/'.
void GetAppDir(std::string& s);
// System temporary folder, ending with '/'.
std::string GetTempDir();
// Creates a new empty file with the prefix "jx" in the temporary folder (mode 0600);
// false when it could not be created.
bool GetTempFile(std::string& s);

// UTF-8 and UTF-16 text. Malformed input becomes U+FFFD and is counted in *bad.
std::string Utf16ToUtf8(std::u16string_view text, size_t* bad = nullptr);
std::u16string Utf8ToUtf16(std::string_view text, size_t* bad = nullptr);
// Appends one code point as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);
// Decodes the UTF-8 sequence at text[i] and advances i; U+FFFD with bad set on error.
char32_t NextUtf8(std::string_view text, size_t& i, bool& bad);

}  // namespace jx
