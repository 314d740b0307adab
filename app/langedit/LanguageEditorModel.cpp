/*
 * Loads a template and a language file as UTF-16 lines and builds one editable row per template
 * id, holding the template text and the file's current text. Load must succeed before Apply,
 * because Load sets the file that Apply writes. Edits go through SetCurrent into rows_. Collect
 * later merges rows_ into language_ line by line, so lines the template lacks are kept as they
 * are. Find searches the rows with case folding that does not depend on the process locale.
 */
#include "langedit/LanguageEditorModel.h"

#include <algorithm>
#include <locale>

#include "foundation/AsciiText.h"
#include "textfiles/TextFiles.h"

namespace ombrix {

namespace {

bool isBlank(char16_t c) {
    // Spaces, tabs and every control character below 0x20 count as blank; an empty line is blank
    // too.
    return c == u' ' || c == u'\t' || c < 0x20;
}

bool blankLine(const std::u16string& line) {
    return std::all_of(line.begin(), line.end(), isBlank);
}

std::u16string nameOf(const std::u16string& line) {
    auto eq = line.find(u'=');
    // A line without '=' has an empty name, so Load makes no row for it.
    return eq == std::u16string::npos ? std::u16string() : line.substr(0, eq);
}

std::u16string valueOf(const std::u16string& line) {
    auto eq = line.find(u'=');
    return eq == std::u16string::npos ? std::u16string() : line.substr(eq + 1);
}

// The first line whose name is `name`, or npos.
std::size_t indexOfName(const std::vector<std::u16string>& lines, const std::u16string& name) {
    // Only the first match counts, so for a duplicated id Collect edits the first line and leaves
    // the later ones.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (nameOf(lines[i]) == name) return i;
    return std::string::npos;
}

std::vector<std::u16string> splitU16(std::u16string_view text) {
    std::vector<std::u16string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // CR, LF and CR LF each end a line: "a\r\nb" gives {"a", "b"}, and a final break adds no
        // empty line.
        if (text[i] == u'\r' || text[i] == u'\n') {
            out.emplace_back(text.substr(start, i - start));
            if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
            start = i + 1;
        }
    }
    // Text after the last break is kept as its own line.
    if (start < text.size()) out.emplace_back(text.substr(start));
    return out;
}

// Case folding for the search: the full Unicode table of the C.UTF-8 locale
// when the system has it, ASCII otherwise.
const std::ctype<wchar_t>* foldFacet() {
    static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
        try {
            // Throws when the system lacks this locale; the catch then leaves folding to ASCII
            // only.
            static const std::locale loc("C.UTF-8");
            return &std::use_facet<std::ctype<wchar_t>>(loc);
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return facet;
}

char16_t fold(char16_t c) {
    if (c < 0x80) return jx::AsciiLower(c);
    // Surrogate halves pass unchanged, so characters outside the 16-bit range match only exactly.
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    if (const auto* f = foldFacet()) {
        // The fixed C.UTF-8 table, never the process locale: the same in every locale.
        wchar_t l = f->tolower(static_cast<wchar_t>(c));
        // Results above 0xFFFF would not fit a char16_t, so the original character is kept.
        if (l <= 0xFFFF) return static_cast<char16_t>(l);
    }
    return c;
}

bool containsNoCase(const std::u16string& hay, const std::u16string& needle) {
    // With an empty needle, std::search returns the start, so an empty search matches every
    // non-empty cell but no empty one.
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                          [](char16_t a, char16_t b) { return fold(a) == fold(b); });
    return it != hay.end();
}

}  // namespace

bool ReadLanguageLines(const std::string& path, std::vector<std::u16string>& lines,
                       std::string* error) {
    std::string bytes;
    if (!ReadFileBytes(path, bytes, error)) return false;
    std::u16string text;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // FF FE means little-endian and FE FF big-endian; the two mark bytes are skipped.
    if (bytes.size() >= 2 && ((b(0) == 0xFF && b(1) == 0xFE) || (b(0) == 0xFE && b(1) == 0xFF))) {
        bool le = b(0) == 0xFF;
        text.reserve(bytes.size() / 2);
        // i + 1 < size drops a trailing odd byte. Example: FF FE 31 00 gives the single unit '1'.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            text.push_back(le ? static_cast<char16_t>(b(i) | (b(i + 1) << 8))
                              : static_cast<char16_t>((b(i) << 8) | b(i + 1)));
    } else {
        std::string_view v(bytes);
        // Without a UTF-16 mark the bytes are read as UTF-8, with an optional EF BB BF mark
        // removed first.
        if (v.size() >= 3 && v.substr(0, 3) == "\xEF\xBB\xBF") v.remove_prefix(3);
        text = Utf8ToUtf16(v);
    }
    lines = splitU16(text);
    // Blank lines are dropped only after splitting, so removal works line by line.
    lines.erase(std::remove_if(lines.begin(), lines.end(), blankLine), lines.end());
    return true;
}

std::string EncodeLanguageLines(const std::vector<std::u16string>& lines) {
    // Each unit goes out low byte first, so '1' becomes 31 00. Every line, the last included, ends
    // with CR LF; no lines gives just the two mark bytes.
    std::string out("\xFF\xFE", 2);
    auto put = [&out](char16_t c) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    };
    for (const auto& line : lines) {
        for (char16_t c : line) put(c);
        put(u'\r');
        put(u'\n');
    }
    return out;
}

TLanguageEditorModel::LoadResult TLanguageEditorModel::Load(const std::string& fileName,
                                                            std::string* error) {
    std::vector<std::u16string> templ;
    // The template is read first, so if it fails nothing has changed yet.
    if (!ReadLanguageLines(templatePath_, templ, error)) return LoadResult::TemplateMissing;
    template_ = std::move(templ);
    std::vector<std::u16string> lang;
    // On failure, language_, rows_ and applyFile_ keep their previous values.
    if (!ReadLanguageLines(fileName, lang, error)) return LoadResult::FileMissing;
    language_ = std::move(lang);
    applyFile_ = fileName;
    rows_.clear();
    for (const auto& line : template_) {
        std::u16string id = nameOf(line);
        if (id.empty()) continue;
        std::size_t at = indexOfName(language_, id);
        // current takes the text of the first language line with this id, or stays empty when the
        // file has none.
        rows_.push_back({id, valueOf(line),
                         at == std::string::npos ? std::u16string() : valueOf(language_[at])});
    }
    return LoadResult::Ok;
}

void TLanguageEditorModel::SetCurrent(std::size_t row, std::u16string text) {
    if (row >= rows_.size()) return;
    // One text is one line of the file: a line break typed or pasted would start
    // a line of its own (and could set another id), so it becomes a blank.
    std::u16string flat;
    flat.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        // A CR LF pair becomes one blank, not two: the CR is skipped and the LF is replaced.
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;
        const bool lineBreak = c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f' ||
                               c == u'\u0085' || c == u'\u2028' || c == u'\u2029';
        flat.push_back(lineBreak ? u' ' : c);
    }
    rows_[row].current = std::move(flat);
}

int TLanguageEditorModel::Find(const std::u16string& text, int mode, int selected) const {
    int n = static_cast<int>(rows_.size());
    int from = selected + 1;
    // With 4 rows, selected 3 gives from 4, which restarts at 0. Selected 1 searches rows 2 and 3
    // only, with no wrap back.
    if (selected < 0 || from >= n) from = 0;
    for (int i = from; i < n; ++i) {
        // Mode 0 searches the template text; any other mode searches the current text.
        const auto& cell = mode == 0 ? rows_[i].templateText : rows_[i].current;
        if (containsNoCase(cell, text)) return i;
    }
    return -1;
}

void TLanguageEditorModel::Collect() {
    for (const auto& row : rows_) {
        std::size_t at = indexOfName(language_, row.id);
        // An empty text removes the id's first line, so a loaded "200=" line is dropped on the
        // next save.
        if (row.current.empty()) {
            if (at != std::string::npos) language_.erase(language_.begin() + static_cast<long>(at));
        } else if (at != std::string::npos) {
            language_[at] = row.id + u"=" + row.current;
        } else {
            // Ids the file lacked are appended after all existing lines, in template order.
            language_.push_back(row.id + u"=" + row.current);
        }
    }
}

bool TLanguageEditorModel::SaveAs(const std::string& path, std::string* error) {
    Collect();
    // Collect changes language_ before the write, so language_ holds the merged lines even when
    // the write fails.
    return WriteFileAtomic(path, EncodeLanguageLines(language_), 0644, error);
}

bool TLanguageEditorModel::Apply(std::string* error) {
    // Only a Load that read both files sets applyFile_.
    if (applyFile_.empty()) {
        if (error) *error = "no language file is loaded";
        return false;
    }
    return SaveAs(applyFile_, error);
}

}  // namespace ombrix
