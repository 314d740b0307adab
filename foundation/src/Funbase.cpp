#include "foundation/Funbase.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace jx {

int StrToBuffer(std::string_view s, void* buffer, size_t size) {
    if (!buffer) return 0;
    std::memset(buffer, 0, size);
    if (s.empty()) return 0;
    const size_t n = std::min(s.size(), size);
    std::memcpy(buffer, s.data(), n);
    return static_cast<int>(n);
}

int StrToNewPChar(std::string_view s, std::unique_ptr<char[]>& p) {
    p = std::make_unique<char[]>(s.size() + 1);  // value-initialised: zero-filled
    if (!s.empty()) std::memcpy(p.get(), s.data(), s.size());
    return static_cast<int>(s.size());
}

void BytesToHex(const void* data, size_t count, std::string& s) {
    static const char kDigits[] = "0123456789ABCDEF";
    const auto* p = static_cast<const uint8_t*>(data);
    s.resize(count * 2);
    for (size_t i = 0; i < count; ++i) {
        s[2 * i] = kDigits[p[i] >> 4];
        s[2 * i + 1] = kDigits[p[i] & 15];
    }
}

std::string BytesToHex(const void* data, size_t count) {
    std::string s;
    BytesToHex(data, count, s);
    return s;
}

void XorBuffers(const void* src, const void* mask, void* dest, size_t srcLen, size_t maskLen,
                size_t count) {
    if (count == 0 || srcLen == 0 || maskLen == 0) return;
    const auto* s = static_cast<const uint8_t*>(src);
    const auto* m = static_cast<const uint8_t*>(mask);
    auto* d = static_cast<uint8_t*>(dest);
    // In place with a repeating source, the source bytes would be overwritten
    // before they are reused: work from a copy.
    std::vector<uint8_t> copy;
    if (srcLen < count && d < s + srcLen && s < d + count) {
        copy.assign(s, s + srcLen);
        s = copy.data();
    }
    std::vector<uint8_t> maskCopy;
    if (maskLen < count && d < m + maskLen && m < d + count) {
        maskCopy.assign(m, m + maskLen);
        m = maskCopy.data();
    }
    for (size_t i = 0; i < count; ++i) d[i] = s[i % srcLen] ^ m[i % maskLen];
}

bool CompareBytes(const void* a, const void* b, size_t count) {
    return count == 0 || std::memcmp(a, b, count) == 0;
}

void GetAppDir(std::string& s) {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) {
        s = "./";
        return;
    }
    std::string path(buf.data(), static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    s = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string GetTempDir() {
    const char* env = std::getenv("TMPDIR");
    std::string dir = (env && *env) ? env : "/tmp";
    if (dir.back() != '/') dir += '/';
    return dir;
}

bool GetTempFile(std::string& s) {
    std::string templ = GetTempDir() + "jxXXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const int fd = mkstemp(buf.data());  // creates with mode 0600
    if (fd < 0) {
        s.clear();
        return false;
    }
    close(fd);
    s = buf.data();
    return true;
}

}  // namespace jx
