/*
 * Byte and text helpers: copying text into fixed buffers, hex output, XOR of repeating buffers,
 * finding the program and temp directories, and converting between UTF-8 and UTF-16. AppendUtf8
 * writes one code point and NextUtf8 reads one, flagging malformed input. The two converters chain
 * these helpers, so bad input becomes U+FFFD and is counted rather than ending the conversion.
 */
#include "foundation/Funbase.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace jx {

// Zeroes all size bytes, then copies at most size bytes. No terminator is added when s fills the
// buffer: "abcd" into 4 bytes returns 4 with no zero after it.
int StrToBuffer(std::string_view s, void* buffer, size_t size) {
    if (!buffer) return 0;
    std::memset(buffer, 0, size);
    if (s.empty()) return 0;
    const size_t n = std::min(s.size(), size);
    std::memcpy(buffer, s.data(), n);
    return static_cast<int>(n);
}

// Returns the length without the terminator; an empty s still yields a one-byte zero buffer.
int StrToNewPChar(std::string_view s, std::unique_ptr<char[]>& p) {
    p = std::make_unique<char[]>(s.size() + 1);  // value-initialised: zero-filled
    if (!s.empty()) std::memcpy(p.get(), s.data(), s.size());
    return static_cast<int>(s.size());
}

void BytesToHex(const void* data, size_t count, std::string& s) {
    static const char kDigits[] = "0123456789ABCDEF";
    const auto* p = static_cast<const uint8_t*>(data);
    s.resize(count * 2);
    for (size_t i = 0; i < count; ++i) {
        // Upper-case digits, high nibble first: 0x3A gives "3A".
        s[2 * i] = kDigits[p[i] >> 4];
        s[2 * i + 1] = kDigits[p[i] & 15];
    }
}

std::string BytesToHex(const void* data, size_t count) {
    std::string s;
    BytesToHex(data, count, s);
    return s;
}

void XorBuffers(const void* src, const void* mask, void* dest, size_t srcLen, size_t maskLen,
                size_t count) {
    // A zero srcLen or maskLen would make the modulo below divide by zero, so nothing is written.
    if (count == 0 || srcLen == 0 || maskLen == 0) return;
    const auto* s = static_cast<const uint8_t*>(src);
    const auto* m = static_cast<const uint8_t*>(mask);
    auto* d = static_cast<uint8_t*>(dest);
    // In place with a repeating source, the source bytes would be overwritten
    // before they are reused: work from a copy.
    std::vector<uint8_t> copy;
    if (srcLen < count && d < s + srcLen && s < d + count) {
        copy.assign(s, s + srcLen);
        s = copy.data();
    }
    std::vector<uint8_t> maskCopy;
    if (maskLen < count && d < m + maskLen && m < d + count) {
        maskCopy.assign(m, m + maskLen);
        m = maskCopy.data();
    }
    // Source and mask repeat cyclically: with srcLen 2, maskLen 3 and count 4, source bytes
    // 0,1,0,1 meet mask bytes 0,1,2,0.
    for (size_t i = 0; i < count; ++i) d[i] = s[i % srcLen] ^ m[i % maskLen];
}

bool CompareBytes(const void* a, const void* b, size_t count) {
    // A count of 0 compares equal even for null pointers, because memcmp is never called.
    return count == 0 || std::memcmp(a, b, count) == 0;
}

void GetAppDir(std::string& s) {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    // The result keeps its trailing slash, e.g. "/opt/app/bin/"; a failed readlink falls back to
    // "./".
    if (n <= 0) {
        s = "./";
        return;
    }
    std::string path(buf.data(), static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    s = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string GetTempDir() {
    const char* env = std::getenv("TMPDIR");
    std::string dir = (env && *env) ? env : "/tmp";
    // dir is never empty here, so back() is valid.
    if (dir.back() != '/') dir += '/';
    return dir;
}

// The file is created and closed but not removed, so the caller must delete it; on failure s is
// cleared.
bool GetTempFile(std::string& s) {
    std::string templ = GetTempDir() + "jxXXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const int fd = mkstemp(buf.data());  // creates with mode 0600
    if (fd < 0) {
        s.clear();
        return false;
    }
    close(fd);
    s = buf.data();
    return true;
}

namespace {
constexpr char32_t kReplacement = 0xFFFD;
}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

char32_t NextUtf8(std::string_view text, std::size_t& i, bool& bad) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    bad = false;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // The lead byte sets the length and the smallest code point that length may carry, so overlong
    // forms such as C0 80 are refused below.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        bad = true;
        return kReplacement;
    }
    // A truncated or broken sequence consumes only the lead byte, so the bytes after it are read
    // again as characters of their own.
    if (i + len > text.size()) {
        ++i;
        bad = true;
        return kReplacement;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            bad = true;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    // An overlong, out-of-range or surrogate value consumes the whole sequence, unlike the cases
    // above.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        bad = true;
        return kReplacement;
    }
    return cp;
}

std::string Utf16ToUtf8(std::u16string_view text, std::size_t* bad) {
    std::string out;
    out.reserve(text.size());
    std::size_t errors = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // D83D DE00: (0x3D << 10) + 0x200 + 0x10000 gives 0x1F600.
            u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // A lone surrogate becomes U+FFFD; *bad is added to, never reset.
            u = kReplacement;
            ++errors;
        }
        AppendUtf8(out, u);
    }
    if (bad != nullptr) *bad += errors;
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text, std::size_t* bad) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool b = false;
        char32_t cp = NextUtf8(text, i, b);
        if (b && bad != nullptr) ++*bad;
        if (cp >= 0x10000) {
            // 0x1F600 becomes 0xF600, split into D800 + 0x3D and DC00 + 0x200.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

}  // namespace jx
