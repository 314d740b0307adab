/*
 * Reads the language and partner codes only when asked, builds the address with BuildWebUrl, and
 * returns false for a refused one without starting the opener.
 */
#include "helpers/AppHelpers.h"
#include "lang/LangStrings.h"
#include "platform/url.h"

namespace ombrix {

bool OpenURL(std::string_view url, bool addLangPartner, std::function<void()> onNoBrowser) {
    std::string lang, partner;
    if (addLangPartner) {
        lang = GetLangStr(kLangCode);
        partner = GetLangStr(kLangPartner);
    }
    const std::string full = BuildWebUrl(url, addLangPartner, lang, partner);
    if (full.empty()) return false;
    return platform::OpenUrl(full, nullptr, std::move(onNoBrowser));
}

}  // namespace ombrix
