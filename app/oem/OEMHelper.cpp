/*
 * Reads OEM.ini from the program's OEMFiles folder and parses it into ordered sections, merging
 * same-named sections whatever their case. The constructor copies the [PARAMS] keys it knows over
 * the built-in OemParams. ApplyToForm re-reads the file on each call and sets properties on a
 * form's components. ReadFile guards both paths: it refuses files over kMaxFileBytes, stays silent
 * when the file is absent, and logs decoding damage and unparsed lines while still returning what
 * did parse. Parse never fails; it collects one problem text per rejected line instead.
 */
#include "oem/OEMHelper.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <unordered_map>

#include "foundation/AsciiText.h"
#include "textfiles/TextFiles.h"

namespace ombrix {

namespace {

using jx::AsciiUpper;
using jx::IEquals;

// Only spaces and tabs are removed; any other control character stays in the text.
std::string Trim(std::string_view s) {
    return std::string(jx::AsciiTrim(s, " \t"));
}

// Accepts only a whole, non-empty decimal string, so "12x", "+5" or a value beyond int32 range
// give false. Callers must not rely on v after false, because for "12x" it already holds 12.
bool ParseInt(const std::string& s, std::int32_t& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

IniFile IniFile::Parse(const std::string& text) {
    IniFile ini;
    Section* current = nullptr;
    std::unordered_map<std::string, std::size_t> byName;  // upper-cased name -> index
    const std::vector<std::string> lines = SplitLines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string line = Trim(lines[i]);
        // Blank lines and lines starting with ';' or '#' are skipped without a problem entry.
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            const auto close = line.find(']');
            if (close == std::string::npos) {
                ini.problems.push_back("line " + std::to_string(i + 1) +
                                       ": section header without ']'");
                // Clearing current makes every key line up to the next good header a "value
                // outside a section" problem, instead of it landing in the previous section.
                current = nullptr;
                continue;
            }
            // The name is what lies between '[' and the first ']', trimmed; anything after that
            // ']' is dropped.
            const std::string name = Trim(line.substr(1, close - 1));
            // A header repeated in any case reopens the first section, which keeps its first
            // spelling, so [Params] after [PARAMS] adds to PARAMS. current is taken after
            // push_back, so a reallocation cannot leave it dangling.
            auto [it, isNew] = byName.try_emplace(AsciiUpper(name), ini.sections.size());
            if (isNew) ini.sections.push_back(Section{name, {}});
            current = &ini.sections[it->second];
            continue;
        }
        const auto eq = line.find('=');
        // eq == 0 rejects a line such as "=x" that has no key.
        if (eq == std::string::npos || eq == 0) {
            ini.problems.push_back("line " + std::to_string(i + 1) + ": not a key=value line");
            continue;
        }
        if (current == nullptr) {
            ini.problems.push_back("line " + std::to_string(i + 1) + ": value outside a section");
            continue;
        }
        std::string value = Trim(line.substr(eq + 1));
        // Only a matching pair of the same quote is removed: "a" becomes a, while "a' or a lone
        // quote stays as written.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        // The key is cut at the first '=', so later '=' signs stay in the value; duplicate keys
        // are all kept, in file order.
        current->values.emplace_back(Trim(line.substr(0, eq)), value);
    }
    return ini;
}

// Parse has already merged same-named sections, so the first match is the only one.
const IniFile::Section* IniFile::Find(const std::string& name) const {
    for (const Section& s : sections) {
        if (IEquals(s.name, name)) return &s;
    }
    return nullptr;
}

const std::string* IniFile::Value(const Section& s, const std::string& key) {
    for (const auto& [k, v] : s.values) {
        if (IEquals(k, key)) return &v;
    }
    return nullptr;
}

// path_ is built from folder_, which works only because folder_ is declared, and so initialized,
// first.
TOEMHelper::TOEMHelper(const std::string& programFolder, OemLogFn log)
    : folder_(programFolder + "OEMFiles/"), path_(folder_ + "OEM.ini"), log_(std::move(log)) {
    IniFile ini;
    // On an unreadable file every default stays and SectionNames stays empty; without a PARAMS
    // section the names are still recorded.
    if (!ReadFile(ini)) return;
    for (const IniFile::Section& s : ini.sections) sectionNames_.push_back(s.name);
    const IniFile::Section* params = ini.Find("PARAMS");
    if (params == nullptr) return;
    // A key that is present replaces the default even when its value is empty, so "AppCaption="
    // gives an empty caption.
    auto text = [&](const char* key, std::string& field) {
        if (const std::string* v = IniFile::Value(*params, key)) field = *v;
    };
    text("AppCaption", params_.appCaption);
    text("ServiceTermURL", params_.serviceTermURL);
    text("NUVFAQURL", params_.nuvFAQURL);
    text("PrivateTermURL", params_.privateTermURL);
    text("Main.GoToHomePageURL", params_.homePageURL);
    text("About.LogoFile", params_.aboutLogoFile);
    text("New Version URL", params_.newVersionURL);
    text("OEMTool1", params_.oemTool1);
    if (const std::string* v = IniFile::Value(*params, "Check New Version")) {
        std::int32_t n = 0;
        // Any nonzero number turns the check on and 0 turns it off; a non-number leaves the field
        // at its default.
        if (ParseInt(*v, n)) {
            params_.checkNewVersion = n != 0;
        } else if (log_) {
            log_(0, "OEM file " + path_ + ": \"Check New Version\" is not a number, kept on");
        }
    }
}

bool TOEMHelper::ReadFile(IniFile& ini) const {
    std::string bytes, why;
    // A reseller's file is a few kilobytes; a huge one would hold up every start.
    if (struct stat st{}; ::stat(path_.c_str(), &st) == 0 && st.st_size > kMaxFileBytes) {
        if (log_) {
            log_(0, "OEM file " + path_ + " is too large (" + std::to_string(st.st_size) +
                        " bytes, at most " + std::to_string(kMaxFileBytes) + "), ignored");
        }
        return false;
    }
    if (!ReadFileBytes(path_, bytes, &why)) {
        struct stat st {};
        // A missing file is an empty one; anything else is worth a line.
        if (::stat(path_.c_str(), &st) == 0 && log_) {
            log_(0, "OEM file " + path_ + " can't be read: " + why);
        }
        return false;
    }
    DecodedText d = DecodeTextBytes(bytes);
    // Parse runs on the decoded text even when some bytes were invalid, so the good lines of a
    // partly damaged file still apply.
    ini = IniFile::Parse(d.text);
    if (log_) {
        if (d.badSequences > 0) {
            log_(0, "OEM file " + path_ + " is damaged: " + std::to_string(d.badSequences) +
                        " invalid character sequence(s)");
        }
        // At most 20 problems are logged one by one, then one summary line: 25 problems give 20
        // lines plus "5 more damaged lines".
        constexpr std::size_t kLoggedProblems = 20;
        for (std::size_t i = 0; i < ini.problems.size() && i < kLoggedProblems; ++i) {
            log_(0, "OEM file " + path_ + " " + ini.problems[i] + ", ignored");
        }
        if (ini.problems.size() > kLoggedProblems) {
            log_(0, "OEM file " + path_ + ": " +
                        std::to_string(ini.problems.size() - kLoggedProblems) +
                        " more damaged lines, ignored");
        }
    }
    // true means the file was parsed, not that it was clean; callers learn of problems only
    // through the log.
    return true;
}

std::string TOEMHelper::AboutLogoPath() const {
    if (params_.aboutLogoFile.empty()) return {};
    // The name is joined as given; whether the file exists is not checked.
    return folder_ + params_.aboutLogoFile;
}

std::string TOEMHelper::FormPrefix(const std::string& className) {
    const std::string u = AsciiUpper(className);
    // The class name is compared case-insensitively, so "tfrmmobilereg" also gives "Register.".
    if (u == "TFRMMAINUI") return "Main.";
    if (u == "TFRMABOUT") return "About.";
    if (u == "TFRMMOBILEREG") return "Register.";
    return {};
}

int TOEMHelper::ApplyToForm(IOemForm& form) {
    // Uppercasing the prefix lets "main.btnOther" match "Main.". The component name keeps its file
    // spelling after the prefix, and FindComponent decides how it is matched.
    const std::string prefix = AsciiUpper(FormPrefix(form.ClassName()));
    if (prefix.empty()) return 0;
    IniFile ini;
    // The file is read again on each call, so ApplyToForm sees edits made after construction,
    // which Params does not.
    if (!ReadFile(ini)) return 0;
    int applied = 0;
    for (const IniFile::Section& s : ini.sections) {
        if (!AsciiUpper(s.name).starts_with(prefix)) continue;
        IOemComponent* c = form.FindComponent(s.name.substr(prefix.size()));
        if (c == nullptr) continue;
        // Values are looked up by key, so a repeated key takes its first value.
        std::unordered_map<std::string, const std::string*> first;
        // These pointers into s.values stay valid because ini is not changed while they are used.
        for (const auto& [key, value] : s.values) first.try_emplace(AsciiUpper(key), &value);
        for (const auto& [key, unused] : s.values) {
            // at cannot throw here, since every key of this loop was inserted above.
            const std::string& value = *first.at(AsciiUpper(key));
            const std::string k = AsciiUpper(key);
            bool done = false;
            if (k == "ENABLED" || k == "VISIBLE") {
                const std::string u = AsciiUpper(value);
                // The key goes to the component as written, e.g. "VISIBLE". Only "true" or "1", in
                // any case, counts as true, so "yes" sets false.
                done = c->SetBooleanProperty(key, u == "TRUE" || u == "1");
            } else if (k == "TOP" || k == "LEFT" || k == "WIDTH" || k == "HEIGHT") {
                std::int32_t n = 0;
                // An unparsable number becomes 0 rather than being skipped, so "Width=abc" sets
                // Width to 0.
                if (!ParseInt(value, n)) n = 0;
                done = c->SetIntegerProperty(key, n);
            } else if (k == "CAPTION") {
                done = c->SetStringProperty(key, value);
            }
            // Unknown keys, and properties the component rejects, are not counted.
            if (done) ++applied;
        }
    }
    return applied;
}

}  // namespace ombrix
