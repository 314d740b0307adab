#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
// onFailure, when given, is called later on a background thread when the
// opener ended without a browser taking the page (none is installed).
OMBRIX_PLATFORM_API bool OpenUrl(std::string_view url, std::string* error = nullptr,
                                 std::function<void()> onFailure = {});

// The command the page or address is appended to; default {"xdg-open"}. For tests.
OMBRIX_PLATFORM_API void SetUrlOpenerCommand(std::vector<std::string> argvPrefix);
// Takes every address OpenUrl would hand to the browser, after its checks;
// nullptr restores the browser. For tests of what the windows open.
OMBRIX_PLATFORM_API void SetUrlOpener(std::function<bool(const std::string& url)> opener);
// ---- the service's web pages: every address is built here ----------------
// The built-in web host, shared by the program and the messaging plug-in; the
// "Web Site" setting (host[:port]) replaces it.
inline constexpr const char* kServiceWebHost = "www.ombrix.example";

// Percent-encodes every byte outside the unreserved set: a query value.
OMBRIX_PLATFORM_API std::string PercentEncode(std::string_view value);
// Escapes what may not stand in an address (blanks, controls, non-ASCII)
// while keeping its structure characters: an address a reseller wrote.
OMBRIX_PLATFORM_API std::string EscapeUrlText(std::string_view url);
// "http://<site>", or "https://<site>" for the pages that need TLS (plain
// HTTP all the same for a site on the loopback, such as the demo's service).
OMBRIX_PLATFORM_API std::string SiteBase(std::string_view site, bool secure);
// A page of the site: a path ("/...") goes after the site's base; an address
// with a scheme of its own (a reseller's) is kept as it is.
OMBRIX_PLATFORM_API std::string SitePage(std::string_view site, bool secure,
                                         std::string_view pathOrAddress);
// "&lang=<lang>&partner=<partner>", values encoded: what pages that follow
// the user's language get appended.
OMBRIX_PLATFORM_API std::string LangPartnerQuery(std::string_view lang, std::string_view partner);

// The service's page for the logged-in user:
// https://<site>/voip/softphone/main.html?user_id=<number>&pwd=<key>&page_id=<page>,
// values percent-encoded. It carries the password key: hand it to OpenUrl
// only, never to a log or a window (WithoutPasswordKey gives what may be shown).
OMBRIX_PLATFORM_API std::string AccountPageUrl(std::string_view site, std::int32_t number,
                                               std::string_view key, std::string_view pageId);
// The page of another user (page "userview" or "namecardview"), no key:
// https://<site>/voip/softphone/main.html?user_id=<id>&page_id=<page>.
OMBRIX_PLATFORM_API std::string UserPageUrl(std::string_view site, std::int32_t userId,
                                            std::string_view pageId);
// The address with its "pwd" value taken out: what a window may show.
OMBRIX_PLATFORM_API std::string WithoutPasswordKey(std::string_view url);

// How long a forwarding page is kept; default one minute. For tests.
OMBRIX_PLATFORM_API void SetForwardingPageLifetime(std::chrono::milliseconds lifetime);

}  // namespace platform
