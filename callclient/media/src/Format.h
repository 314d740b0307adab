// printf-style texts for log lines.
#pragma once

#include <cstdio>
#include <string>

namespace morvandel {

template <typename... Args>
std::string Fmt(const char* format, Args... args) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, format, args...);
    if (n < 0) return {};
    if (size_t(n) < sizeof buf) return std::string(buf, size_t(n));
    std::string out(size_t(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, args...);
    out.resize(size_t(n));
    return out;
}

}  // namespace morvandel
