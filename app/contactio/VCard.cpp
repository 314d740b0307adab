#include "contactio/VCard.h"

#include <iconv.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "foundation/AsciiText.h"
#include "foundation/Funbase.h"
#include "foundation/JxMD5.h"

namespace ombrix::vcard {

namespace {

// Splits at sep outside double quotes.
std::vector<std::string_view> splitOutsideQuotes(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '"') quoted = !quoted;
        if (s[i] == sep && !quoted) {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(s.substr(start));
    return parts;
}

std::string unquote(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '"') out.push_back(c);
    return out;
}

bool isQuotedPrintableHeader(std::string_view header) {
    static constexpr std::string_view kQp = "QUOTED-PRINTABLE";
    for (size_t i = 0; i + kQp.size() <= header.size(); ++i)
        if (jx::IEquals(header.substr(i, kQp.size()), kQp)) return true;
    return false;
}

// Where the header ends: the first colon outside quotes.
size_t headerEnd(std::string_view line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        if (line[i] == ':' && !quoted) return i;
    }
    return std::string_view::npos;
}

bool parseProperty(std::string_view line, Property& p) {
    size_t colon = headerEnd(line);
    if (colon == std::string_view::npos) return false;
    auto parts = splitOutsideQuotes(line.substr(0, colon), ';');
    std::string_view name = parts[0];
    if (size_t dot = name.find('.'); dot != std::string_view::npos) {
        p.group = std::string(name.substr(0, dot));
        name = name.substr(dot + 1);
    }
    p.name = jx::AsciiUpper(name);
    if (p.name.empty()) return false;
    for (size_t i = 1; i < parts.size(); ++i) {
        std::string_view text = parts[i];
        Param param;
        size_t eq = text.find('=');
        std::string_view values = text;
        if (eq == std::string_view::npos) {
            // 2.1 writes bare types and encodings.
            param.name = IsBareEncoding(text) ? "ENCODING" : "TYPE";
        } else {
            param.name = jx::AsciiUpper(text.substr(0, eq));
            values = text.substr(eq + 1);
        }
        for (std::string_view v : splitOutsideQuotes(values, ',')) {
            // TYPE="cell,voice" is a list too.
            std::string plain = unquote(v);
            size_t start = 0;
            for (size_t j = 0; j <= plain.size(); ++j) {
                if (j == plain.size() || plain[j] == ',') {
                    if (j > start) param.values.push_back(plain.substr(start, j - start));
                    start = j + 1;
                }
            }
        }
        p.params.push_back(std::move(param));
    }
    p.header = std::string(line.substr(0, colon));
    p.raw = std::string(line.substr(colon + 1));
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string decodeQuotedPrintable(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '=') {
            out.push_back(s[i]);
            continue;
        }
        if (i + 1 < s.size() && (s[i + 1] == '\r' || s[i + 1] == '\n')) {
            // A soft break left inside the value.
            ++i;
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
            continue;
        }
        int hi = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
        int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
            continue;
        }
        out.push_back('=');
    }
    return out;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        bool bad = false;
        jx::NextUtf8(s, i, bad);
        if (bad) return false;
    }
    return true;
}

std::string latin1ToUtf8(std::string_view s) {
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Text in a named charset as UTF-8; Latin-1 when the charset is unknown or the bytes are not in it.
std::string toUtf8(std::string_view bytes, const std::string& charset) {
    if (charset.empty() || jx::IEquals(charset, "UTF-8") || jx::IEquals(charset, "UTF8"))
        return validUtf8(bytes) ? std::string(bytes) : latin1ToUtf8(bytes);
    iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return latin1ToUtf8(bytes);
    std::string in(bytes), out(bytes.size() * 4 + 4, '\0');
    char* inp = in.data();
    char* outp = out.data();
    size_t inLeft = in.size(), outLeft = out.size();
    size_t r = ::iconv(cd, &inp, &inLeft, &outp, &outLeft);
    ::iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return latin1ToUtf8(bytes);
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace

bool Property::HasType(std::string_view type) const {
    for (const auto& p : params) {
        if (jx::IEquals(type, "pref") && p.name == "PREF") return true;
        if (p.name != "TYPE") continue;
        for (const auto& v : p.values)
            if (jx::IEquals(v, type)) return true;
    }
    return false;
}

std::string Property::ParamValue(std::string_view name) const {
    for (const auto& p : params)
        if (jx::IEquals(p.name, name) && !p.values.empty()) return p.values.front();
    return {};
}

std::string Property::Text() const {
    std::string bytes = raw;
    if (jx::IEquals(ParamValue("ENCODING"), "QUOTED-PRINTABLE"))
        bytes = decodeQuotedPrintable(bytes);
    std::string text = toUtf8(bytes, ParamValue("CHARSET"));
    // Line breaks inside a value are plain newlines here, as the editors keep them.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

const Property* Card::Find(std::string_view name) const {
    for (const auto& p : props)
        if (p.name == name) return &p;
    return nullptr;
}

namespace {

// The properties whose values are read; every other one is named only.
bool isMapped(std::string_view name) {
    static constexpr std::string_view kMapped[] = {
        "BEGIN", "END",   "VERSION", "FN",         "N",   "ORG", "TITLE",    "URL",
        "NOTE",  "EMAIL", "ADR",     "CATEGORIES", "TEL", "UID", "X-ABLABEL"};
    for (std::string_view m : kMapped)
        if (jx::IEquals(name, m)) return true;
    return false;
}

// The property name of a line's start ("item1.TEL;TYPE=cell:..." gives "TEL").
std::string_view lineName(std::string_view line) {
    size_t end = line.find_first_of(";:");
    std::string_view name = line.substr(0, end);
    if (size_t dot = name.find('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
    return name;
}

constexpr uint64_t kFnvOffset = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t fnv(uint64_t h, const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * kFnvPrime;
    return h;
}

// Physical lines of a byte source; a line keeps at most the bytes its reader asks for,
// the rest is hashed and passed over.
class LineReader {
public:
    struct Line {
        std::string text;  // without the line break, possibly cut
        size_t begin = 0, end = 0;
        uint64_t hash = kFnvOffset;  // of every byte, line break included
        char first = 0, last = 0;    // first byte and last before the break
        bool cut = false;
        bool crlf = false;
        bool broken = false;  // ends with a line break
    };
    static constexpr size_t kPeek = 8192;

    explicit LineReader(const Source& source) : source_(source), buffer_(64 * 1024) {}

    // capAfterPeek(text) says how many bytes to keep once kPeek are kept.
    // sink(bytes, n) sees every byte of the line but the final line feed.
    template <typename Cap, typename Sink>
    bool next(Line& line, Cap&& capAfterPeek, Sink&& sink) {
        line.text.clear();
        line.begin = line.end = offset_;
        line.hash = kFnvOffset;
        line.first = line.last = 0;
        line.cut = line.crlf = line.broken = false;
        size_t cap = kPeek;
        bool asked = false, any = false;
        char prev1 = 0, prev2 = 0;
        for (;;) {
            if (pos_ == len_) {
                len_ = source_(buffer_.data(), buffer_.size());
                pos_ = 0;
                if (len_ == 0) break;
            }
            const char* start = buffer_.data() + pos_;
            const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
            size_t n = nl ? static_cast<size_t>(nl - start) : len_ - pos_;
            if (n > 0) {
                if (!any) line.first = start[0];
                any = true;
                prev2 = n >= 2 ? start[n - 2] : prev1;
                prev1 = start[n - 1];
                size_t taken = 0;
                auto take = [&] {
                    size_t room = cap > line.text.size() ? cap - line.text.size() : 0;
                    size_t k = std::min(room, n - taken);
                    line.text.append(start + taken, k);
                    taken += k;
                };
                take();
                if (!asked && line.text.size() >= kPeek) {
                    asked = true;
                    cap = capAfterPeek(std::string_view(line.text));
                    if (line.text.size() > cap) {
                        line.text.resize(cap);
                        line.cut = true;
                    }
                    take();
                }
                if (taken < n) line.cut = true;
                line.hash = fnv(line.hash, start, n);
                sink(start, n);
            }
            pos_ += n;
            offset_ += n;
            if (nl) {
                line.hash = fnv(line.hash, "\n", 1);
                ++pos_;
                ++offset_;
                line.broken = true;
                break;
            }
        }
        if (!any && !line.broken) return false;
        line.end = offset_;
        if (prev1 == '\r') {
            line.crlf = true;
            line.last = prev2;
            if (!line.cut && !line.text.empty() && line.text.back() == '\r') line.text.pop_back();
        } else {
            line.last = prev1;
        }
        return true;
    }

private:
    const Source& source_;
    std::vector<char> buffer_;
    size_t pos_ = 0, len_ = 0, offset_ = 0;
};

// The hash of each logical line as it means, not as it is laid out: folding
// whitespace, soft line breaks and line ends left out, the header (name and
// parameters) in upper case. Fed the bytes of each physical line as they are read,
// so that a property of any size costs nothing to hash.
class NormalHash {
public:
    // Before a physical line: whether a line is open that it may continue (folded), and
    // whether it continues it for sure (a quoted-printable soft break).
    void Begin(bool open, bool soft) {
        open_ = open;
        decided_ = soft;
        held_.clear();
    }
    void Bytes(const char* p, size_t n) {
        if (n == 0) return;
        if (!decided_) {
            decided_ = true;
            if (open_ && (p[0] == ' ' || p[0] == '\t')) {
                ++p;
                --n;
            } else {
                startLine();
            }
        }
        // The last two bytes wait: a CR before the line feed and a soft break's '=' go.
        size_t total = held_.size() + n;
        if (total <= 2) {
            held_.append(p, n);
            return;
        }
        size_t out = total - 2, fromHeld = std::min(out, held_.size());
        for (size_t i = 0; i < fromHeld; ++i) emit(held_[i]);
        for (size_t i = 0; i < out - fromHeld; ++i) emit(p[i]);
        held_ = held_.substr(fromHeld) + std::string(p + (out - fromHeld), n - (out - fromHeld));
    }
    // A line with nothing on it ends the open one too.
    void Close() {
        if (!decided_) {
            decided_ = true;
            startLine();
        }
    }
    // After the physical line; quotedPrintable: of the logical line it belongs to.
    void End(bool lineFeed, bool quotedPrintable) {
        Close();
        if (lineFeed && !held_.empty() && held_.back() == '\r') held_.pop_back();
        if (quotedPrintable && !held_.empty() && held_.back() == '=') held_.pop_back();
        for (char c : held_) emit(c);
        held_.clear();
    }
    // The line that the last new one ended, and the one still open.
    uint64_t Closed() const { return closed_; }
    uint64_t Current() const { return current_; }

private:
    void startLine() {
        closed_ = current_;
        current_ = kFnvOffset;
        header_ = true;
        quoted_ = false;
    }
    void emit(char c) {
        if (header_) {
            if (c == '"') quoted_ = !quoted_;
            if (c == ':' && !quoted_) header_ = false;
            c = jx::AsciiUpper(c);
        }
        current_ = (current_ ^ static_cast<unsigned char>(c)) * kFnvPrime;
    }

    bool open_ = false, decided_ = false, header_ = true, quoted_ = false;
    std::string held_;
    uint64_t closed_ = kFnvOffset, current_ = kFnvOffset;
};

// An order-free sum of line hashes, 128 bits wide.
struct LineSet {
    uint64_t a = 0, b = 0;
    static uint64_t mix(uint64_t x) {
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
        return x ^ (x >> 31);
    }
    void Add(uint64_t h) {
        a += mix(h);
        b += mix(h ^ 0x9e3779b97f4a7c15ull);
    }
    std::string Hex() const {
        static const char* hex = "0123456789abcdef";
        std::string out;
        for (uint64_t v : {a, b})
            for (int i = 60; i >= 0; i -= 4) out += hex[(v >> i) & 15];
        return out;
    }
};

}  // namespace

void ReadCardStream(const Source& source, const std::function<void(Card&&)>& onCard,
                    const std::function<void(std::string)>& onProblem) {
    LineReader reader(source);
    struct Logical {
        size_t begin = 0, end = 0;
        std::string text;
        std::string newline;
        bool open = false;
        bool quotedPrintable = false;
        bool mapped = false;
        bool cut = false;
        char last = 0;
        uint64_t hash = kFnvOffset;
    } line;
    bool inCard = false;
    int cardNumber = 0;
    Card card;
    size_t cardText = 0;
    jx::TMD5Context digest{};
    NormalHash normal;
    LineSet lines;

    auto overBound = [&] {
        if (card.problem.empty())
            card.problem = "card " + std::to_string(cardNumber) + ": more than " +
                           std::to_string(kMaxCardText / 1024 / 1024) + " MB of text";
    };
    auto addHash = [&](uint64_t h) {
        unsigned char b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(h >> (8 * i));
        jx::MD5Update(digest, b, sizeof b);
    };
    // normalHash: the line's hash as it means (NormalHash).
    auto finish = [&](uint64_t normalHash) {
        if (!line.open) return;
        line.open = false;
        Property p;
        bool parsed = !line.cut && parseProperty(line.text, p);
        if (!parsed && line.cut && !line.mapped && inCard) {
            // A passed-over property: its name and place are enough.
            p.name = jx::AsciiUpper(lineName(line.text));
            parsed = !p.name.empty();
        }
        if (parsed && p.name == "BEGIN" && jx::IEquals(p.raw, "VCARD")) {
            if (inCard) onProblem("card " + std::to_string(cardNumber) + ": it has no END:VCARD");
            inCard = true;
            ++cardNumber;
            card = Card{};
            cardText = 0;
            jx::MD5Init(digest);
            lines = LineSet{};
            card.begin = line.begin;
            card.newline = line.newline;
            addHash(line.hash);
            return;
        }
        if (!inCard) return;
        addHash(line.hash);
        bool isEnd = parsed && p.name == "END" && jx::IEquals(p.raw, "VCARD");
        if (!isEnd) lines.Add(normalHash);
        if (line.cut && line.mapped) overBound();
        if (!parsed) return;
        p.begin = line.begin;
        p.end = line.end;
        if (p.name == "END" && jx::IEquals(p.raw, "VCARD")) {
            card.end = line.end;
            card.endLine = line.begin;
            uint8_t d[jx::MD5_DIGEST_SIZE];
            jx::MD5Final(digest, d);
            static const char* hex = "0123456789abcdef";
            for (uint8_t x : d) card.exact += {hex[x >> 4], hex[x & 15]};
            card.fingerprint = lines.Hex();
            onCard(std::move(card));
            card = Card{};
            inCard = false;
        } else if (p.name == "VERSION") {
            card.version = p.raw;
        } else {
            if (!line.mapped) {
                p.skipped = true;
                p.raw.clear();
                if (p.header.size() > 256) p.header.clear();
            }
            cardText += p.header.size() + p.raw.size() + p.name.size();
            if (cardText > kMaxCardText) overBound();
            // Past the bound only the UID is still of use.
            if (card.problem.empty() || p.name == "UID") card.props.push_back(std::move(p));
        }
    };

    constexpr size_t kNameBytes = 256;
    // A folded line is kept to the same bound as one on a single line: a mapped one to the
    // card's, any other to its start, so that a folded photo costs no more than its name.
    auto appendBounded = [&line](std::string_view piece) {
        size_t bound = line.mapped ? kMaxCardText + 1 : LineReader::kPeek;
        size_t room = bound > line.text.size() ? bound - line.text.size() : 0;
        if (piece.size() > room) line.cut = true;
        line.text.append(piece.substr(0, room));
    };
    bool first = true;
    LineReader::Line physical;
    while (true) {
        // A continuation of a passed-over line keeps nothing; a new line keeps its
        // start, and all of it (to the bound) when it is a property we map.
        bool continuesOpen = line.open;
        bool continuesMapped = line.mapped;
        normal.Begin(line.open, line.open && line.quotedPrintable && line.last == '=');
        auto sink = [&normal](const char* bytes, size_t n) { normal.Bytes(bytes, n); };
        bool got = reader.next(
            physical,
            [&](std::string_view start) -> size_t {
                bool folded = start[0] == ' ' || start[0] == '\t';
                bool soft = continuesOpen && line.quotedPrintable && line.last == '=';
                if (folded || soft) return continuesOpen && continuesMapped ? kMaxCardText + 1 : 0;
                // An unmapped one keeps its start, which names it.
                return isMapped(lineName(start)) ? kMaxCardText + 1 : kNameBytes;
            },
            sink);
        if (!got) break;
        std::string_view text = physical.text;
        if (first) {
            first = false;
            if (text.substr(0, 3) == "\xEF\xBB\xBF") {
                text.remove_prefix(3);
                physical.begin += 3;
            }
        }
        bool empty = text.empty() && !physical.cut;
        bool folded = !empty && (physical.first == ' ' || physical.first == '\t');
        bool softBreak = line.open && line.quotedPrintable && line.last == '=';
        if (line.open && softBreak) {
            if (!line.text.empty() && line.text.back() == '=') line.text.pop_back();
            appendBounded(text);
            line.cut = line.cut || physical.cut;
            line.end = physical.end;
            line.last = physical.last;
            line.hash = fnv(line.hash, reinterpret_cast<const char*>(&physical.hash), 8);
        } else if (line.open && folded) {
            if (!text.empty()) appendBounded(text.substr(1));
            line.cut = line.cut || physical.cut;
            line.end = physical.end;
            line.last = physical.last;
            line.hash = fnv(line.hash, reinterpret_cast<const char*>(&physical.hash), 8);
        } else {
            normal.Close();
            finish(normal.Closed());
            if (!empty) {
                line.open = true;
                line.begin = physical.begin;
                line.end = physical.end;
                line.text = std::string(text);
                line.cut = physical.cut;
                line.last = physical.last;
                line.newline = physical.crlf || !physical.broken ? "\r\n" : "\n";
                line.hash = fnv(kFnvOffset, reinterpret_cast<const char*>(&physical.hash), 8);
                line.mapped = isMapped(lineName(text));
                // Known once per line: a value of many soft breaks costs no more to read.
                line.quotedPrintable = isQuotedPrintableHeader(text.substr(0, headerEnd(text)));
            } else if (inCard) {
                // A blank line is one of the card's own lines too.
                addHash(physical.hash);
            }
        }
        normal.End(physical.broken, line.quotedPrintable);
    }
    finish(normal.Current());
    if (inCard) onProblem("card " + std::to_string(cardNumber) + ": it has no END:VCARD");
}

ReadResult ReadCards(std::string_view bytes) {
    ReadResult result;
    size_t pos = 0;
    Source source = [&](char* buffer, size_t size) {
        size_t n = std::min(size, bytes.size() - pos);
        std::memcpy(buffer, bytes.data() + pos, n);
        pos += n;
        return n;
    };
    ReadCardStream(
        source,
        [&](Card&& card) {
            if (card.problem.empty())
                result.cards.push_back(std::move(card));
            else
                result.problems.push_back(std::move(card.problem));
        },
        [&](std::string problem) { result.problems.push_back(std::move(problem)); });
    return result;
}

std::vector<std::string> Components(std::string_view value, char separator) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
            char n = value[++i];
            parts.back().push_back(n == 'n' || n == 'N' ? '\n' : n);
        } else if (c == separator) {
            parts.emplace_back();
        } else {
            parts.back().push_back(c);
        }
    }
    return parts;
}

std::string Unescape(std::string_view value) {
    return Components(value, '\0')[0];
}

std::string Escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case ';':
                out += "\\;";
                break;
            case ',':
                out += "\\,";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string Fold(std::string_view line, std::string_view newline) {
    std::string out;
    size_t pos = 0, width = 75;
    while (line.size() - pos > width) {
        size_t cut = pos + width;
        while (cut > pos && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        // Not UTF-8 there (a header may hold any bytes): cut where the width ends.
        if (cut == pos) cut = pos + width;
        out.append(line, pos, cut - pos);
        out += newline;
        out += ' ';
        pos = cut;
        width = 74;
    }
    out.append(line, pos, std::string_view::npos);
    out += newline;
    return out;
}

bool IsBareEncoding(std::string_view param) {
    for (std::string_view encoding : {"QUOTED-PRINTABLE", "BASE64", "8BIT", "7BIT", "B"})
        if (jx::IEquals(param, encoding)) return true;
    return false;
}

std::string QuotedPrintable(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        bool plain = (c >= 33 && c <= 126 && c != '=') || (c == ' ' && i + 1 < text.size());
        if (c == '\n') {
            out += "=0D=0A";
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        } else if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('=');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace ombrix::vcard
