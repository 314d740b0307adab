/*
 * Parses one HTTP request from the bytes received so far and turns a request target into a
 * relative page path. ParseHttpRequest reports Incomplete until the header block and the whole
 * Content-Length body have arrived, then splits the request line; PagePath accepts only plain
 * paths that cannot climb out of a root.
 */
#include "localservice/http_request.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "foundation/AsciiText.h"

namespace localservice {

HttpParse ParseHttpRequest(std::string_view in, HttpRequest& out) {
    if (in.size() > kMaxHttpRequest) return HttpParse::TooLarge;
    const auto headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return HttpParse::Incomplete;
    const auto lineEnd = in.find("\r\n");
    const std::string_view requestLine = in.substr(0, lineEnd);
    // The head keeps the last header's CRLF, so the Content-Length search always finds a line end,
    // and because the name must follow a CRLF it cannot match on the request line.
    const std::string head = jx::AsciiLower(std::string(in.substr(0, headEnd + 2)));

    std::size_t contentLength = 0;
    if (auto p = head.find("\r\ncontent-length:"); p != std::string::npos) {
        // 17 is the length of the matched text, CRLF plus the 15-character name, so v starts at
        // the value.
        auto v = p + 17;
        while (v < head.size() && head[v] == ' ') ++v;
        const auto e = head.find("\r\n", v);
        auto [ptr, ec] = std::from_chars(head.data() + v, head.data() + e, contentLength);
        if (ec != std::errc() || contentLength > kMaxHttpRequest) return HttpParse::BadLength;
    }
    // Complete only once the blank line and all Content-Length body bytes are in; bytes past the
    // body are not copied.
    if (in.size() < headEnd + 4 + contentLength) return HttpParse::Incomplete;

    const auto sp1 = requestLine.find(' ');
    if (sp1 == std::string_view::npos) return HttpParse::BadRequestLine;
    const auto sp2 = requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return HttpParse::BadRequestLine;
    out.method = std::string(requestLine.substr(0, sp1));
    out.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    out.body = std::string(in.substr(headEnd + 4, contentLength));
    // A proxy-style request names the whole address; only its path matters here.
    if (jx::AsciiLower(out.target).rfind("http://", 0) == 0) {
        const auto slash = out.target.find('/', 7);
        out.target = slash == std::string::npos ? "/" : out.target.substr(slash);
    }
    return HttpParse::Complete;
}

std::optional<std::string> PagePath(std::string_view target) {
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    // "//" too: a second leading slash would make the path absolute.
    const bool plain = !path.empty() && path[0] == '/' && path.find("..") == std::string::npos &&
                       path.find("//") == std::string::npos &&
                       std::all_of(path.begin(), path.end(), [](char ch) {
                           return std::isalnum(static_cast<unsigned char>(ch)) || ch == '/' ||
                                  ch == '.' || ch == '_' || ch == '-';
                       });
    if (!plain) return std::nullopt;
    // Returned without the leading slash: "/a/b.png?k=1" gives "a/b.png", and "/" gives an empty
    // path.
    return std::string(path.substr(1));
}

}  // namespace localservice
