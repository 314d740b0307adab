// Text encodings of the program's files: UTF-16 (either byte order) or UTF-8
// with a byte-order mark, or 8-bit text without one. Inside, texts are UTF-8.
#pragma once

#include "foundation/Funbase.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

enum class TextEncoding { Utf16Le, Utf16Be, Utf8Bom, EightBit };

struct DecodedText {
    std::string text;  // UTF-8
    TextEncoding encoding = TextEncoding::EightBit;
    std::size_t badSequences = 0;  // replaced by U+FFFD
};

// Detects the byte-order mark and decodes; never fails (bad sequences are
// replaced and counted). 8-bit text is taken as UTF-8.
DecodedText DecodeTextBytes(std::string_view bytes);

using jx::Utf16ToUtf8;
using jx::Utf8ToUtf16;

// UTF-16 little-endian bytes with the byte-order mark.
std::string EncodeUtf16LeWithBom(std::string_view utf8);

// Splits at CR LF, LF or CR; a final line ending adds no empty line.
std::vector<std::string> SplitLines(std::string_view text);

// Reads a whole file; false (with errno text in error) when it cannot be read.
bool ReadFileBytes(const std::string& path, std::string& bytes, std::string* error = nullptr);

// Replaces path atomically: temp file in the same folder, fsync, rename.
// The temp file is "<path>.tmp<digits>".
bool WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode,
                     std::string* error = nullptr);

// Removes the temp files WriteFileAtomic left for path when the program was
// killed while writing (the file itself is whole either way). Only for files
// this program alone writes.
void RemoveUnfinishedWrites(const std::string& path);

}  // namespace ombrix
