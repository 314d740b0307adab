#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/export.h"

namespace platform {

// True for http://, https:// and mailto: addresses without blanks or control characters.
OMBRIX_PLATFORM_API bool IsOpenableUrl(std::string_view url);

// Hands the address to the desktop's browser (xdg-open) without waiting;
// anything but http, https and mailto is refused. An http(s) address never
// appears in a command line: the browser gets a page of its own (0600, in the
// private runtime folder "ombrix-pages") that forwards to it. Pages are removed
// once their lifetime has passed (at the next open) and when the program ends.
OMBRIX_PLATFORM_API bool OpenUrl(std::string_view url, std::string* error = nullptr);

// The command the page or address is appended to; default {"xdg-open"}. For tests.
OMBRIX_PLATFORM_API void SetUrlOpenerCommand(std::vector<std::string> argvPrefix);
// The service's built-in web host, shared by the program and the messaging
// plug-in; the "Web Site" setting may replace it.
inline constexpr const char* kServiceWebHost = "www.ombrix.example";

// The service's page for a logged-in user, the one builder of that address:
// https://<host>/voip/softphone/main.html?user_id=<number>&pwd=<key>&page_id=<page>,
// values percent-encoded. It carries the password key: hand it to OpenUrl only,
// never to a log.
OMBRIX_PLATFORM_API std::string AccountPageUrl(std::string_view host, std::int32_t number,
                                               std::string_view key, std::string_view pageId);

// How long a forwarding page is kept; default one minute. For tests.
OMBRIX_PLATFORM_API void SetForwardingPageLifetime(std::chrono::milliseconds lifetime);

}  // namespace platform
