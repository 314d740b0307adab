/*
 * Builds an account web page URL by handing its four parts to the platform helper.
 */
#include "center/WebPages.h"

#include "platform/url.h"

namespace ombrix {

std::string BuildWebPageUrl(std::string_view host, std::int32_t number, std::string_view key,
                            std::string_view pageId) {
    return platform::AccountPageUrl(host, number, key, pageId);
}

}  // namespace ombrix
