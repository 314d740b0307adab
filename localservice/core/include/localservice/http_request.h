// The locator's reading of an HTTP request, apart from its sockets (so it can be fuzzed).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace localservice {

inline constexpr std::size_t kMaxHttpRequest = 16 * 1024;

struct HttpRequest {
    std::string method;
    // The path and query; a proxy-style "http://host/path" is cut to its path.
    std::string target;
    std::string body;
};

enum class HttpParse { Incomplete, Complete, TooLarge, BadLength, BadRequestLine };

// Reads what a client sent so far.
HttpParse ParseHttpRequest(std::string_view in, HttpRequest& out);

// The file a page address names, relative to the web root ("a/b.png"), without query or
// fragment; nullopt unless the address is plain: a leading '/', letters, digits, '/', '.',
// '_' and '-' only, and no ".." or "//".
std::optional<std::string> PagePath(std::string_view target);

}  // namespace localservice
