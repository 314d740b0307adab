#include <cctype>

#include "helpers/AppHelpers.h"

namespace ombrix {

namespace {

const char kHex[] = "0123456789ABCDEF";

void AppendEscaped(std::string& out, unsigned char c) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
}

bool IsUnreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string PercentEncodeComponent(std::string_view value) {
    std::string out;
    for (unsigned char c : value) {
        if (IsUnreserved(c))
            out.push_back(static_cast<char>(c));
        else
            AppendEscaped(out, c);
    }
    return out;
}

std::string EncodeUrlText(std::string_view url) {
    static const std::string_view kKeep = ":/?#[]@!$&'()*+,;=%-._~";
    std::string out;
    for (unsigned char c : url) {
        if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            AppendEscaped(out, c);
        }
    }
    return out;
}

bool IsAllowedWebUrl(std::string_view url) {
    std::string lower;
    for (char c : url.substr(0, 8)) {
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return lower.starts_with("http://") || lower.starts_with("https://") ||
           lower.starts_with("mailto:");
}

std::string BuildWebUrl(std::string_view url, bool addLangPartner, std::string_view langCode,
                        std::string_view partnerCode) {
    if (!IsAllowedWebUrl(url)) return {};
    std::string out = EncodeUrlText(url);
    if (addLangPartner) {
        out += "&lang=" + PercentEncodeComponent(langCode);
        out += "&partner=" + PercentEncodeComponent(partnerCode);
    }
    return out;
}

}  // namespace ombrix
