/*
 * Keeps the program's language texts. A language file is read and decoded, split into lines with
 * blank ones dropped, and indexed by the text before each line's first '='. Lookups try that index
 * first, then the English texts parsed once from kBuiltInEnglish, then fall back to a "ResId <id>
 * not exist" message. Each load rebuilds the index, then reads the interface font and refills the
 * text cache through those same lookups, so the order of steps in SetLines matters. One
 * function-local TextTable serves the free functions at the end.
 */
#include "lang/LangStrings.h"

#include <algorithm>
#include <charconv>

#include "foundation/AsciiText.h"
#include "textfiles/TextFiles.h"

namespace ombrix {

extern const std::string_view kBuiltInEnglish;

namespace {

bool IsBlankLine(std::string_view s) {
    // Any byte at or below a space counts as blank, so a line of spaces, tabs or a lone CR is
    // dropped. Bytes of 0x80 and up are cast to unsigned char, so UTF-8 text never counts as
    // blank.
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c <= ' '; });
}

// The English texts built into the program, by id.
const std::unordered_map<std::string, std::string>& BuiltInEnglish() {
    // Built once, on first use. Unlike Reindex, this skips lines starting with '#' as well as
    // lines without '='. try_emplace keeps the first of duplicate ids.
    static const std::unordered_map<std::string, std::string> texts = [] {
        std::unordered_map<std::string, std::string> m;
        for (const std::string& line : SplitLines(std::string(kBuiltInEnglish))) {
            if (line.empty() || line[0] == '#') continue;
            const std::size_t eq = line.find('=');
            if (eq != std::string::npos) m.try_emplace(line.substr(0, eq), line.substr(eq + 1));
        }
        return m;
    }();
    return texts;
}

}  // namespace

std::uint8_t CharsetFromName(std::string_view name) {
    static const std::pair<std::string_view, std::uint8_t> kCharsets[] = {
        {"ANSI_CHARSET", 0},         {"SYMBOL_CHARSET", 2},   {"SHIFTJIS_CHARSET", 128},
        {"HANGEUL_CHARSET", 129},    {"GB2312_CHARSET", 134}, {"CHINESEBIG5_CHARSET", 136},
        {"OEM_CHARSET", 255},        {"JOHAB_CHARSET", 130},  {"HEBREW_CHARSET", 177},
        {"ARABIC_CHARSET", 178},     {"GREEK_CHARSET", 161},  {"TURKISH_CHARSET", 162},
        {"VIETNAMESE_CHARSET", 163}, {"THAI_CHARSET", 222},   {"EASTEUROPE_CHARSET", 238},
        {"RUSSIAN_CHARSET", 204},    {"MAC_CHARSET", 77},     {"BALTIC_CHARSET", 186},
    };
    // Names match exactly after upper-casing, so "gb2312_charset" gives 134, while a name with
    // surrounding spaces is unknown.
    const std::string upper = jx::AsciiUpper(name);
    for (const auto& [n, v] : kCharsets) {
        if (upper == n) return v;
    }
    return 1;
}

const std::vector<std::pair<std::int32_t, std::int32_t>>& CachedTextBlocks() {
    // The ranges are inclusive: {1002, 1010} caches 9 ids and {1926, 1926} caches one. Text
    // returns an empty string for ids outside every range.
    static const std::vector<std::pair<std::int32_t, std::int32_t>> kBlocks = {
        {1002, 1010}, {1014, 1035}, {1051, 1061}, {1070, 1082}, {1084, 1088}, {1101, 1107},
        {1201, 1228}, {1301, 1309}, {1401, 1432}, {1501, 1503}, {1601, 1605}, {1701, 1719},
        {1801, 1810}, {1901, 1919}, {1926, 1926}, {2001, 2010}, {2012, 2024}, {2026, 2058},
        {2061, 2079}, {2137, 2137}, {2201, 2202}, {2204, 2214}, {2230, 2233}, {2250, 2253},
        {2301, 2303}, {2401, 2404}, {2406, 2470}, {2501, 2516}, {2601, 2631}, {2641, 2644},
        {2651, 2658}, {2681, 2691}, {2701, 2743}, {2745, 2771}, {2801, 2808}, {2831, 2841},
        {2851, 2851}, {2871, 2875}, {2901, 2939}, {3001, 3009},
    };
    return kBlocks;
}

bool TextTable::LoadLanguageFile(const std::string& fileName, const std::string& programFolder,
                                 const LangLogFn& log, std::string* error) {
    std::string full = fileName;
    // Any '/' marks a path, which is used as given. Otherwise programFolder is prepended as it is,
    // so it needs its trailing '/'.
    if (full.find('/') == std::string::npos) full = programFolder + full;
    if (log) log(0, "Load Language file: " + full + " ...");

    std::string bytes;
    std::string why;
    // Returns before fileName_ or lines_ change, so a failed read leaves the previous table in
    // place.
    if (!ReadFileBytes(full, bytes, &why)) {
        if (log) log(0, "Language file " + full + " can't be read: " + why);
        if (error != nullptr) *error = "Can't read " + full + ": " + why;
        return false;
    }
    DecodedText decoded = DecodeTextBytes(bytes);
    // Damage is only reported. The decoded text, with its bad sequences replaced, is still loaded.
    if (decoded.badSequences > 0 && log) {
        log(0, "Language file " + full + " is damaged: " + std::to_string(decoded.badSequences) +
                   " invalid character sequence(s) replaced");
    }
    fileName_ = full;
    SetLines(SplitLines(decoded.text));
    return true;
}

void TextTable::SetLines(std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& l) { return IsBlankLine(l); });
    lines_ = std::move(lines);
    // Reindex must run first, because LoadUIFont and LoadLanguageStrings read their texts through
    // FileText.
    Reindex();
    LoadUIFont();
    LoadLanguageStrings();
}

void TextTable::Reindex() {
    firstByName_.clear();
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const std::size_t eq = lines_[i].find('=');
        if (eq == std::string::npos) continue;  // stays, but matches no id
        // try_emplace keeps the first line per id: with "200=First" followed by "200=Second", id
        // 200 maps to the first. The key is the raw text before '=', so " 100=x" or "0100=x" never
        // matches id 100.
        firstByName_.try_emplace(lines_[i].substr(0, eq), i);
    }
}

std::string TextTable::GetLangStr(std::int32_t resId) const {
    if (auto text = FindText(resId)) return *text;
    return "ResId " + std::to_string(resId) + " not exist";
}

std::optional<std::string> TextTable::FileText(std::int32_t resId) const {
    auto it = firstByName_.find(std::to_string(resId));
    if (it == firstByName_.end()) return std::nullopt;
    const std::string& line = lines_[it->second];
    // The indexed line always holds '=', so the text is everything after the first one:
    // "1101=a=b=c" yields "a=b=c". "1102=" yields an empty text, which still hides the built-in
    // one.
    return line.substr(line.find('=') + 1);
}

std::optional<std::string> TextTable::FindText(std::int32_t resId) const {
    if (auto own = FileText(resId)) return own;
    const std::string name = std::to_string(resId);
    const auto& english = BuiltInEnglish();
    auto e = english.find(name);
    if (e != english.end()) return e->second;
    return std::nullopt;
}

std::u16string TextTable::GetLangStrU16(std::int32_t resId) const {
    return Utf8ToUtf16(GetLangStr(resId));
}

void TextTable::LoadUIFont() {
    const std::string size = GetLangStr(kLangFontSize);
    std::int32_t v = 0;
    // The whole text must be a number. "12" gives 12, while "big", "12 ", an empty text or the
    // not-exist message for a missing id all fall back to 9.
    auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), v);
    fontSize_ = (ec == std::errc() && p == size.data() + size.size() && !size.empty()) ? v : 9;
    fontName_ = GetLangStr(kLangFontName);
    // A missing id yields the not-exist message, which matches no name and so gives charset 1.
    fontCharset_ = CharsetFromName(GetLangStr(kLangFontCharset));
}

void TextTable::LoadLanguageStrings() {
    // The cache is a snapshot of GetLangStr for each id, so it reflects the table only as of the
    // last SetLines.
    cache_.clear();
    for (const auto& [first, last] : CachedTextBlocks()) {
        for (std::int32_t id = first; id <= last; ++id) cache_[id] = GetLangStr(id);
    }
    proxyText_ = "Proxy";
}

const std::string& TextTable::Text(std::int32_t resId) const {
    // Uncached ids get this shared empty string, so the returned reference stays valid.
    static const std::string kEmpty;
    auto it = cache_.find(resId);
    return it == cache_.end() ? kEmpty : it->second;
}

TextTable& LanguageStrings() {
    // Created on the first call. The free functions below all work on this one instance.
    static TextTable table;
    return table;
}

std::string GetLangStr(std::int32_t resId) {
    return LanguageStrings().GetLangStr(resId);
}

bool LoadLanguageFile(const std::string& fileName, const std::string& programFolder,
                      const LangLogFn& log, std::string* error) {
    return LanguageStrings().LoadLanguageFile(fileName, programFolder, log, error);
}

}  // namespace ombrix
