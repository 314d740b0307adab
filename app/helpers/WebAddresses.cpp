/*
 * Escapes the address, returns empty unless the platform calls the escaped text openable, and
 * appends the language and partner query only after that check.
 */
#include "helpers/AppHelpers.h"
#include "platform/url.h"

namespace ombrix {

std::string BuildWebUrl(std::string_view url, bool addLangPartner, std::string_view langCode,
                        std::string_view partnerCode) {
    std::string out = platform::EscapeUrlText(url);
    if (!platform::IsOpenableUrl(out)) return {};
    if (addLangPartner) out += platform::LangPartnerQuery(langCode, partnerCode);
    return out;
}

}  // namespace ombrix
