// Mending a history file: a damaged end cut back to the last whole message, a file
// of another shape read whole and rewritten, a file that is no history set aside.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "HistoryFile.h"
#include "foundation/Funbase.h"

namespace parlovine::histfile {

// A killed append, or a file cut or damaged at its end: only the end is read, back
// to the last message that was written whole, and mended in place; every byte before
// it stays as it was. False when the head is not of the shape appends need.
bool THistoryFile::RepairTail(const LogFn& log) {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_size < 4) return false;
    // Half a character at the end is damage too.
    const uint64_t size = static_cast<uint64_t>(st.st_size) & ~uint64_t{1};
    std::vector<Attr> attrs;
    if (!ReadHead(size, attrs)) return false;
    const uint64_t bodyStart = headOffset_ + headUnits_ * 2;
    if (size < bodyStart) return false;
    const size_t closeUnits = kClose.size() + kTrailer.size();
    // The closing tag of the last whole append, with what a killed append left after it.
    uint64_t cut = 0;
    bool closed = false;
    // Where zeros begin (a power loss), else the end: the search for the last whole
    // message stays below it.
    uint64_t sound = size;
    {
        const uint64_t lo = size - bodyStart > kTailProbe ? size - kTailProbe : bodyStart;
        const std::string bytes = PRead(fd_, lo, static_cast<size_t>(size - lo));
        const std::u16string tail = Units(bytes.data(), bytes.size());
        size_t at = tail.rfind(kClose + u"<?p ");
        const bool cutShort = at != std::u16string::npos;
        if (!cutShort) at = tail.rfind(kClose);
        if (const size_t nul = tail.find(u'\0'); nul != std::u16string::npos) {
            sound = lo + nul * 2;
        } else if (at != std::u16string::npos && SamePage(lo + at * 2, closeUnits * 2)) {
            cut = lo + at * 2 + kClose.size() * 2;
            closed = true;
            // A killed append's message is kept beside the file, as any cut end is.
            if (cutShort &&
                !KeepAside(tail.substr(at + kClose.size()), ".damaged-end-", false, log))
                return false;
        }
    }
    // Else back, a window at a time, to the end of the last whole message (or the
    // start tag): what follows it is the damage.
    for (uint64_t hi = sound; !closed;) {
        const uint64_t lo = hi - bodyStart > kTailProbe ? hi - kTailProbe : bodyStart;
        const uint64_t to = std::min(sound, hi + 32);
        const std::string bytes = PRead(fd_, lo, static_cast<size_t>(to - lo));
        const std::u16string window = Units(bytes.data(), bytes.size());
        const size_t at = window.rfind(u"</Message>");
        if (at != std::u16string::npos) {
            cut = lo + (at + 10) * 2;
            break;
        }
        if (lo == bodyStart) {
            cut = bodyStart;
            break;
        }
        hi = lo;
    }
    if (!closed) {
        // A message that was cut is kept beside the file, not thrown away.
        const std::string damaged = PRead(fd_, cut, static_cast<size_t>(size - cut));
        if (!KeepAside(Units(damaged.data(), damaged.size()), ".damaged-end-", false, log))
            return false;
        std::u16string close = u"\r\n";
        while (!SamePage(cut + (close.size()) * 2, closeUnits * 2)) close += u' ';
        close += kClose;
        if (!PWriteAll(fd_, Bytes(close), cut)) return Fail(log, "repair failed");
        cut += close.size() * 2;
    }
    if (::ftruncate(fd_, static_cast<off_t>(cut)) != 0 || ::fdatasync(fd_) != 0)
        return Fail(log, "repair failed");
    Note(log, 1,
         "Messagelog file " + path_.string() + ": damaged end mended, " +
             std::to_string(static_cast<uint64_t>(st.st_size) -
                            std::min<uint64_t>(cut, st.st_size)) +
             " bytes after the last whole message dropped");
    return true;
}

// What a mend drops, when it holds (part of) a message, goes beside the file as
// "<n>.xml.damaged-end-<time>". False when it could not be kept.
bool THistoryFile::KeepAside(const std::u16string& lost, const std::string& what, bool anyText,
                             const LogFn& log) {
    const bool text =
        anyText && lost.find_first_not_of(std::u16string(u" \t\r\n\0", 5)) != std::u16string::npos;
    if (!text && lost.find(u"<Message") == std::u16string::npos) return true;
    const fs::path aside = AsideName(what);
    int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool kept = fd >= 0 && PWriteAll(fd, "\xFF\xFE" + Bytes(lost), 0) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (kept)
        Note(log, 1,
             std::string(anyText ? "Damaged part" : "Damaged end") + " of Messagelog file " +
                 path_.string() + " kept as " + aside.string());
    return kept;
}

// A file the fast path cannot take: read it whole once. A well-formed history is
// rewritten in the form appends need; anything else is set aside and started anew.
bool THistoryFile::Recover(const LogFn& log, fs::path* setAside) {
    pugi::xml_document doc;
    pugi::xml_parse_result r = doc.load_file(path_.c_str(), kParse, pugi::encoding_auto);
    pugi::xml_node root = doc.document_element();
    if (!r || std::string(root.name()) != "Log") {
        if (!r)
            Note(log, 0,
                 "Open Messagelog file " + path_.string() + " failed! Error=" + r.description());
        else
            Note(log, 0, "Invalid Messagelog file " + path_.string() + ", \"Log\" Node not exist.");
        return SetAside(log, setAside);
    }
    std::vector<Attr> attrs;
    bool first = false;
    for (pugi::xml_attribute a : root.attributes()) {
        std::u16string value = Escape(jx::Utf8ToUtf16(a.value()), true);
        if (std::string(a.name()) == "FirstSessionID") first = true;
        attrs.push_back({jx::Utf8ToUtf16(a.name()), value});
    }
    if (!first) attrs.insert(attrs.begin(), {u"FirstSessionID", u"1"});
    // Written with the escaping an append uses, so that a carriage return stays one.
    std::u16string body;
    for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
        Print(n, body);
        body += u"\r\n";
    }
    if (!WriteWhole(attrs, body, true, log)) return false;
    return Probe();
}

void THistoryFile::Print(pugi::xml_node n, std::u16string& out) {
    switch (n.type()) {
        case pugi::node_element:
            out += u"<" + jx::Utf8ToUtf16(n.name());
            for (pugi::xml_attribute a : n.attributes())
                out += u" " + jx::Utf8ToUtf16(a.name()) + u"=\"" +
                       Escape(jx::Utf8ToUtf16(a.value()), true) + u"\"";
            if (!n.first_child()) {
                out += u"/>";
                return;
            }
            out += u">";
            for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) Print(c, out);
            out += u"</" + jx::Utf8ToUtf16(n.name()) + u">";
            return;
        case pugi::node_pcdata:
        case pugi::node_cdata:
            out += Escape(jx::Utf8ToUtf16(n.value()), false);
            return;
        default:
            return;
    }
}

bool THistoryFile::SetAside(const LogFn& log, fs::path* setAside) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    const fs::path aside = AsideName(".damaged-");
    if (::rename(path_.c_str(), aside.c_str()) != 0) {
        Note(log, 0, "Messagelog file " + path_.string() + " could not be set aside");
        return false;
    }
    Note(log, 1, "Damaged Messagelog file " + path_.string() + " kept as " + aside.string());
    if (setAside) *setAside = aside;
    return WriteWhole(NewAttrs(), u"", false, log) && Probe();
}

}  // namespace parlovine::histfile
