// The whole body of a history checked once before appends go on: damage anywhere (a
// page of zeros a power loss left, garbage) is kept beside the file and blanked in
// place, so that the file a reader gets stays well-formed and every whole message in
// it stays byte for byte where it was.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "HistoryFile.h"

namespace parlovine::histfile {
namespace {

// The body is read a block at a time; a message is never longer than this many blocks.
constexpr size_t kCheckBlock = 4 * 1024 * 1024;
constexpr size_t kLongestElement = 4 * kCheckBlock;
// Whole messages are parsed in batches of about this many bytes of UTF-8.
constexpr size_t kCheckBatch = 1024 * 1024;

const std::u16string kMessageOpen = u"<Message";
const std::u16string kIdAttr = u" MsgId=\"";

bool IsMessageStart(const std::u16string& buf, size_t at) {
    if (buf.compare(at, kMessageOpen.size(), kMessageOpen) != 0) return false;
    const size_t next = at + kMessageOpen.size();
    return next < buf.size() && (IsSpace(buf[next]) || buf[next] == u'>');
}

// Appends the units as UTF-8; false when one of them is no character XML holds (a
// control but tab and line ends, U+FFFE, U+FFFF, half a surrogate pair, a NUL).
bool AppendUtf8(const char16_t* p, size_t n, std::string& out) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = p[i];
        if ((c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) || c == 0xFFFE || c == 0xFFFF)
            return false;
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (c > 0xDBFF || i + 1 >= n || p[i + 1] < 0xDC00 || p[i + 1] > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (p[++i] - 0xDC00);
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

bool IsNameStart(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c == u':' ||
           c >= 0x80;
}

bool IsNameChar(char16_t c) {
    return IsNameStart(c) || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.';
}

// A parser takes the buffer whole (parsed in place: nothing of its size is copied).
bool ParsesWhole(std::string& utf8) {
    pugi::xml_document doc;
    return static_cast<bool>(doc.load_buffer_inplace(utf8.data(), utf8.size(), pugi::parse_default,
                                                     pugi::encoding_utf8));
}

// The body of a history as a reader walks it: blanks, instructions, comments and whole
// elements (Message ones, and any other a rewritten file kept); anything else is damage,
// from where it starts to the next Message start tag.
class TBodyWalk {
public:
    TBodyWalk(int fd, uint64_t from, uint64_t to) : fd_(fd), base_(from), read_(from), to_(to) {}

    // A read that came short: the walk is not to be trusted.
    bool IoError() const { return ioError_; }
    // The MsgId attributes of the whole messages walked so far.
    std::vector<std::u16string> TakeIds() { return std::move(ids_); }
    // Byte ranges of the file that hold damage, in order, none overlapping.
    std::vector<std::pair<uint64_t, uint64_t>> Damage() {
        while (true) {
            // What is walked and checked is let go of now and then.
            if (i_ > kCheckBlock) {
                Check();
                buf_.erase(0, i_);
                base_ += i_ * 2;
                i_ = 0;
            }
            if (!Have(1)) break;
            const char16_t c = buf_[i_];
            if (IsSpace(c)) {
                ++i_;
                continue;
            }
            if (c == u'<' && Have(4) && buf_.compare(i_, 2, u"<?") == 0) {
                if (!Skip(u"?>")) Damaged(i_, Len());
                continue;
            }
            if (c == u'<' && Have(4) && buf_.compare(i_, 4, u"<!--") == 0) {
                if (!Skip(u"-->")) Damaged(i_, Len());
                continue;
            }
            if (c == u'<' && Have(2) && IsNameStart(buf_[i_ + 1])) {
                Element();
                continue;
            }
            // Damage up to the next start of a message (or the end).
            Damaged(i_, NextMessage(i_ + 1));
        }
        Check();
        return std::move(damage_);
    }

private:
    // The units from i_ on hold at least n (false: the body ends first).
    bool Have(size_t n) {
        while (buf_.size() - i_ < n) {
            if (!More()) return false;
        }
        return true;
    }
    // Appends the next block (indexes into the buffer stay as they are).
    bool More() {
        if (read_ >= to_ || ioError_) return false;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kCheckBlock, to_ - read_));
        bytes_.resize(n);
        size_t got = 0;
        while (got < n) {
            const ssize_t r =
                ::pread(fd_, bytes_.data() + got, n - got, static_cast<off_t>(read_ + got));
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        if (got != n) ioError_ = true;
        // Read once: the pages go back to the system rather than crowd out others (the
        // tail, which a window reads next, stays).
        if (read_ + got + kCheckBlock < to_)
            ::posix_fadvise(fd_, static_cast<off_t>(read_), static_cast<off_t>(got),
                            POSIX_FADV_DONTNEED);
        read_ += got;
        const size_t at = buf_.size();
        buf_.resize(at + got / 2);
        for (size_t i = 0; i < got / 2; ++i)
            buf_[at + i] = static_cast<char16_t>(static_cast<uint8_t>(bytes_[2 * i]) |
                                                 (static_cast<uint8_t>(bytes_[2 * i + 1]) << 8));
        return got > 0;
    }
    size_t Len() const { return buf_.size(); }
    // Past the next `end` after i_; false when there is none (i_ stays).
    bool Skip(const std::u16string& end) {
        size_t from = i_;
        while (true) {
            const size_t at = buf_.find(end, from);
            if (at != std::u16string::npos) {
                i_ = at + end.size();
                return true;
            }
            from = buf_.size() > end.size() ? buf_.size() - end.size() : 0;
            if (buf_.size() - i_ > kLongestElement || !More()) return false;
        }
    }
    // The next Message start tag at or after `from`, else the end of what can be read.
    size_t NextMessage(size_t from) {
        while (true) {
            for (size_t at = buf_.find(kMessageOpen, from); at != std::u16string::npos;
                 at = buf_.find(kMessageOpen, at + 1)) {
                if (at + kMessageOpen.size() >= buf_.size()) break;
                if (IsMessageStart(buf_, at)) return at;
            }
            from = buf_.size() > kMessageOpen.size() ? buf_.size() - kMessageOpen.size() : 0;
            if (!More()) return buf_.size();
        }
    }
    // An element from i_: whole (its end tag, for a message no other message's start tag
    // before it, only characters XML holds) it joins the batch that a parser checks; else
    // it is damage up to the next message's start.
    void Element() {
        const size_t start = i_;
        size_t j = start + 1;
        while (Have(j - i_ + 1) && IsNameChar(buf_[j])) ++j;
        const std::u16string name = buf_.substr(start + 1, j - start - 1);
        const bool message = name == u"Message";
        // A message's end tag lost to the damage: up to the next message is damage.
        const auto damagedToNext = [&] {
            i_ = start;
            Damaged(start, NextMessage(start + 1));
        };
        i_ = j;
        if (!Skip(u">")) return damagedToNext();
        if (buf_[i_ - 2] != u'/' && !Skip(u"</" + name + u">")) return damagedToNext();
        const size_t end = i_;
        if (message) {
            const size_t inner = NextMessage(start + 1);
            if (inner < end) {
                Damaged(start, inner);
                return;
            }
            // Only inside the start tag: a search past it would cost the rest of the block.
            const size_t tagEnd = buf_.find(u'>', start);
            const std::u16string_view tag(buf_.data() + start, tagEnd - start);
            const size_t at = tag.find(kIdAttr);
            const size_t id = at == std::u16string_view::npos ? tagEnd : start + at;
            if (id < tagEnd) {
                const size_t from = id + kIdAttr.size();
                const size_t to = buf_.find(u'"', from);
                if (to < tagEnd) ids_.push_back(buf_.substr(from, to - from));
            }
        }
        // Characters no reader takes are damage; the rest joins the batch as UTF-8.
        const size_t mark = utf8_.size();
        if (!AppendUtf8(buf_.data() + start, end - start, utf8_)) {
            utf8_.resize(mark);
            Damaged(start, end);
            return;
        }
        batch_.push_back({start, end, mark});
        if (utf8_.size() >= kCheckBatch) Check();
    }
    // The batch through the parser at once; when that fails, each element on its own.
    void Check() {
        if (batch_.empty()) return;
        one_.assign("<b>");
        one_ += utf8_;
        one_ += "</b>";
        if (!ParsesWhole(one_)) {
            for (size_t k = 0; k < batch_.size(); ++k) {
                const size_t to = k + 1 < batch_.size() ? batch_[k + 1].utf8 : utf8_.size();
                one_.assign(utf8_, batch_[k].utf8, to - batch_[k].utf8);
                if (!ParsesWhole(one_)) Damaged(batch_[k].start, batch_[k].end);
            }
        }
        batch_.clear();
        utf8_.clear();
        std::sort(damage_.begin(), damage_.end());
    }
    // Units [s, e) of the buffer are damage; i_ moves past them.
    void Damaged(size_t s, size_t e) {
        e = std::max(e, s + 1);
        e = std::min(e, buf_.size());
        const uint64_t from = base_ + s * 2, to = base_ + e * 2;
        if (!damage_.empty() && damage_.back().second >= from)
            damage_.back().second = std::max(damage_.back().second, to);
        else
            damage_.emplace_back(from, to);
        i_ = std::max(i_, e);
    }

    int fd_;
    uint64_t base_;  // file offset of buf_[0]
    uint64_t read_;  // file offset of what is read next
    uint64_t to_;
    bool ioError_ = false;
    std::string bytes_;  // the block read last
    std::u16string buf_;
    size_t i_ = 0;
    // Whole elements waiting for the parser: units [start, end) of buf_, from utf8 on in utf8_.
    struct TBatched {
        size_t start, end, utf8;
    };
    std::vector<TBatched> batch_;
    std::string utf8_, one_;
    std::vector<std::pair<uint64_t, uint64_t>> damage_;
    std::vector<std::u16string> ids_;
};

}  // namespace

bool THistoryFile::CheckWhole(const LogFn& log) {
    if (checked_) return true;
    if (!ready_ || fd_ < 0) return false;
    const uint64_t bodyStart = headOffset_ + headUnits_ * 2;
    TBodyWalk walk(fd_, bodyStart, closeAt_);
    const auto damage = walk.Damage();
    if (walk.IoError()) return Fail(log, "the file could not be read whole");
    for (std::u16string& id : walk.TakeIds()) ids_.insert(std::move(id));
    if (!damage.empty()) {
        // Kept beside the file first: what is blanked is never lost.
        std::u16string lost;
        uint64_t bytes = 0;
        for (const auto& [from, to] : damage) {
            const std::string part = PRead(fd_, from, static_cast<size_t>(to - from));
            lost += Units(part.data(), part.size()) + u"\r\n";
            bytes += to - from;
        }
        if (!KeepAside(lost, ".damaged-part-", true, log))
            return Fail(log, "damage not kept aside");
        for (const auto& [from, to] : damage) {
            std::string blanks;
            blanks.reserve(static_cast<size_t>(to - from));
            for (uint64_t at = from; at < to; at += 2) blanks.append(" \0", 2);
            if (!PWriteAll(fd_, blanks, from)) return Fail(log, "repair failed");
        }
        if (!Sync(fd_)) return Fail(log, "repair failed");
        Note(log, 1,
             "Messagelog file " + path_.string() + ": " + std::to_string(damage.size()) +
                 " damaged part(s) of " + std::to_string(bytes) + " bytes set aside and blanked");
    }
    checked_ = true;
    return true;
}

}  // namespace parlovine::histfile
