/*
 * Writes the history stylesheet MessageLog.xsl into a folder, with its five column-header
 * variables filled in with localised text. PrepareMessageLogXsl extracts the resource when the
 * file is missing, rewrites the headers and saves the result as UTF-16LE with a byte-order mark,
 * replacing the file through a temporary file and a rename. When the file cannot be replaced, the
 * bytes go to MessageLog.xsl.update, and a later UpdateMessageLogXsl moves them in.
 * LocalisedMessageLogXsl applies the same header rewrite to a resource in memory.
 */
#include "parlovine_model/MessageLogXsl.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "foundation/Funbase.h"
#include "parlovine_model/TextUtil.h"

namespace parlovine {
namespace {

namespace fs = std::filesystem;

// Order matters: entry i takes text(4200 + i), so ColumnHeader_Date gets 4200 and
// ColumnHeader_Message gets 4204.
const char* const kNames[] = {"ColumnHeader_Date", "ColumnHeader_Time", "ColumnHeader_From",
                              "ColumnHeader_To", "ColumnHeader_Message"};

// Text of a file in UTF-16 (with its mark) or UTF-8.
std::u16string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string b = ss.str();
    // Only a little-endian mark selects UTF-16; an odd last byte is dropped by the loop bound.
    // Anything else is read as UTF-8, minus an optional UTF-8 mark.
    if (b.size() >= 2 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) == 0xFE) {
        std::u16string out;
        for (size_t i = 2; i + 1 < b.size(); i += 2)
            out.push_back(static_cast<char16_t>(static_cast<uint8_t>(b[i]) |
                                                (static_cast<uint8_t>(b[i + 1]) << 8)));
        return out;
    }
    size_t start = b.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    return jx::Utf8ToUtf16(std::string_view(b).substr(start));
}

// Controls other than tab are dropped, so a line end in a header cannot split the one-line
// variable.
std::u16string Escape(const std::u16string& s) {
    std::u16string out;
    for (char16_t c : s) {
        if (c == u'<')
            out += u"&lt;";
        else if (c == u'>')
            out += u"&gt;";
        else if (c == u'&')
            out += u"&amp;";
        else if (c >= 0x20 || c == u'\t')
            out.push_back(c);
    }
    return out;
}

// The target keeps either its old bytes or all of the new ones. A short write or a failed fsync or
// rename counts as failure and removes the temporary file.
bool WriteAtomic(const fs::path& path, const std::string& bytes) {
    fs::path tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              ::fsync(fd) == 0;
    ::close(fd);
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

// A missing file counts as writable, since WriteAtomic creates it.
bool Writable(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return true;
    return ::access(p.c_str(), W_OK) == 0;
}

// Line by line, as the stylesheet keeps one variable a line.
std::u16string WithHeaders(const std::u16string& all, const TextFn& text) {
    std::vector<std::u16string> lines;
    size_t pos = 0;
    // The `<=` yields a final empty line after a trailing newline. For example, "a\r\nb\n" splits
    // into "a", "b" and "", and rejoins as "a\r\nb\r\n", so every line end comes out as CRLF.
    while (pos <= all.size()) {
        size_t nl = all.find(u'\n', pos);
        std::u16string line =
            all.substr(pos, nl == std::u16string::npos ? std::u16string::npos : nl - pos);
        if (!line.empty() && line.back() == u'\r') line.pop_back();
        lines.push_back(line);
        if (nl == std::u16string::npos) break;
        pos = nl + 1;
    }
    for (int i = 0; i < 5; ++i) {
        const std::u16string open = u"<xsl:variable name='" + jx::Utf8ToUtf16(kNames[i]) + u"'>";
        const std::u16string close = u"</xsl:variable>";
        for (std::u16string& line : lines) {
            const size_t o = line.find(open);
            // A line is replaced only when it holds both tags in that order. The whole line is
            // replaced, so its indentation is lost.
            if (o == std::u16string::npos ||
                line.find(close, o + open.size()) == std::u16string::npos)
                continue;
            // Without a text function the header is left empty.
            line = open + Escape(text ? text(4200 + i) : std::u16string()) + close;
        }
    }
    std::u16string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        joined += lines[i];
        if (i + 1 < lines.size()) joined += u"\r\n";
    }
    return joined;
}

}  // namespace

std::string LocalisedMessageLogXsl(const std::string& resource, const TextFn& text) {
    return jx::Utf16ToUtf8(WithHeaders(jx::Utf8ToUtf16(resource), text));
}

bool PrepareMessageLogXsl(const fs::path& folder, const std::string& resource, const TextFn& text,
                          const XslLogFn& log) {
    const fs::path xsl = folder / "MessageLog.xsl";
    std::error_code ec;
    if (!fs::exists(xsl, ec)) {
        if (resource.empty() || !WriteAtomic(xsl, resource)) {
            if (log) log(0, "Extract MESSAGELOGXSL to " + xsl.string() + " failed");
            return false;
        }
    }
    // The file is read back even when it was just extracted, so it is always written with
    // localised headers.
    const std::u16string joined = WithHeaders(ReadText(xsl), text);
    std::string bytes = "\xFF\xFE";
    for (char16_t c : joined) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    // A stylesheet that cannot be replaced now is replaced at the next login.
    if (Writable(xsl) && WriteAtomic(xsl, bytes)) return true;
    fs::path update = folder / "MessageLog.xsl.update";
    return WriteAtomic(update, bytes);
}

void UpdateMessageLogXsl(const fs::path& folder, const std::string& resource, const TextFn& text,
                         const XslLogFn& log) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        fs::create_directories(folder, ec);
        fs::permissions(folder, fs::perms::owner_all, ec);
    }
    const fs::path xsl = folder / "MessageLog.xsl";
    // An existing stylesheet is not relocalised here; only a missing one is prepared.
    if (!fs::exists(xsl, ec)) PrepareMessageLogXsl(folder, resource, text, log);
    const fs::path update = folder / "MessageLog.xsl.update";
    if (fs::exists(update, ec)) {
        std::ifstream in(update, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        // The update file is removed only after the stylesheet was replaced, so a failed
        // replacement is retried on the next call.
        if (Writable(xsl) && WriteAtomic(xsl, ss.str())) fs::remove(update, ec);
    }
}

}  // namespace parlovine
