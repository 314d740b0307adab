// What a web client sends the locator comes from anyone: reading it must end in a request
// or a refusal, and a page address may only ever name a plain path inside the web root.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "localservice/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    localservice::HttpRequest request;
    const auto result = localservice::ParseHttpRequest(in, request);
    if (result == localservice::HttpParse::Complete) {
        if (request.body.size() > localservice::kMaxHttpRequest) __builtin_trap();
        for (std::string_view target : {std::string_view(request.target), in}) {
            const auto path = localservice::PagePath(target);
            if (!path) continue;
            if (path->find("..") != std::string_view::npos || (!path->empty() && (*path)[0] == '/'))
                __builtin_trap();
            for (char ch : *path)
                if (ch == '\0' || ch == '%' || ch == '\\' || ch == '?') __builtin_trap();
        }
    }
    return 0;
}
