#include "parlovine_model/ChatHistory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "HistoryFile.h"
#include "foundation/Funbase.h"
#include "parlovine_model/TextUtil.h"

namespace parlovine {
namespace {

namespace fs = std::filesystem;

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

// What a window reads back shows each message once: a "not confirmed" or failed mark
// repeats its message (notice, line break, text) later in the same session, and the
// message goes. The names may have changed between the two writes (the profile or the
// friend data came meanwhile), so a mark takes the latest earlier message of its text
// that is its sender's by a name, else the latest that is not the peer's (its names the
// mark's the other way round, or from the peer's number); each mark takes one.
void DropRepeated(std::vector<THistoryEntry>& entries, const std::u16string& peerNumber) {
    std::vector<bool> repeated(entries.size(), false);
    for (size_t j = 0; j < entries.size(); ++j) {
        const THistoryEntry& mark = entries[j];
        const size_t nl = mark.Text.find(u'\n');
        if (!mark.Undelivered || nl == std::u16string::npos) continue;
        size_t sure = SIZE_MAX, likely = SIZE_MAX;
        for (size_t i = j; i-- > 0 && sure == SIZE_MAX;) {
            const THistoryEntry& m = entries[i];
            if (repeated[i] || m.Undelivered || m.SessionId != mark.SessionId ||
                mark.Text.compare(nl + 1, std::u16string::npos, m.Text) != 0)
                continue;
            const bool same = m.From == mark.From || m.To == mark.To || m.To == peerNumber;
            const bool peers = m.From == mark.To || m.To == mark.From || m.From == peerNumber;
            if (same)
                sure = i;
            else if (!peers && likely == SIZE_MAX)
                likely = i;
        }
        const size_t i = sure != SIZE_MAX ? sure : likely;
        if (i != SIZE_MAX) repeated[i] = true;
    }
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (repeated[i]) continue;
        if (kept != i) entries[kept] = std::move(entries[i]);
        ++kept;
    }
    entries.resize(kept);
}

// A DateTime as written ("2026-01-31T12:00:00.250Z", local time despite the Z).
std::optional<std::chrono::system_clock::time_point> LocalTime(const std::string& text) {
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(ms);
}

// The font name and colour of a Style attribute as StyleText writes it.
void ReadStyle(const std::string& style, std::u16string& fontName, int32_t& colour) {
    const std::string family = "font-family:'";
    if (const size_t at = style.find(family); at != std::string::npos) {
        const size_t end = style.find('\'', at + family.size());
        if (end != std::string::npos)
            fontName = jx::Utf8ToUtf16(style.substr(at + family.size(), end - at - family.size()));
    }
    unsigned r = 0, g = 0, b = 0;
    if (const size_t at = style.find("color:#");
        at != std::string::npos &&
        std::sscanf(style.c_str() + at + 7, "%2x%2x%2x", &r, &g, &b) == 3)
        colour = static_cast<int32_t>(r | (g << 8) | (b << 16));
}

// A whole number attribute in [0, max]; `fallback` when there is none.
int64_t Number(const pugi::xml_node& n, const char* name, int64_t max, int64_t fallback) {
    const char* text = n.attribute(name).value();
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (*text == 0 || end == text || *end != 0 || v < 0 || v > max) return fallback;
    return v;
}

std::string Two(int v) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

}  // namespace

struct TChathistory::TMark {
    uint64_t At = UINT64_MAX;  // where the element starts; none while not written
    std::u16string Element;    // as written
    TPending Plain;            // the message as sent, with the time the mark was written
    size_t Room = 0;           // blanks the mark keeps for a longer notice
};

TChathistory::TChathistory(fs::path folder, int32_t peer, int32_t own, LogFn log, ClockFn clock)
    : folder_(std::move(folder)),
      peer_(peer),
      own_(own),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : ClockFn(&std::chrono::system_clock::now)) {
    fileName_ = folder_ / (std::to_string(peer_) + ".xml");
    file_ = histfile::THistoryFile::Get(fileName_);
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

bool TChathistory::Opening() const {
    std::lock_guard lock(mu_);
    return state_ == TState::Opening;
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
        for (auto& [written, ok] : results) Tell(std::move(written), ok);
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
    const std::u16string name = histfile::Clean(fontName);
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
    return jx::Utf16ToUtf8(histfile::Clean(text));
}

bool TChathistory::AddMessage(uint8_t /*style*/, int32_t /*size*/, int32_t colour,
                              const std::u16string& fontName, const std::u16string& text,
                              const std::u16string& toName, const std::u16string& fromName,
                              WrittenFn written, const std::u16string& id,
                              std::function<void()> duplicate) {
    TPending m = Pending(fontName, colour, text, toName, fromName, false);
    m.Id = id;
    m.Duplicate = std::move(duplicate);
    return Append(std::move(m), std::move(written));
}

std::u16string TChathistory::MessageId(int32_t sender, uint32_t tick, const std::u16string& text) {
    if (tick == 0) return {};
    // FNV-1a over the text: a stamp that comes again after the sender's restart names
    // another message unless the text is the same too.
    uint32_t h = 2166136261u;
    for (char16_t c : text) {
        h = (h ^ (c & 0xFFu)) * 16777619u;
        h = (h ^ static_cast<uint32_t>(c >> 8)) * 16777619u;
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%d-%u-%08x", sender, tick, h);
    return jx::Utf8ToUtf16(buf);
}

bool TChathistory::AddUndelivered(int32_t colour, const std::u16string& fontName,
                                  const std::u16string& notice, const std::u16string& text,
                                  const std::u16string& toName, const std::u16string& fromName) {
    return Append(Pending(fontName, colour, notice + u"\n" + text, toName, fromName, true));
}

TChathistory::TPending TChathistory::Pending(const std::u16string& fontName, int32_t colour,
                                             const std::u16string& text,
                                             const std::u16string& toName,
                                             const std::u16string& fromName,
                                             bool undelivered) const {
    TPending m{};
    m.When = clock_();
    m.FontName = fontName;
    m.Text = text;
    m.ToName = toName;
    m.FromName = fromName;
    m.Colour = colour;
    m.Undelivered = undelivered;
    return m;
}

bool TChathistory::Append(TPending m, WrittenFn written) {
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
    Tell(std::move(written), ok);
    return ok;
}

TChathistory::TMarkPtr TChathistory::AddMark(int32_t colour, const std::u16string& fontName,
                                             const std::u16string& notice,
                                             const std::u16string& text,
                                             const std::u16string& toName,
                                             const std::u16string& fromName, size_t room,
                                             const TSentAs& sentAs) {
    auto mark = std::make_shared<TMark>();
    mark->Plain.Text = text;
    mark->Room = room;
    TPending m = Pending(fontName, colour, notice + u"\n" + text, toName, fromName, true);
    m.Mark = mark;
    m.Room = room;
    m.SentAs = sentAs;
    Append(std::move(m));
    return mark;
}

bool TChathistory::ReplaceMark(const TMarkPtr& mark, const std::u16string& notice) {
    if (!mark) return false;
    const LogFn log = [this](int32_t level, const std::string& l) { Log(level, l); };
    std::lock_guard lock(mu_);
    if (mark->At == UINT64_MAX) {
        // Still waiting for the file to open: it changes before it is written, or an
        // answer that came in the meantime would leave it behind.
        const auto queued = std::find_if(pending_.begin(), pending_.end(),
                                         [&](const TPending& m) { return m.Mark == mark; });
        if (queued == pending_.end()) return false;
        if (notice.empty()) {
            pending_.erase(queued);
        } else {
            queued->Text = notice + u"\n" + mark->Plain.Text;
            queued->SentAs = {};
        }
        return true;
    }
    // Confirmed: the mark turns into blanks (the message itself was written when shown).
    const std::u16string blanks(mark->Element.size(), u' ');
    std::u16string e = blanks;
    TPending now = mark->Plain;
    if (!notice.empty()) {
        now.Text = notice + u"\n" + now.Text;
        // Its outcome is known: a later run has nothing to send again.
        now.SentAs = {};
        e = Element(now);
        // Longer than the room the mark kept: it goes, and the new mark is written anew.
        if (e.size() > mark->Element.size()) {
            if (!file_->Overwrite(mark->At, mark->Element, blanks, log)) return false;
            mark->Element = blanks;
            now.Mark = mark;
            now.Room = 0;
            return Write(now);
        }
        // Blanks between the children keep the element's length: the rest stays in place.
        e.insert(e.size() - std::u16string(u"</Message>").size(), mark->Element.size() - e.size(),
                 u' ');
    }
    if (!file_->Overwrite(mark->At, mark->Element, e, log)) return false;
    mark->Element = std::move(e);
    return true;
}

std::vector<TChathistory::TWaiting> TChathistory::Waiting(
    std::chrono::system_clock::time_point since) {
    std::vector<TWaiting> out;
    const LogFn log = [this](int32_t level, const std::string& l) { Log(level, l); };
    // A file that needs a rewrite (or setting aside) is left for its window, which says so;
    // what is mended in place keeps every whole message where it was.
    if (!file_->Ensure(log, nullptr, false)) return out;
    // Back from the end until a message written before `since` is read whole.
    std::u16string text;
    uint64_t from = 0;
    bool whole = false;
    std::vector<std::pair<size_t, size_t>> elements;  // start and length, in units
    for (uint64_t bytes = 64 * 1024;; bytes *= 4) {
        if (!file_->ReadTail(bytes, &text, &from, &whole)) return out;
        elements.clear();
        bool reachedSince = false;
        for (size_t at = text.find(u"<Message"); at != std::u16string::npos;
             at = text.find(u"<Message", at + 8)) {
            const char16_t c = at + 8 < text.size() ? text[at + 8] : 0;
            const size_t end = text.find(u"</Message>", at);
            if ((c != u' ' && c != u'>') || end == std::u16string::npos) continue;
            elements.emplace_back(at, end + 10 - at);
            if (!reachedSince && elements.size() == 1) {
                // The first whole one tells whether this reaches back far enough.
                pugi::xml_document doc;
                const std::string e = jx::Utf16ToUtf8(text.substr(at, end + 10 - at));
                if (doc.load_buffer(e.data(), e.size(), pugi::parse_default, pugi::encoding_utf8))
                    if (auto when = LocalTime(doc.child("Message").attribute("DateTime").value()))
                        reachedSince = *when < since;
            }
        }
        if (whole || reachedSince) break;
    }
    for (const auto& [at, length] : elements) {
        const std::u16string element = text.substr(at, length);
        if (element.find(u" Stamp=\"") == std::u16string::npos) continue;
        pugi::xml_document doc;
        const std::string e = jx::Utf16ToUtf8(element);
        if (!doc.load_buffer(e.data(), e.size(), pugi::parse_default, pugi::encoding_utf8))
            continue;
        const pugi::xml_node m = doc.child("Message");
        const auto stamp = static_cast<uint32_t>(Number(m, "Stamp", UINT32_MAX, 0));
        const auto when = LocalTime(m.attribute("DateTime").value());
        const std::u16string all = jx::Utf8ToUtf16(m.child("Text").text().get());
        const size_t nl = all.find(u'\n');
        if (std::string(m.attribute("Undelivered").value()) != "1" || stamp == 0 || !when ||
            nl == std::u16string::npos)
            continue;
        TWaiting w;
        w.SentAs.Stamp = stamp;
        w.SentAs.Kind = static_cast<uint8_t>(Number(m, "Kind", 255, 1));
        w.SentAs.Size = static_cast<int32_t>(Number(m, "Size", INT32_MAX, 0));
        w.SentAs.Style = static_cast<uint8_t>(Number(m, "FontStyle", 255, 0));
        w.Text = all.substr(nl + 1);
        ReadStyle(m.child("Text").attribute("Style").value(), w.FontName, w.Colour);
        w.When = *when;
        // The mark as it is in the file, to give way in place as one of this run does.
        auto mark = std::make_shared<TMark>();
        mark->At = from + at * 2;
        mark->Element = element;
        const size_t close = element.rfind(u"</Text>");
        mark->Room = close == std::u16string::npos
                         ? 0
                         : element.size() - close - std::u16string(u"</Text></Message>").size();
        TPending& p = mark->Plain;
        p.When = w.When;
        p.FontName = w.FontName;
        p.Text = w.Text;
        p.ToName = jx::Utf8ToUtf16(m.child("To").child("User").attribute("FriendlyName").value());
        p.FromName =
            jx::Utf8ToUtf16(m.child("From").child("User").attribute("FriendlyName").value());
        p.Colour = w.Colour;
        p.Undelivered = true;
        p.Room = mark->Room;
        p.SentAs = w.SentAs;
        p.Session = static_cast<int32_t>(Number(m, "SessionID", INT32_MAX, 0));
        w.Mark = std::move(mark);
        out.push_back(std::move(w));
    }
    return out;
}

void TChathistory::Tell(WrittenFn written, bool ok) {
    if (!written) return;
    // Stored means on the disk: a receipt sent on it must survive a power cut.
    if (ok)
        file_->AfterSync(std::move(written));
    else
        written(false);
}

bool TChathistory::Write(const TPending& m) {
    const std::u16string e = Element(m);
    // In the file before it is shown: a crash loses nothing.
    uint64_t at = UINT64_MAX;
    bool duplicate = false;
    const bool ok = file_->Append(
        e, [this](int32_t level, const std::string& l) { Log(level, l); }, &at, m.Id, &duplicate);
    if (duplicate) {
        if (m.Duplicate) m.Duplicate();
        return true;
    }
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
    std::u16string e = u"<Message SessionID=\"" + ToText(m.Session ? m.Session : sessionId_) +
                       u"\" Date=\"" + jx::Utf8ToUtf16(date) + u"\" Time=\"" +
                       jx::Utf8ToUtf16(time) + u"\" DateTime=\"" +
                       jx::Utf8ToUtf16(date + "T" + time + "." + msText + "Z") + u"\"";
    if (undelivered) e += u" Undelivered=\"1\"";
    if (!m.Id.empty()) e += u" MsgId=\"" + histfile::Escape(m.Id, true) + u"\"";
    if (const TSentAs& a = m.SentAs; a.Stamp != 0)
        e += u" Stamp=\"" + ToText(static_cast<int64_t>(a.Stamp)) + u"\" Kind=\"" + ToText(a.Kind) +
             u"\" Size=\"" + ToText(a.Size) + u"\" FontStyle=\"" + ToText(a.Style) + u"\"";
    e += u">";
    Log(3, "    Create \"From\" node ...");
    e += u"<From><User FriendlyName=\"" + histfile::Escape(fromName, true) + u"\"/></From>";
    Log(3, "    Create \"To\" node ...");
    e += u"<To><User FriendlyName=\"" + histfile::Escape(toName, true) + u"\"/></To>";
    Log(3, "    Create \"Text\" node ...");
    e += u"<Text Style=\"" + histfile::Escape(jx::Utf8ToUtf16(StyleText(fontName, colour)), true) +
         u"\">" + histfile::Escape(text, false) + u"</Text>" + std::u16string(m.Room, u' ') +
         u"</Message>";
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
        const std::string bom = histfile::PRead(fd, 0, 2);
        const bool utf16 = bom.size() == 2 && static_cast<uint8_t>(bom[0]) == 0xFF &&
                           static_cast<uint8_t>(bom[1]) == 0xFE;
        uint64_t start = size > maxBytes ? size - maxBytes : 0;
        if (utf16) start = std::max<uint64_t>(start + (start % 2), 2);
        bytes = histfile::PRead(fd, start, static_cast<size_t>(size - start));
        if (utf16) bytes = jx::Utf16ToUtf8(histfile::Units(bytes.data(), bytes.size()));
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
        e.SessionId = jx::Utf8ToUtf16(m.attribute("SessionID").value());
        out.push_back(std::move(e));
    }
    // A message shows once: where a mark repeats it, as the mark.
    DropRepeated(out, jx::Utf8ToUtf16(file.stem().string()));
    if (out.size() > count) out.erase(out.begin(), out.end() - static_cast<long>(count));
    return out;
}

}  // namespace parlovine
