// Turns a UTF-8 language source (lines "id=text"; blank lines and lines
// starting with '#' are left out) into a language file: UTF-16LE with the
// byte-order mark and CR LF line ends. Fails on malformed or repeated ids.
#include <charconv>
#include <cstdio>
#include <set>
#include <string>

#include "textfiles/TextFiles.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s source.txt output.lang\n", argv[0]);
        return 2;
    }
    std::string bytes, error;
    if (!ombrix::ReadFileBytes(argv[1], bytes, &error)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 1;
    }
    const ombrix::DecodedText decoded = ombrix::DecodeTextBytes(bytes);
    if (decoded.badSequences != 0) {
        std::fprintf(stderr, "%s: not valid UTF-8\n", argv[1]);
        return 1;
    }
    std::set<long> seen;
    std::string out;
    int lineNo = 0;
    for (const std::string& line : ombrix::SplitLines(decoded.text)) {
        ++lineNo;
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        long id = 0;
        auto [p, ec] =
            std::from_chars(line.data(), line.data() + (eq == std::string::npos ? 0 : eq), id);
        if (eq == std::string::npos || eq == 0 || ec != std::errc() || p != line.data() + eq) {
            std::fprintf(stderr, "%s:%d: expected id=text\n", argv[1], lineNo);
            return 1;
        }
        if (!seen.insert(id).second) {
            std::fprintf(stderr, "%s:%d: id %ld repeated\n", argv[1], lineNo, id);
            return 1;
        }
        out += line;
        out += "\r\n";
    }
    if (!ombrix::WriteFileAtomic(argv[2], ombrix::EncodeUtf16LeWithBom(out), 0644, &error)) {
        std::fprintf(stderr, "%s: %s\n", argv[2], error.c_str());
        return 1;
    }
    return 0;
}
