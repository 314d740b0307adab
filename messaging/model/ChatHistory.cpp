#include "parlovine_model/ChatHistory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/Funbase.h"
#include "parlovine_model/TextUtil.h"

namespace parlovine {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kParse =
    pugi::parse_default | pugi::parse_declaration | pugi::parse_pi | pugi::parse_comments;
// Writes that stay inside one page of the page cache are never torn by a killed process.
constexpr uint64_t kPage = 4096;
// Room left in a rewritten start tag, so that later session numbers fit in place.
constexpr size_t kHeadRoom = 16;
// What is looked at of a file's head and tail when it is opened (the tail holds more
// than one message, so that an append cut short is seen).
constexpr size_t kProbe = 8192;
constexpr size_t kTailProbe = 64 * 1024;

const std::u16string kClose = u"</Log>";
// Ends the place-holder instruction that a new message is written inside of.
const std::u16string kTrailer = u"<?c?>\r\n";

// Classic defaults of the system colour indexes a font colour may name.
uint32_t SystemColour(uint32_t index) {
    switch (index) {
        case 5:   // window
        case 14:  // highlighted text
            return 0xFFFFFF;
        case 13:  // highlight
            return 0xD77800;
        case 15:  // button face
            return 0xF0F0F0;
        case 17:  // grey text
            return 0x6D6D6D;
        default:  // window text, button text and the rest
            return 0x000000;
    }
}

std::string Bytes(const std::u16string& s) {
    std::string b;
    b.reserve(s.size() * 2);
    for (char16_t c : s) {
        b.push_back(static_cast<char>(c & 0xFF));
        b.push_back(static_cast<char>(c >> 8));
    }
    return b;
}

std::u16string Units(const char* p, size_t n) {
    std::u16string s;
    s.reserve(n / 2);
    for (size_t i = 0; i + 1 < n; i += 2)
        s.push_back(static_cast<char16_t>(static_cast<uint8_t>(p[i]) |
                                          (static_cast<uint8_t>(p[i + 1]) << 8)));
    return s;
}

bool PWriteAll(int fd, const std::string& bytes, uint64_t offset) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::pwrite(fd, p, left, static_cast<off_t>(offset));
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

std::string PRead(int fd, uint64_t offset, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

bool SamePage(uint64_t offset, uint64_t length) {
    return offset / kPage == (offset + length - 1) / kPage;
}

std::string Two(int v) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

bool IsSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

std::u16string Clean(const std::u16string& text) {
    std::u16string clean;
    clean.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            clean.push_back(c);
            clean.push_back(text[++i]);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            clean.push_back(0xFFFD);
        } else if ((c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) || c == 0xFFFE || c == 0xFFFF) {
            continue;
        } else {
            clean.push_back(c);
        }
    }
    return clean;
}

// Markup-free text; '>' is always escaped, so "?>" never occurs in what is written.
std::u16string Escape(const std::u16string& text, bool attribute) {
    std::u16string out;
    out.reserve(text.size() + 16);
    for (char16_t c : Clean(text)) {
        switch (c) {
            case u'&':
                out += u"&amp;";
                break;
            case u'<':
                out += u"&lt;";
                break;
            case u'>':
                out += u"&gt;";
                break;
            case u'"':
                out += attribute ? u"&quot;" : u"\"";
                break;
            case u'\r':
                out += u"&#13;";
                break;
            case u'\n':
                out += attribute ? u"&#10;" : u"\n";
                break;
            case u'\t':
                out += attribute ? u"&#9;" : u"\t";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

struct Attr {
    std::u16string name, value;
};

// The attributes of a start tag's inside ("Log a=\"1\" b='2'"); false when malformed.
bool ParseAttrs(const std::u16string& inside, std::vector<Attr>& out) {
    size_t i = 3;  // after "Log"
    while (true) {
        while (i < inside.size() && IsSpace(inside[i])) ++i;
        if (i >= inside.size()) return true;
        size_t eq = inside.find(u'=', i);
        if (eq == std::u16string::npos) return false;
        std::u16string name = inside.substr(i, eq - i);
        while (!name.empty() && IsSpace(name.back())) name.pop_back();
        i = eq + 1;
        while (i < inside.size() && IsSpace(inside[i])) ++i;
        if (i >= inside.size() || (inside[i] != u'"' && inside[i] != u'\'')) return false;
        const char16_t q = inside[i];
        size_t end = inside.find(q, i + 1);
        if (end == std::u16string::npos || name.empty()) return false;
        out.push_back({name, inside.substr(i + 1, end - i - 1)});
        i = end + 1;
    }
}

int32_t SessionNumber(const std::u16string& text) {
    const std::string t = jx::Utf16ToUtf8(text);
    char* end = nullptr;
    long v = std::strtol(t.c_str(), &end, 10);
    if (t.empty() || end == t.c_str() || *end != 0 || v < 0 || v >= INT32_MAX) return 0;
    return static_cast<int32_t>(v);
}

// The root's attributes of a new file.
std::vector<Attr> NewAttrs() {
    std::vector<Attr> attrs(2);
    attrs[0].name = u"FirstSessionID";
    attrs[0].value = u"1";
    attrs[1].name = u"LastSessionID";
    attrs[1].value = u"0";
    return attrs;
}

std::u16string StartTag(const std::vector<Attr>& attrs) {
    std::u16string tag = u"<Log";
    for (const Attr& a : attrs) tag += u" " + a.name + u"=\"" + a.value + u"\"";
    return tag;
}

}  // namespace

// The one writer of a history file in this process. Appends write the new message
// inside a processing instruction that follows the closing root tag, then turn the
// old closing tag and the instruction's start into blanks with one write inside one
// page: the file is well-formed before, during and after every write. A thread syncs
// the file to disk shortly after each append.
class THistoryFile {
public:
    using LogFn = TChathistory::LogFn;

    explicit THistoryFile(fs::path path) : path_(std::move(path)) {}
    ~THistoryFile() {
        {
            std::lock_guard lock(flushMu_);
            stop_ = true;
        }
        flushCv_.notify_all();
        if (flusher_.joinable()) flusher_.join();
        if (fd_ >= 0) {
            ::fdatasync(fd_);
            ::close(fd_);
        }
    }

    static std::shared_ptr<THistoryFile> Get(const fs::path& path) {
        static std::mutex mu;
        static std::map<std::string, std::weak_ptr<THistoryFile>> files;
        std::error_code ec;
        const std::string key = fs::absolute(path, ec).lexically_normal().string();
        std::lock_guard lock(mu);
        for (auto it = files.begin(); it != files.end();)
            it = it->second.expired() ? files.erase(it) : std::next(it);
        if (auto f = files[key].lock()) return f;
        auto f = std::make_shared<THistoryFile>(path);
        files[key] = f;
        return f;
    }

    // Writes the four-line file of a new history when there is none.
    bool CreateIfMissing(const LogFn& log) {
        std::lock_guard lock(mu_);
        std::error_code ec;
        if (fs::exists(path_, ec) || ec) return true;
        if (log) log(2, "Messagelog file " + path_.string() + " not exist, create it.");
        return WriteWhole(NewAttrs(), u"", false, log);
    }

    // Ready for appends: the head and tail are checked; a file that needs more is read
    // once and rewritten, a damaged one moved aside and started anew.
    bool Ensure(const LogFn& log, fs::path* setAside) {
        std::lock_guard lock(mu_);
        if (ready_) return true;
        std::error_code ec;
        if (!fs::exists(path_, ec)) return WriteWhole(NewAttrs(), u"", false, log) && Probe();
        if (Probe()) return true;
        if (RepairTail(log) && Probe()) return true;
        return Recover(log, setAside);
    }

    // What a window may do on its own thread: a session in a file that needs no mending
    // and no rewrite. False when the file is busy or needs more (then Ensure and
    // BeginSession on a worker).
    bool TryBegin(int32_t own, const LogFn& log, int32_t* session) {
        std::unique_lock lock(mu_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        if (!ready_) {
            std::error_code ec;
            if (!fs::exists(path_, ec) && !WriteWhole(NewAttrs(), u"", false, log)) return false;
            if (!Probe()) return false;
        }
        // A new file's start tag has no room yet: rewriting it is cheap while it is small.
        if (!HeadFits(own) && closeAt_ > 64 * 1024) return false;
        *session = BeginLocked(own, log);
        return *session > 0;
    }

    // Starts a session: LastSessionID + 1, written back with the own number. 0 on failure.
    int32_t BeginSession(int32_t own, const LogFn& log) {
        std::lock_guard lock(mu_);
        return BeginLocked(own, log);
    }

    // The root's attributes as the next session writes them.
    std::vector<Attr> NextAttrs(int32_t own, int32_t* sessionOut) const {
        std::vector<Attr> attrs = attrs_;
        int32_t last = 0;
        bool haveLast = false, haveLogon = false;
        for (Attr& a : attrs) {
            if (a.name == u"LastSessionID") {
                last = SessionNumber(a.value);
                haveLast = true;
            }
        }
        const int32_t session = last + 1;
        for (Attr& a : attrs) {
            if (a.name == u"LastSessionID") a.value = ToText(session);
            if (a.name == u"LogonName") {
                a.value = ToText(own);
                haveLogon = true;
            }
        }
        if (!haveLast) attrs.push_back({u"LastSessionID", ToText(session)});
        if (!haveLogon) attrs.push_back({u"LogonName", ToText(own)});
        if (sessionOut) *sessionOut = session;
        return attrs;
    }

    bool HeadFits(int32_t own) const {
        return StartTag(NextAttrs(own, nullptr)).size() + 1 <= headUnits_;
    }

    int32_t BeginLocked(int32_t own, const LogFn& log) {
        if (!ready_) return 0;
        int32_t session = 0;
        attrs_ = NextAttrs(own, &session);
        std::u16string tag = StartTag(attrs_);
        if (tag.size() + 1 <= headUnits_) {
            tag.append(headUnits_ - tag.size() - 1, u' ');
            tag += u'>';
            if (!PWriteAll(fd_, Bytes(tag), headOffset_)) return Fail(log, "write failed");
            Dirty();
            return session;
        }
        // The number outgrew its room: the file is rewritten once with room to spare.
        const uint64_t bodyStart = headOffset_ + headUnits_ * 2;
        std::u16string body = Units(PRead(fd_, bodyStart, closeAt_ - bodyStart).data(),
                                    static_cast<size_t>(closeAt_ - bodyStart));
        body.erase(0, std::min(body.find_first_not_of(u"\r\n"), body.size()));
        if (!WriteWhole(attrs_, body, true, log) || !Probe()) return Fail(log, "rewrite failed");
        return session;
    }

    // `at` learns where the element starts.
    bool Append(const std::u16string& element, const LogFn& log, uint64_t* at = nullptr) {
        std::lock_guard lock(mu_);
        if (!ready_) return false;
        const uint64_t p = closeAt_;
        // Where the closing tag goes now: after the message, a line break and blanks
        // that keep the next closing tag and its trailer inside one page.
        const uint64_t flipLen = (kClose.size() + 4) * 2;  // "</Log><?p "
        uint64_t next = p + flipLen + (element.size() + 2) * 2;
        size_t pad = 0;
        while (!SamePage(next, (kClose.size() + kTrailer.size()) * 2)) {
            next += 2;
            ++pad;
        }
        const uint64_t trailerAt = next + kClose.size() * 2;
        const uint64_t newEnd = trailerAt + kTrailer.size() * 2;
        // 1. Blanks up to the new end, then the new trailer: still after the root.
        if (newEnd > end_) {
            std::string blanks;
            blanks.reserve(static_cast<size_t>(newEnd - end_));
            for (uint64_t i = end_; i < newEnd; i += 2) blanks.append(" \0", 2);
            if (!PWriteAll(fd_, blanks, end_)) return Fail(log, "write failed");
        }
        if (!PWriteAll(fd_, Bytes(kTrailer), trailerAt)) return Fail(log, "write failed");
        // 2. An instruction opens right after the closing tag; the trailer ends it.
        if (!PWriteAll(fd_, Bytes(u"<?p "), p + kClose.size() * 2))
            return Fail(log, "write failed");
        // 3. The message and the new closing tag inside the instruction.
        std::u16string body = element + u"\r\n" + std::u16string(pad, u' ') + kClose;
        if (!PWriteAll(fd_, Bytes(body), p + flipLen)) return Fail(log, "write failed");
        // 4. The old closing tag and the instruction's start become blanks.
        if (!PWriteAll(fd_, Bytes(u"\r\n        "), p)) return Fail(log, "write failed");
        closeAt_ = next;
        end_ = std::max(end_, newEnd);
        Dirty();
        if (at) *at = p + flipLen;
        return true;
    }

    // Puts `now` where `was` is (of the same length), when it is still there.
    bool Overwrite(uint64_t at, const std::u16string& was, const std::u16string& now,
                   const LogFn& log) {
        std::lock_guard lock(mu_);
        if (!ready_ || was.size() != now.size() || at + was.size() * 2 > closeAt_) return false;
        if (PRead(fd_, at, was.size() * 2) != Bytes(was)) return false;
        if (!PWriteAll(fd_, Bytes(now), at)) return Fail(log, "write failed");
        Dirty();
        return true;
    }

    bool CopyTo(const fs::path& target) {
        std::lock_guard lock(mu_);
        std::error_code ec;
        fs::copy_file(path_, target, fs::copy_options::overwrite_existing, ec);
        return !ec;
    }

    void Flush() { Dirty(); }

private:
    static void Note(const LogFn& log, int32_t level, const std::string& text) {
        if (log) log(level, text);
    }
    bool Fail(const LogFn& log, const std::string& why) {
        if (log) log(0, "Write Messagelog file " + path_.string() + " failed! Error=" + why);
        return false;
    }

    void Dirty() {
        {
            std::lock_guard lock(flushMu_);
            dirty_ = true;
            // A flusher that went idle has returned (it let go of the lock): join it.
            if (idle_ && flusher_.joinable()) flusher_.join();
            idle_ = false;
            if (!flusher_.joinable()) flusher_ = std::thread([this] { FlushLoop(); });
        }
        flushCv_.notify_all();
    }

    // Syncs after appends; ends after a few quiet seconds (the next append starts it again).
    void FlushLoop() {
        std::unique_lock lock(flushMu_);
        while (true) {
            if (!flushCv_.wait_for(lock, std::chrono::seconds(5),
                                   [this] { return stop_ || dirty_; })) {
                idle_ = true;
                return;
            }
            if (stop_) return;
            dirty_ = false;
            lock.unlock();
            int fd = -1;
            {
                std::lock_guard file(mu_);
                if (fd_ >= 0) fd = ::dup(fd_);
            }
            if (fd >= 0) {
                ::fdatasync(fd);
                ::close(fd);
            }
            lock.lock();
        }
    }

    // Reads the head and tail of the open (or now opened) file: true when appends can go
    // straight in.
    bool Probe() {
        ready_ = false;
        if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) return false;
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || st.st_size < 4 || st.st_size % 2 != 0) return false;
        const auto size = static_cast<uint64_t>(st.st_size);
        std::vector<Attr> attrs;
        if (!ReadHead(size, attrs)) return false;
        // The tail: the closing tag, then only blanks and trailers.
        const uint64_t tailStart = size > kTailProbe ? size - kTailProbe : 2;
        const std::string tailBytes = PRead(fd_, tailStart, static_cast<size_t>(size - tailStart));
        const std::u16string tail = Units(tailBytes.data(), tailBytes.size());
        const size_t close = tail.rfind(kClose);
        if (close == std::u16string::npos) return false;
        // Zeros where a message should be: a later page reached the disk before an earlier
        // one (a power loss). Nothing written holds a NUL.
        if (tail.find(u'\0') != std::u16string::npos) return false;
        // An append that was cut short leaves its message inside the instruction: the
        // end is mended before appends go on.
        if (tail.find(kClose + u"<?p ") != std::u16string::npos) return false;
        // Only the trailer right after it, and blanks: nothing else may end an instruction.
        size_t i = close + kClose.size();
        if (tail.compare(i, 5, u"<?c?>") == 0) i += 5;
        for (; i < tail.size(); ++i)
            if (!IsSpace(tail[i])) return false;
        closeAt_ = tailStart + close * 2;
        if (closeAt_ < headOffset_ + headUnits_ * 2) return false;
        if (!SamePage(closeAt_, (kClose.size() + kTrailer.size()) * 2)) return false;
        end_ = size;
        attrs_ = std::move(attrs);
        ready_ = true;
        return true;
    }

    // A killed append, or a file cut or damaged at its end: only the end is read, back
    // to the last message that was written whole, and mended in place; every byte before
    // it stays as it was. False when the head is not of the shape appends need.
    bool RepairTail(const LogFn& log) {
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
                if (cutShort && !KeepAside(tail.substr(at + kClose.size()), log)) return false;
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
            if (!KeepAside(Units(damaged.data(), damaged.size()), log)) return false;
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
    bool KeepAside(const std::u16string& lost, const LogFn& log) {
        if (lost.find(u"<Message") == std::u16string::npos) return true;
        const fs::path aside = AsideName(".damaged-end-");
        int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool kept = fd >= 0 && PWriteAll(fd, "\xFF\xFE" + Bytes(lost), 0) && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (kept)
            Note(log, 1,
                 "Damaged end of Messagelog file " + path_.string() + " kept as " + aside.string());
        return kept;
    }

    // Byte-order mark, a UTF-16 declaration and the root's start tag within the first
    // page; sets where the start tag is.
    bool ReadHead(uint64_t size, std::vector<Attr>& attrs) {
        const std::string headBytes =
            PRead(fd_, 0, static_cast<size_t>(std::min<uint64_t>(size, kProbe)));
        if (headBytes.size() < 2 || static_cast<uint8_t>(headBytes[0]) != 0xFF ||
            static_cast<uint8_t>(headBytes[1]) != 0xFE)
            return false;
        const std::u16string head = Units(headBytes.data() + 2, headBytes.size() - 2);
        if (head.rfind(u"<?xml ", 0) != 0) return false;
        const size_t declEnd = head.find(u"?>");
        if (declEnd == std::u16string::npos ||
            head.substr(0, declEnd).find(u"encoding=\"UTF-16\"") == std::u16string::npos)
            return false;
        // The root's start tag: the first markup that is no instruction or comment.
        size_t at = declEnd + 2;
        while (true) {
            at = head.find(u'<', at);
            if (at == std::u16string::npos || at + 1 >= head.size()) return false;
            if (head[at + 1] == u'?') {
                at = head.find(u"?>", at);
                if (at == std::u16string::npos) return false;
                at += 2;
            } else if (head.compare(at, 4, u"<!--") == 0) {
                at = head.find(u"-->", at);
                if (at == std::u16string::npos) return false;
                at += 3;
            } else {
                break;
            }
        }
        if (head.compare(at, 4, u"<Log") != 0 || at + 4 >= head.size() ||
            !(IsSpace(head[at + 4]) || head[at + 4] == u'>'))
            return false;
        const size_t tagEnd = head.find(u'>', at);
        if (tagEnd == std::u16string::npos || head[tagEnd - 1] == u'/') return false;
        attrs.clear();
        if (!ParseAttrs(head.substr(at + 1, tagEnd - at - 1), attrs)) return false;
        headOffset_ = 2 + at * 2;
        headUnits_ = tagEnd - at + 1;
        return SamePage(headOffset_, headUnits_ * 2) && headOffset_ + headUnits_ * 2 <= size;
    }

    // A file the fast path cannot take: read it whole once. A well-formed history is
    // rewritten in the form appends need; anything else is set aside and started anew.
    bool Recover(const LogFn& log, fs::path* setAside) {
        pugi::xml_document doc;
        pugi::xml_parse_result r = doc.load_file(path_.c_str(), kParse, pugi::encoding_auto);
        pugi::xml_node root = doc.document_element();
        if (!r || std::string(root.name()) != "Log") {
            if (!r)
                Note(
                    log, 0,
                    "Open Messagelog file " + path_.string() + " failed! Error=" + r.description());
            else
                Note(log, 0,
                     "Invalid Messagelog file " + path_.string() + ", \"Log\" Node not exist.");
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

    static void Print(pugi::xml_node n, std::u16string& out) {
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

    bool SetAside(const LogFn& log, fs::path* setAside) {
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

    // A free name beside the file: `what` and the local time.
    fs::path AsideName(const std::string& what) const {
        char stamp[32];
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
        fs::path aside;
        std::error_code ec;
        for (int i = 0; i < 1000; ++i) {
            aside = path_;
            aside += what + std::string(stamp) + (i ? "-" + std::to_string(i) : "");
            if (!fs::exists(aside, ec)) break;
        }
        return aside;
    }

    // The whole file through a temporary file and a rename. `room` leaves blanks in the
    // start tag for later session numbers.
    bool WriteWhole(const std::vector<Attr>& attrs, const std::u16string& body, bool room,
                    const LogFn& log) {
        std::u16string text =
            u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
            u"<?xml-stylesheet type='text/xsl' href='MessageLog.xsl'?>\r\n";
        text += StartTag(attrs);
        if (room) text.append(kHeadRoom, u' ');
        text += u">\r\n";
        text += body;
        if (!body.empty() && body.back() != u'\n') text += u"\r\n";
        while (!SamePage(text.size() * 2, (kClose.size() + kTrailer.size()) * 2)) text += u' ';
        text += kClose + u"\r\n";
        std::error_code ec;
        fs::create_directories(path_.parent_path(), ec);
        fs::path tmp = path_;
        tmp += ".tmp";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool ok = fd >= 0 && PWriteAll(fd, Bytes(text), 0) && ::fsync(fd) == 0;
        const std::string error = std::generic_category().message(errno);
        if (fd >= 0) ::close(fd);
        if (ok) ok = ::rename(tmp.c_str(), path_.c_str()) == 0;
        if (!ok) {
            ::unlink(tmp.c_str());
            if (log) log(0, "Create Messagelog file " + path_.string() + " failed! Error=" + error);
            return false;
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return true;
    }

    const fs::path path_;
    std::mutex mu_;
    int fd_ = -1;
    bool ready_ = false;
    std::vector<Attr> attrs_;
    uint64_t headOffset_ = 0;
    size_t headUnits_ = 0;
    uint64_t closeAt_ = 0;
    uint64_t end_ = 0;

    std::mutex flushMu_;
    std::condition_variable flushCv_;
    bool dirty_ = false, stop_ = false, idle_ = false;
    std::thread flusher_;
};

struct TChathistory::TMark {
    uint64_t At = UINT64_MAX;  // where the element starts; none while not written
    std::u16string Element;    // as written
    TPending Plain;            // the message as sent, with the time the mark was written
};

TChathistory::TChathistory(fs::path folder, int32_t peer, int32_t own, LogFn log, ClockFn clock)
    : folder_(std::move(folder)),
      peer_(peer),
      own_(own),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : ClockFn(&std::chrono::system_clock::now)) {
    fileName_ = folder_ / (std::to_string(peer_) + ".xml");
    file_ = THistoryFile::Get(fileName_);
    file_->CreateIfMissing([this](int32_t level, const std::string& t) { Log(level, t); });
}

TChathistory::~TChathistory() {
    if (opener_.joinable()) opener_.join();
}

int32_t TChathistory::SessionId() const {
    std::lock_guard lock(mu_);
    return sessionId_;
}

bool TChathistory::Usable() const {
    std::lock_guard lock(mu_);
    return state_ == TState::Open;
}

void TChathistory::Log(int32_t level, const std::string& text) const {
    if (log_) log_(level, text);
}

bool TChathistory::Open() {
    const LogFn log = [this](int32_t level, const std::string& t) { Log(level, t); };
    fs::path aside;
    const int32_t session = file_->Ensure(log, &aside) ? file_->BeginSession(own_, log) : 0;
    std::lock_guard lock(mu_);
    setAside_ = aside;
    sessionId_ = session;
    state_ = session > 0 ? TState::Open : TState::Closed;
    return session > 0;
}

void TChathistory::OpenSoon(std::function<void()> opened) {
    const LogFn log = [this](int32_t level, const std::string& t) { Log(level, t); };
    int32_t session = 0;
    if (file_->TryBegin(own_, log, &session)) {
        std::lock_guard lock(mu_);
        sessionId_ = session;
        state_ = TState::Open;
        return;
    }
    {
        std::lock_guard lock(mu_);
        state_ = TState::Opening;
    }
    if (opener_.joinable()) opener_.join();
    opener_ = std::thread([this, log, opened = std::move(opened)] {
        fs::path aside;
        const int32_t id = file_->Ensure(log, &aside) ? file_->BeginSession(own_, log) : 0;
        std::vector<std::pair<WrittenFn, bool>> results;
        {
            std::lock_guard lock(mu_);
            setAside_ = aside;
            sessionId_ = id;
            state_ = id > 0 ? TState::Open : TState::Closed;
            // What was added meanwhile goes in now, in the order it came.
            for (TPending& m : pending_) {
                const bool ok = id > 0 && Write(m);
                if (m.Written) results.emplace_back(std::move(m.Written), ok);
            }
            pending_.clear();
        }
        for (auto& [written, ok] : results) written(ok);
        if (opened) opened();
    });
}

std::string TChathistory::ColourText(int32_t colour) {
    auto c = static_cast<uint32_t>(colour);
    if ((c & 0xFF000000u) == 0x80000000u) c = SystemColour(c & 0xFFu);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
    return buf;
}

std::string TChathistory::StyleText(const std::u16string& fontName, int32_t colour) {
    const std::u16string name = Clean(fontName);
    bool safe = !name.empty() && name.size() <= 64;
    for (char16_t c : name) {
        // Beyond ASCII nothing is CSS syntax; within it only name characters pass.
        const bool ok = c >= 0x80 || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                        (c >= u'0' && c <= u'9') || c == u' ' || c == u'-' || c == u'_' ||
                        c == u'.';
        safe = safe && ok;
    }
    return "font-family:" + (safe ? "'" + jx::Utf16ToUtf8(name) + "'" : std::string()) +
           "; color:#" + ColourText(colour) + ";";
}

std::string TChathistory::XmlSafe(const std::u16string& text) {
    return jx::Utf16ToUtf8(Clean(text));
}

bool TChathistory::AddMessage(uint8_t /*style*/, int32_t /*size*/, int32_t colour,
                              const std::u16string& fontName, const std::u16string& text,
                              const std::u16string& toName, const std::u16string& fromName,
                              WrittenFn written) {
    return Append(fontName, colour, text, toName, fromName, false, std::move(written));
}

bool TChathistory::AddUndelivered(int32_t colour, const std::u16string& fontName,
                                  const std::u16string& notice, const std::u16string& text,
                                  const std::u16string& toName, const std::u16string& fromName) {
    return Append(fontName, colour, notice + u"\n" + text, toName, fromName, true);
}

bool TChathistory::Append(const std::u16string& fontName, int32_t colour,
                          const std::u16string& text, const std::u16string& toName,
                          const std::u16string& fromName, bool undelivered, WrittenFn written,
                          TMarkPtr mark) {
    TPending m{clock_(), fontName, text, toName, fromName, colour, undelivered, {}, mark};
    bool ok = false;
    {
        std::lock_guard lock(mu_);
        if (state_ == TState::Opening) {
            m.Written = std::move(written);
            pending_.push_back(std::move(m));
            return true;
        }
        ok = state_ == TState::Open && Write(m);
    }
    if (written) written(ok);
    return ok;
}

TChathistory::TMarkPtr TChathistory::AddMark(int32_t colour, const std::u16string& fontName,
                                             const std::u16string& notice,
                                             const std::u16string& text,
                                             const std::u16string& toName,
                                             const std::u16string& fromName) {
    auto mark = std::make_shared<TMark>();
    mark->Plain.Text = text;
    Append(fontName, colour, notice + u"\n" + text, toName, fromName, true, {}, mark);
    return mark;
}

bool TChathistory::ReplaceMark(const TMarkPtr& mark, const std::u16string& notice) {
    if (!mark) return false;
    std::lock_guard lock(mu_);
    if (mark->At == UINT64_MAX) return false;
    // Confirmed: the mark turns into blanks (the message itself was written when shown).
    std::u16string e(mark->Element.size(), u' ');
    if (!notice.empty()) {
        TPending now = mark->Plain;
        now.Text = notice + u"\n" + now.Text;
        e = Element(now);
        if (e.size() > mark->Element.size()) return false;
        // Blanks between the children keep the element's length: the rest stays in place.
        e.insert(e.size() - std::u16string(u"</Message>").size(), mark->Element.size() - e.size(),
                 u' ');
    }
    if (!file_->Overwrite(mark->At, mark->Element, e,
                          [this](int32_t level, const std::string& l) { Log(level, l); }))
        return false;
    mark->Element = std::move(e);
    return true;
}

bool TChathistory::Write(const TPending& m) {
    const std::u16string e = Element(m);
    // In the file before it is shown: a crash loses nothing.
    uint64_t at = UINT64_MAX;
    const bool ok = file_->Append(
        e, [this](int32_t level, const std::string& l) { Log(level, l); }, &at);
    if (ok && m.Mark) {
        m.Mark->At = at;
        m.Mark->Element = e;
        const std::u16string plain = m.Mark->Plain.Text;
        m.Mark->Plain = m;
        m.Mark->Plain.Mark = nullptr;
        m.Mark->Plain.Text = plain;
    }
    return ok;
}

std::u16string TChathistory::Element(const TPending& m) const {
    const auto now = m.When;
    const std::u16string& fontName = m.FontName;
    const std::u16string& text = m.Text;
    const std::u16string& toName = m.ToName;
    const std::u16string& fromName = m.FromName;
    const int32_t colour = m.Colour;
    const bool undelivered = m.Undelivered;
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    char msText[8];
    std::snprintf(msText, sizeof msText, "%03d", static_cast<int>(ms));
    const std::string date =
        std::to_string(tm.tm_year + 1900) + "-" + Two(tm.tm_mon + 1) + "-" + Two(tm.tm_mday);
    const std::string time = Two(tm.tm_hour) + ":" + Two(tm.tm_min) + ":" + Two(tm.tm_sec);

    Log(3, "Create \"Message\" node ...");
    std::u16string e = u"<Message SessionID=\"" + ToText(sessionId_) + u"\" Date=\"" +
                       jx::Utf8ToUtf16(date) + u"\" Time=\"" + jx::Utf8ToUtf16(time) +
                       u"\" DateTime=\"" + jx::Utf8ToUtf16(date + "T" + time + "." + msText + "Z") +
                       u"\"";
    if (undelivered) e += u" Undelivered=\"1\"";
    e += u">";
    Log(3, "    Create \"From\" node ...");
    e += u"<From><User FriendlyName=\"" + Escape(fromName, true) + u"\"/></From>";
    Log(3, "    Create \"To\" node ...");
    e += u"<To><User FriendlyName=\"" + Escape(toName, true) + u"\"/></To>";
    Log(3, "    Create \"Text\" node ...");
    e += u"<Text Style=\"" + Escape(jx::Utf8ToUtf16(StyleText(fontName, colour)), true) + u"\">" +
         Escape(text, false) + u"</Text></Message>";
    Log(3, "Create \"Message\" node succ, and put to \"LogNode\".");
    return e;
}

bool TChathistory::Save(const fs::path& fileName) {
    if (!Usable()) return false;
    Log(3, "Save Messagelog to file " + fileName.string() + " ...");
    std::error_code ec;
    const bool own = fs::equivalent(fileName, fileName_, ec);
    if (own)
        file_->Flush();
    else if (!file_->CopyTo(fileName))
        return false;
    Log(3, "Save Messagelog to file " + fileName.string() + " succ.");
    return true;
}

std::vector<THistoryEntry> TChathistory::ReadLast(const fs::path& file, size_t count,
                                                  size_t maxBytes, uint64_t endAt) {
    std::vector<THistoryEntry> out;
    if (count == 0) return out;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st {};
    std::string bytes;
    if (::fstat(fd, &st) == 0 && st.st_size > 2 && endAt > 2) {
        const auto size = std::min(static_cast<uint64_t>(st.st_size), endAt);
        const std::string bom = PRead(fd, 0, 2);
        const bool utf16 = bom.size() == 2 && static_cast<uint8_t>(bom[0]) == 0xFF &&
                           static_cast<uint8_t>(bom[1]) == 0xFE;
        uint64_t start = size > maxBytes ? size - maxBytes : 0;
        if (utf16) start = std::max<uint64_t>(start + (start % 2), 2);
        bytes = PRead(fd, start, static_cast<size_t>(size - start));
        if (utf16) bytes = jx::Utf16ToUtf8(Units(bytes.data(), bytes.size()));
    }
    ::close(fd);
    // What follows the root's closing tag is an append that did not finish.
    const size_t closeAt = bytes.find("</Log>");
    if (closeAt != std::string::npos) bytes.resize(closeAt);
    // Each message on its own: a cut first one or a half-written last one is skipped.
    std::vector<size_t> starts;
    for (size_t at = bytes.find("<Message"); at != std::string::npos;
         at = bytes.find("<Message", at + 8)) {
        const char c = at + 8 < bytes.size() ? bytes[at + 8] : 0;
        if (c == ' ' || c == '>') starts.push_back(at);
    }
    for (size_t i = starts.size() > count * 2 ? starts.size() - count * 2 : 0; i < starts.size();
         ++i) {
        const size_t end = bytes.find("</Message>", starts[i]);
        if (end == std::string::npos) continue;
        pugi::xml_document doc;
        if (!doc.load_buffer(bytes.data() + starts[i], end + 10 - starts[i], pugi::parse_default,
                             pugi::encoding_utf8))
            continue;
        pugi::xml_node m = doc.child("Message");
        THistoryEntry e;
        e.From = jx::Utf8ToUtf16(m.child("From").child("User").attribute("FriendlyName").value());
        e.To = jx::Utf8ToUtf16(m.child("To").child("User").attribute("FriendlyName").value());
        e.Text = jx::Utf8ToUtf16(m.child("Text").text().get());
        e.DateTime = jx::Utf8ToUtf16(m.attribute("DateTime").value());
        e.Undelivered = std::string(m.attribute("Undelivered").value()) == "1";
        out.push_back(std::move(e));
    }
    if (out.size() > count) out.erase(out.begin(), out.end() - static_cast<long>(count));
    return out;
}

}  // namespace parlovine
