#include "center/WebPages.h"

#include "helpers/AppHelpers.h"

namespace ombrix {

std::string BuildWebPageUrl(std::string_view host, std::int32_t number, std::string_view key,
                            std::string_view pageId) {
    std::string url = "https://";
    url += host;
    url += "/voip/softphone/main.html?user_id=" + std::to_string(number);
    url += "&pwd=" + PercentEncodeComponent(key);
    url += "&page_id=" + PercentEncodeComponent(pageId);
    return url;
}

}  // namespace ombrix
