// Pages of the service's web site opened for the logged-in user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix {

// platform::AccountPageUrl (the one builder of the address, shared with the
// messaging plug-in). The address carries the password key: never log it.
std::string BuildWebPageUrl(std::string_view host, std::int32_t number, std::string_view key,
                            std::string_view pageId);

}  // namespace ombrix
