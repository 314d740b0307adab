#include "contactio/VCard.h"

#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace ombrix::vcard {

namespace {

bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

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
        if (same(header.substr(i, kQp.size()), kQp)) return true;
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
    p.name = upper(name);
    if (p.name.empty()) return false;
    for (size_t i = 1; i < parts.size(); ++i) {
        std::string_view text = parts[i];
        Param param;
        size_t eq = text.find('=');
        std::string_view values = text;
        if (eq == std::string_view::npos) {
            // 2.1 writes bare types and encodings.
            std::string bare = upper(text);
            param.name = bare == "QUOTED-PRINTABLE" || bare == "BASE64" || bare == "8BIT" ||
                                 bare == "7BIT" || bare == "B"
                             ? "ENCODING"
                             : "TYPE";
        } else {
            param.name = upper(text.substr(0, eq));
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
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
        if (n == 4 || i + n >= s.size() + (n == 0 ? 1 : 0)) return false;
        uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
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
    if (charset.empty() || same(charset, "UTF-8") || same(charset, "UTF8"))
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
        if (same(type, "pref") && p.name == "PREF") return true;
        if (p.name != "TYPE") continue;
        for (const auto& v : p.values)
            if (same(v, type)) return true;
    }
    return false;
}

std::string Property::ParamValue(std::string_view name) const {
    for (const auto& p : params)
        if (same(p.name, name) && !p.values.empty()) return p.values.front();
    return {};
}

std::string Property::Text() const {
    std::string bytes = raw;
    if (same(ParamValue("ENCODING"), "QUOTED-PRINTABLE")) bytes = decodeQuotedPrintable(bytes);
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

ReadResult ReadCards(std::string_view bytes) {
    ReadResult result;
    size_t pos = 0;
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;

    struct Logical {
        size_t begin = 0, end = 0;
        std::string text;
        std::string newline;
        bool open = false;
        bool quotedPrintable = false;
    } line;
    bool inCard = false;
    int cardNumber = 0;
    Card card;

    auto finish = [&] {
        if (!line.open) return;
        line.open = false;
        Property p;
        if (!parseProperty(line.text, p)) return;
        p.begin = line.begin;
        p.end = line.end;
        if (p.name == "BEGIN" && same(p.raw, "VCARD")) {
            if (inCard)
                result.problems.push_back("card " + std::to_string(cardNumber) +
                                          ": it has no END:VCARD");
            inCard = true;
            ++cardNumber;
            card = Card{};
            card.begin = line.begin;
            card.newline = line.newline;
        } else if (!inCard) {
            return;
        } else if (p.name == "END" && same(p.raw, "VCARD")) {
            card.end = line.end;
            card.endLine = line.begin;
            result.cards.push_back(std::move(card));
            card = Card{};
            inCard = false;
        } else if (p.name == "VERSION") {
            card.version = p.raw;
        } else {
            card.props.push_back(std::move(p));
        }
    };

    while (pos < bytes.size()) {
        size_t nl = bytes.find('\n', pos);
        size_t next = nl == std::string_view::npos ? bytes.size() : nl + 1;
        std::string_view physical =
            bytes.substr(pos, (nl == std::string_view::npos ? bytes.size() : nl) - pos);
        std::string newline = nl == std::string_view::npos ? "" : "\n";
        if (!physical.empty() && physical.back() == '\r') {
            physical.remove_suffix(1);
            newline = "\r\n";
        }
        bool folded = !physical.empty() && (physical[0] == ' ' || physical[0] == '\t');
        bool softBreak =
            line.open && line.quotedPrintable && !line.text.empty() && line.text.back() == '=';
        if (line.open && softBreak) {
            line.text.pop_back();
            line.text.append(physical);
            line.end = next;
        } else if (line.open && folded) {
            line.text.append(physical.substr(1));
            line.end = next;
        } else {
            finish();
            if (!physical.empty()) {
                line.open = true;
                line.begin = pos;
                line.end = next;
                line.text = std::string(physical);
                line.newline = newline.empty() ? "\r\n" : newline;
                // Known once per line: a value of many soft breaks costs no more to read.
                line.quotedPrintable =
                    isQuotedPrintableHeader(physical.substr(0, headerEnd(physical)));
            }
        }
        pos = next;
    }
    finish();
    if (inCard)
        result.problems.push_back("card " + std::to_string(cardNumber) + ": it has no END:VCARD");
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

std::string QuotedPrintable(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        bool plain = (c >= 33 && c <= 126 && c != '=') || (c == ' ' && i + 1 < text.size());
        if (c == '\n') {
            out += "=0D=0A";
        } else if (c == '\r') {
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
