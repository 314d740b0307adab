// Reseller branding read from "OEMFiles/OEM.ini" under the program folder: the
// [PARAMS] values, and per-form sections that change named components.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/url.h"

namespace ombrix {

// The pages are addresses of a reseller's own, or paths ("/...") on the
// service web site that the "Web Site" setting names (platform::SitePage).
struct OemParams {
    std::string appCaption = "Ombrix";
    std::string serviceTermURL = "/kvt_terms?NullParam=Null";
    std::string nuvFAQURL = "/kvt_FAQ?NullParam=Null";
    std::string privateTermURL = "/kvt_buy?NullParam=Null";
    std::string homePageURL = "/";
    std::string aboutLogoFile;  // file name in the OEMFiles folder; empty: none
    bool checkNewVersion = true;
    std::string newVersionURL;  // empty: the address the data server gives
    std::string oemTool1;       // empty: no tool
};

// A named component of a form whose properties can be set by name; each call
// is false (and changes nothing) when there is no such property of that kind.
class IOemComponent {
public:
    virtual ~IOemComponent() = default;
    virtual bool SetIntegerProperty(const std::string& name, std::int32_t value) = 0;
    virtual bool SetBooleanProperty(const std::string& name, bool value) = 0;
    virtual bool SetStringProperty(const std::string& name, const std::string& value) = 0;
};

class IOemForm {
public:
    virtual ~IOemForm() = default;
    virtual std::string ClassName() const = 0;
    virtual IOemComponent* FindComponent(const std::string& name) = 0;
};

// A parsed INI file: sections in file order with their lines in order.
struct IniFile {
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> values;
    };
    std::vector<Section> sections;
    std::vector<std::string> problems;  // one text per line that was not understood

    static IniFile Parse(const std::string& text);
    const Section* Find(const std::string& name) const;  // case ignored
    // The value of the first line of that key (case ignored).
    static const std::string* Value(const Section& s, const std::string& key);
};

using OemLogFn = std::function<void(std::uint8_t level, const std::string& text)>;

class TOEMHelper {
public:
    // A larger OEM.ini is ignored (and logged).
    static constexpr long kMaxFileBytes = 1 << 20;

    // programFolder with its trailing '/'.
    TOEMHelper(const std::string& programFolder, OemLogFn log);

    const OemParams& Params() const { return params_; }
    const std::string& FilePath() const { return path_; }
    const std::vector<std::string>& SectionNames() const { return sectionNames_; }
    // The full path of the about box's logo, empty when none is named.
    std::string AboutLogoPath() const;

    // "Main.", "About." or "Register." by the form's class; empty for others.
    static std::string FormPrefix(const std::string& className);
    // Applies the component sections of the form's prefix. Returns how many
    // values were set.
    int ApplyToForm(IOemForm& form);

private:
    bool ReadFile(IniFile& ini) const;

    std::string folder_;
    std::string path_;
    OemLogFn log_;
    OemParams params_;
    std::vector<std::string> sectionNames_;
};

}  // namespace ombrix
