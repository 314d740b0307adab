#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/export.h"

namespace platform {

// True for http://, https:// and mailto: addresses without blanks or control characters.
OMBRIX_PLATFORM_API bool IsOpenableUrl(std::string_view url);

// Hands the address to the desktop's browser (xdg-open) without waiting;
// anything but http, https and mailto is refused.
OMBRIX_PLATFORM_API bool OpenUrl(std::string_view url, std::string* error = nullptr);

// The command the address is appended to; default {"xdg-open"}. For tests.
OMBRIX_PLATFORM_API void SetUrlOpenerCommand(std::vector<std::string> argvPrefix);

}  // namespace platform
