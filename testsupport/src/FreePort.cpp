#include "testsupport/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace ombrix::testsupport {
namespace {

// Whether a socket of the type binds to ip:port right now.
bool Binds(int type, const std::string& ip, uint16_t port) {
    const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    const bool bound = ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1 &&
                       ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return bound;
}

// Ports are taken below the kernel's ephemeral range: one from that range, let go
// again, may be handed to any outgoing connection or unbound send of the suite
// before the test binds it.
uint16_t EphemeralLow() {
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (!(f >> low) || low <= 2048) low = 32768;
    return static_cast<uint16_t>(std::min(low, 65535));
}

template <class Fits>
uint16_t Pick(Fits fits) {
    thread_local std::mt19937 random{std::random_device{}()};
    const int high = EphemeralLow() - 2;
    const int low = std::min(20000, high - 2000);
    std::uniform_int_distribution<int> any(low, high);
    for (int i = 0; i < 5000; ++i) {
        const auto port = static_cast<uint16_t>(any(random));
        if (fits(port)) return port;
    }
    return 0;
}

}  // namespace

uint16_t FreeTcpPort(const std::string& ip) {
    return Pick([&](uint16_t p) { return Binds(SOCK_STREAM, ip, p); });
}

uint16_t FreeUdpPort(const std::string& ip) {
    return Pick([&](uint16_t p) { return Binds(SOCK_DGRAM, ip, p); });
}

uint16_t FreeEvenUdpPort(const std::string& ip) {
    return Pick([&](uint16_t p) {
        return p % 2 == 0 && Binds(SOCK_DGRAM, ip, p) && Binds(SOCK_DGRAM, ip, uint16_t(p + 1));
    });
}

std::vector<uint16_t> FreeServicePorts(std::size_t count, const std::string& ip) {
    std::vector<uint16_t> ports;
    while (ports.size() < count) {
        const uint16_t port = Pick([&](uint16_t p) {
            return std::find(ports.begin(), ports.end(), p) == ports.end() &&
                   Binds(SOCK_STREAM, ip, p) && Binds(SOCK_DGRAM, ip, p);
        });
        if (port == 0) return {};
        ports.push_back(port);
    }
    return ports;
}

}  // namespace ombrix::testsupport
