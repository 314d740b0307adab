#include "testsupport/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ombrix::testsupport {
namespace {

// Binds a socket of the type to ip:port (0: any) and returns the port it got,
// 0 on failure.
uint16_t Bind(int type, const std::string& ip, uint16_t port) {
    const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    uint16_t got = 0;
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1 &&
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        socklen_t len = sizeof a;
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) got = ntohs(a.sin_port);
    }
    ::close(s);
    return got;
}

}  // namespace

uint16_t FreeTcpPort(const std::string& ip) {
    return Bind(SOCK_STREAM, ip, 0);
}

uint16_t FreeUdpPort(const std::string& ip) {
    return Bind(SOCK_DGRAM, ip, 0);
}

uint16_t FreeEvenUdpPort(const std::string& ip) {
    for (int i = 0; i < 100; ++i) {
        const uint16_t port = Bind(SOCK_DGRAM, ip, 0);
        if (port == 0) return 0;
        const uint16_t even = port & ~uint16_t(1);
        if (even < 1024 || even >= 65534) continue;
        if (Bind(SOCK_DGRAM, ip, even) == even &&
            Bind(SOCK_DGRAM, ip, uint16_t(even + 1)) == even + 1)
            return even;
    }
    return 0;
}

}  // namespace ombrix::testsupport
