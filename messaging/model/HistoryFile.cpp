#include "HistoryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <system_error>
#include <utility>

#include "foundation/Funbase.h"
#include "parlovine_model/TextUtil.h"

namespace parlovine::histfile {
namespace {

namespace fs = std::filesystem;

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

}  // namespace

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

bool SamePage(uint64_t offset, uint64_t length) {
    return offset / kPage == (offset + length - 1) / kPage;
}

bool IsSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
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

THistoryFile::THistoryFile(fs::path path) : path_(std::move(path)) {}

THistoryFile::~THistoryFile() {
    {
        std::lock_guard lock(flushMu_);
        stop_ = true;
    }
    flushCv_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    const bool synced = fd_ < 0 || Sync(fd_);
    for (auto& told : std::exchange(waiting_, {})) told(synced);
    if (fd_ >= 0) ::close(fd_);
}

std::function<int(int)>& THistoryFile::SyncFunction() {
    static std::function<int(int)> sync = [](int fd) { return ::fdatasync(fd); };
    return sync;
}

bool THistoryFile::Sync(int fd) {
    return SyncFunction()(fd) == 0;
}

std::shared_ptr<THistoryFile> THistoryFile::Get(const fs::path& path) {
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
bool THistoryFile::CreateIfMissing(const LogFn& log) {
    // Busy: another window's worker has the file in hand (checking it whole); a window
    // never waits for that.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return true;
    std::error_code ec;
    if (fs::exists(path_, ec) || ec) return true;
    if (log) log(2, "Messagelog file " + path_.string() + " not exist, create it.");
    return WriteWhole(NewAttrs(), u"", false, log);
}

// Ready for appends: the head and tail are checked; a file that needs more is read
// once and rewritten, a damaged one moved aside and started anew.
bool THistoryFile::Ensure(const LogFn& log, fs::path* setAside, bool mayRewrite) {
    std::lock_guard lock(mu_);
    if (ready_ && checked_) return true;
    std::error_code ec;
    if (!ready_) {
        const bool ready =
            !fs::exists(path_, ec)
                ? WriteWhole(NewAttrs(), u"", false, log) && Probe()
                : Probe() || (RepairTail(log) && Probe()) || (mayRewrite && Recover(log, setAside));
        if (!ready) return false;
    }
    return CheckWhole(log);
}

// What a window may do on its own thread: a session in a file that needs no mending
// and no rewrite. False when the file is busy or needs more (then Ensure and
// BeginSession on a worker).
bool THistoryFile::TryBegin(int32_t own, const LogFn& log, int32_t* session) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (!ready_) {
        std::error_code ec;
        if (!fs::exists(path_, ec) && !WriteWhole(NewAttrs(), u"", false, log)) return false;
        if (!Probe()) return false;
    }
    // A new file's start tag has no room yet: rewriting it is cheap while it is small;
    // so is reading it whole.
    if (!HeadFits(own) && closeAt_ > 64 * 1024) return false;
    if (!checked_ && (closeAt_ > 64 * 1024 || !CheckWhole(log))) return false;
    *session = BeginLocked(own, log);
    return *session > 0;
}

// Starts a session: LastSessionID + 1, written back with the own number. 0 on failure.
int32_t THistoryFile::BeginSession(int32_t own, const LogFn& log) {
    std::lock_guard lock(mu_);
    return BeginLocked(own, log);
}

// The root's attributes as the next session writes them.
std::vector<Attr> THistoryFile::NextAttrs(int32_t own, int32_t* sessionOut) const {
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

bool THistoryFile::HeadFits(int32_t own) const {
    return StartTag(NextAttrs(own, nullptr)).size() + 1 <= headUnits_;
}

int32_t THistoryFile::BeginLocked(int32_t own, const LogFn& log) {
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
bool THistoryFile::Append(const std::u16string& element, const LogFn& log, uint64_t* at,
                          const std::u16string& id, bool* duplicate) {
    std::lock_guard lock(mu_);
    if (!ready_) return false;
    if (!id.empty() && ids_.count(id) != 0) {
        if (duplicate) *duplicate = true;
        return true;
    }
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
    if (!PWriteAll(fd_, Bytes(u"<?p "), p + kClose.size() * 2)) return Fail(log, "write failed");
    // 3. The message and the new closing tag inside the instruction.
    std::u16string body = element + u"\r\n" + std::u16string(pad, u' ') + kClose;
    if (!PWriteAll(fd_, Bytes(body), p + flipLen)) return Fail(log, "write failed");
    // 4. The old closing tag and the instruction's start become blanks.
    if (!PWriteAll(fd_, Bytes(u"\r\n        "), p)) return Fail(log, "write failed");
    closeAt_ = next;
    end_ = std::max(end_, newEnd);
    Dirty();
    if (at) *at = p + flipLen;
    if (!id.empty()) ids_.insert(id);
    return true;
}

// Puts `now` where `was` is (of the same length), when it is still there.
bool THistoryFile::Overwrite(uint64_t at, const std::u16string& was, const std::u16string& now,
                             const LogFn& log) {
    std::lock_guard lock(mu_);
    if (!ready_ || was.size() != now.size() || at + was.size() * 2 > closeAt_) return false;
    if (PRead(fd_, at, was.size() * 2) != Bytes(was)) return false;
    if (!PWriteAll(fd_, Bytes(now), at)) return Fail(log, "write failed");
    Dirty();
    return true;
}

bool THistoryFile::ReadTail(uint64_t bytes, std::u16string* text, uint64_t* from, bool* whole) {
    std::lock_guard lock(mu_);
    if (!ready_) return false;
    const uint64_t bodyStart = headOffset_ + headUnits_ * 2;
    uint64_t start = closeAt_ > bodyStart + bytes ? closeAt_ - bytes : bodyStart;
    start += (start - bodyStart) % 2;
    const std::string b = PRead(fd_, start, static_cast<size_t>(closeAt_ - start));
    *text = Units(b.data(), b.size());
    *from = start;
    *whole = start == bodyStart;
    return true;
}

bool THistoryFile::CopyTo(const fs::path& target) {
    std::lock_guard lock(mu_);
    std::error_code ec;
    fs::copy_file(path_, target, fs::copy_options::overwrite_existing, ec);
    return !ec;
}

void THistoryFile::Note(const LogFn& log, int32_t level, const std::string& text) {
    if (log) log(level, text);
}

bool THistoryFile::Fail(const LogFn& log, const std::string& why) {
    if (log) log(0, "Write Messagelog file " + path_.string() + " failed! Error=" + why);
    return false;
}

void THistoryFile::Dirty() {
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
void THistoryFile::FlushLoop() {
    std::unique_lock lock(flushMu_);
    while (true) {
        if (!flushCv_.wait_for(lock, std::chrono::seconds(5), [this] { return stop_ || dirty_; })) {
            idle_ = true;
            return;
        }
        if (stop_) return;
        dirty_ = false;
        // Everything written before this sync is told after it: one sync for a burst.
        auto told = std::exchange(waiting_, {});
        lock.unlock();
        int fd = -1;
        {
            std::lock_guard file(mu_);
            if (fd_ >= 0) fd = ::dup(fd_);
        }
        // No file open: a rewrite replaced it, and a rewrite is synced before its rename.
        bool synced = true;
        if (fd >= 0) {
            synced = Sync(fd);
            ::close(fd);
        }
        for (auto& t : told) t(synced);
        lock.lock();
    }
}

void THistoryFile::AfterSync(std::function<void(bool)> told) {
    {
        std::lock_guard lock(flushMu_);
        waiting_.push_back(std::move(told));
    }
    Dirty();
}

// Reads the head and tail of the open (or now opened) file: true when appends can go
// straight in.
bool THistoryFile::Probe() {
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

// Byte-order mark, a UTF-16 declaration and the root's start tag within the first
// page; sets where the start tag is.
bool THistoryFile::ReadHead(uint64_t size, std::vector<Attr>& attrs) {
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

// A free name beside the file: `what` and the local time.
fs::path THistoryFile::AsideName(const std::string& what) const {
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
bool THistoryFile::WriteWhole(const std::vector<Attr>& attrs, const std::u16string& body, bool room,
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

}  // namespace parlovine::histfile
