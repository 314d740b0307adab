// Loopback addresses private to one test process, so that the same tests run
// from several build trees at once never share an address and port.
#pragma once

#include <unistd.h>

#include <string>

namespace voicetest {

// 127.A.B.last with A and B taken from the process id.
inline std::string Loopback(int last) {
    const unsigned pid = unsigned(getpid());
    return "127." + std::to_string(16 + pid % 200) + "." + std::to_string((pid / 200) % 256) + "." +
           std::to_string(last);
}

}  // namespace voicetest
