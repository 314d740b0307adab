// The text table: every user-visible text is looked up by its decimal id in
// the loaded language file ("*.lang", lines "id=text").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ombrix {

// Ids with a fixed role.
enum LangId : std::int32_t {
    kLangName = 100,
    kLangCode = 101,
    kLangPartner = 102,
    kLangAppCaption = 200,
    kLangFontSize = 999,
    kLangFontName = 1000,
    kLangFontCharset = 1001,
};

using LangLogFn = std::function<void(std::uint8_t level, const std::string& text)>;

class TextTable {
public:
    // Loads a language file, replacing the table. A name without a folder is
    // taken from programFolder. False (table left as it was) when the file
    // cannot be read; damaged contents are loaded as far as they go and logged.
    bool LoadLanguageFile(const std::string& fileName, const std::string& programFolder,
                          const LangLogFn& log, std::string* error = nullptr);

    // Replaces the table from decoded text (for tests and the editor).
    void SetLines(std::vector<std::string> lines);

    // The text of the loaded file, else the program's own English text, else
    // "ResId <id> not exist".
    std::string GetLangStr(std::int32_t resId) const;
    // The same without the stand-in: nullopt when neither has the id.
    std::optional<std::string> FindText(std::int32_t resId) const;
    // Only the loaded file's own text (what names a language file, say).
    std::optional<std::string> FileText(std::int32_t resId) const;
    std::u16string GetLangStrU16(std::int32_t resId) const;

    const std::vector<std::string>& Lines() const { return lines_; }
    const std::string& FileName() const { return fileName_; }

    // Interface font of the loaded language.
    std::int32_t UIFontSize() const { return fontSize_; }
    const std::string& UIFontName() const { return fontName_; }
    std::uint8_t UIFontCharset() const { return fontCharset_; }

    // The cached texts of the program's ids (refreshed at each load).
    const std::string& Text(std::int32_t resId) const;
    const std::string& ProxyText() const { return proxyText_; }

private:
    void Reindex();
    void LoadUIFont();
    void LoadLanguageStrings();

    std::vector<std::string> lines_;
    std::unordered_map<std::string, std::size_t> firstByName_;
    std::string fileName_;
    std::int32_t fontSize_ = 9;
    std::string fontName_;
    std::uint8_t fontCharset_ = 1;
    std::unordered_map<std::int32_t, std::string> cache_;
    std::string proxyText_ = "Proxy";
};

// Value of a character-set name (upper-cased first); 1 when unknown.
std::uint8_t CharsetFromName(std::string_view name);

// The ids whose texts the program keeps cached.
const std::vector<std::pair<std::int32_t, std::int32_t>>& CachedTextBlocks();

// The program's one table (main thread only).
TextTable& LanguageStrings();
std::string GetLangStr(std::int32_t resId);
bool LoadLanguageFile(const std::string& fileName, const std::string& programFolder,
                      const LangLogFn& log, std::string* error = nullptr);

}  // namespace ombrix
