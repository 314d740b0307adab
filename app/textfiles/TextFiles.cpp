/*
 * Turns file bytes into UTF-8 text by their byte-order mark, and UTF-8 back into UTF-16
 * little-endian bytes; it also splits text into lines and reads and writes whole files.
 * DecodeTextBytes picks a decoder from the leading bytes and passes the rest to one of two
 * helpers, which add each bad sequence to the same counter. Writes go to a temp file beside the
 * target, which is synced and then renamed over it, so readers see either the old bytes or the new
 * ones. RemoveUnfinishedWrites deletes temp files with that name pattern left behind by an
 * interrupted write.
 */
#include "textfiles/TextFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace ombrix {

namespace {

using jx::AppendUtf8;
using jx::NextUtf8;

constexpr char32_t kReplacement = 0xFFFD;

// NextUtf8 advances i and flags a bad sequence in b; every code point it returns is appended,
// including the one for a flagged sequence, and bad counts the flags.
std::string Utf8Clean(std::string_view text, std::size_t& bad) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool b = false;
        char32_t cp = NextUtf8(text, i, b);
        if (b) ++bad;
        AppendUtf8(out, cp);
    }
    return out;
}

std::string Utf16BytesToUtf8(std::string_view bytes, bool bigEndian, std::size_t& bad) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // Bytes are paired into 16-bit units, and the i + 1 bound leaves an odd last byte out.
    // Little-endian bytes 0x41 0x00 give unit 0x0041.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        units.push_back(static_cast<char16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a)));
    }
    std::string out = Utf16ToUtf8(units, &bad);
    // A lone trailing byte counts as one more bad sequence and shows as one U+FFFD after the rest.
    if (bytes.size() % 2 != 0) {
        ++bad;
        AppendUtf8(out, kReplacement);
    }
    return out;
}

}  // namespace

DecodedText DecodeTextBytes(std::string_view bytes) {
    DecodedText d;
    // FF FE is tested before FE FF and EF BB BF, and the mark is cut off before decoding. Without
    // a mark the bytes are read as UTF-8, and EightBit only records that there was none.
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
        d.encoding = TextEncoding::Utf16Le;
        d.text = Utf16BytesToUtf8(bytes.substr(2), false, d.badSequences);
    } else if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') {
        d.encoding = TextEncoding::Utf16Be;
        d.text = Utf16BytesToUtf8(bytes.substr(2), true, d.badSequences);
    } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        d.encoding = TextEncoding::Utf8Bom;
        d.text = Utf8Clean(bytes.substr(3), d.badSequences);
    } else {
        d.encoding = TextEncoding::EightBit;
        d.text = Utf8Clean(bytes, d.badSequences);
    }
    return d;
}

std::string EncodeUtf16LeWithBom(std::string_view utf8) {
    std::u16string units = Utf8ToUtf16(utf8);
    std::string out;
    out.reserve(2 + units.size() * 2);
    out += "\xFF\xFE";
    for (char16_t u : units) {
        // Each unit is written low byte first; a surrogate pair is two units, or four bytes.
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            lines.emplace_back(text.substr(start, i - start));
            // A CR directly followed by LF is one line end, so "a\r\nb" gives two lines, not
            // three.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    // Text after the last line end forms a line. A trailing end adds none, and "" gives no lines.
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

bool ReadFileBytes(const std::string& path, std::string& bytes, std::string* error) {
    bytes.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error != nullptr) *error = std::strerror(errno);
        return false;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // An interrupted read is retried. A real error drops the partial bytes, so callers get
            // either the whole file or nothing.
            if (errno == EINTR) continue;
            if (error != nullptr) *error = std::strerror(errno);
            ::close(fd);
            bytes.clear();
            return false;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

bool WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode,
                     std::string* error) {
    auto fail = [&](const char* what) {
        if (error != nullptr) *error = std::string(what) + ": " + std::strerror(errno);
        return false;
    };
    std::random_device rd;
    // The suffix is one to six random decimal digits; O_EXCL makes create fail rather than reuse a
    // name that already exists.
    const std::string tmp = path + ".tmp" + std::to_string(rd() % 1000000);
    // mode applies only to the new file and is reduced by the process umask; rename then carries
    // it over to path.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail("create");
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved because close and unlink may change it before fail formats the
            // message.
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = e;
            return fail("write");
        }
        off += static_cast<std::size_t>(n);
    }
    // The descriptor is closed whether or not the sync worked; the first error is reported.
    int syncError = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && syncError == 0) syncError = errno;
    if (syncError != 0) {
        ::unlink(tmp.c_str());
        errno = syncError;
        return fail("sync");
    }
    // Within one folder, rename replaces path in a single step; it comes after the sync, so the
    // data is on disk before the name points at it.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return fail("rename");
    }
    return true;
}

void RemoveUnfinishedWrites(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path file(path);
    const std::string prefix = file.filename().string() + ".tmp";
    // Errors go into ec and are ignored, so an unreadable folder just removes nothing.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        // Only "<name>.tmp" followed by one or more digits matches. For f.dat, f.dat.tmp42 is
        // removed, while f.dat.tmp and f.dat.tmpx are kept.
        if (name.size() <= prefix.size() || !name.starts_with(prefix)) continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        fs::remove(entry.path(), ec);
    }
}

}  // namespace ombrix
