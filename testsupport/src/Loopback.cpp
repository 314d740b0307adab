/*
 * Wraps IPv4 loopback sockets for tests: a listening TCP socket, outgoing connections, send and
 * bounded receive helpers, and a bound UDP socket. BindTo is shared by all of them; it binds to an
 * address and reads back the port the system picked when asked for port 0. Every socket here is
 * close-on-exec, so children the tests start do not inherit them.
 */
#include "testsupport/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace ombrix::testsupport {
namespace {

bool BindTo(int fd, const std::string& address, uint16_t port, uint16_t& bound) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Callers pass a failed socket() straight in; it is rejected here, as is an address inet_pton
    // cannot read.
    if (fd < 0 || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    socklen_t len = sizeof a;
    // After binding to port 0 only getsockname tells which port the system chose.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
    bound = ntohs(a.sin_port);
    return true;
}

}  // namespace

std::string PrivateLoopback(int last) {
    const unsigned pid = unsigned(getpid());
    // The second byte is 16 to 215 and the third 0 to 255: pid 12345 gives 127.161.61.last.
    return "127." + std::to_string(16 + pid % 200) + "." + std::to_string((pid / 200) % 256) + "." +
           std::to_string(last);
}

TcpListener::TcpListener(const std::string& address) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = BindTo(fd, address, 0, port) && ::listen(fd, 16) == 0;
}

TcpListener::~TcpListener() {
    if (fd >= 0) ::close(fd);
}

int TcpListener::Accept(int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    // Both a time-out and a poll error give -1; accept4 can still fail after a ready poll and then
    // also returns -1.
    if (::poll(&p, 1, timeoutMs) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int ConnectTcp(const std::string& address, uint16_t port) {
    return ConnectTcpFrom("", address, port);
}

int ConnectTcpFrom(const std::string& from, const std::string& address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    uint16_t bound = 0;
    // Binding to from with port 0 before connecting fixes the source address while the system
    // still picks the port; an empty from leaves both to the system.
    if ((!from.empty() && !BindTo(fd, from, 0, bound)) ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t DeadTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    // When socket or bind fails the port stays 0.
    BindTo(fd, "127.0.0.1", 0, port);
    if (fd >= 0) ::close(fd);
    return port;
}

bool SendAll(int fd, std::string_view s) {
    size_t done = 0;
    while (done < s.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a send of 0
        // bytes counts as failure too.
        const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

std::string RecvN(int fd, size_t n, int timeoutMs) {
    std::string out;
    char b[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Polling in 50 ms slices lets the deadline be checked; each recv takes up to 4096 bytes,
        // so more than n may come back: n 10 with 100 bytes waiting returns all 100.
        if (::poll(&p, 1, 50) != 1) continue;
        const ssize_t r = ::recv(fd, b, sizeof b, 0);
        if (r <= 0) break;
        out.append(b, size_t(r));
    }
    return out;
}

UdpSocket::UdpSocket(const std::string& address, uint16_t port) : address_(address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // With port 0 the system chooses, and port_ then holds the chosen one.
    ok_ = BindTo(fd_, address, port, port_);
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool UdpSocket::SendTo(const std::string& host, uint16_t port, std::span<const uint8_t> data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return false;
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == ssize_t(data.size());
}

bool UdpSocket::Receive(Datagram& d, int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return false;
    d.data.assign(buf, buf + n);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    d.host = text;
    d.port = ntohs(from.sin_port);
    return true;
}

std::optional<UdpSocket::Datagram> UdpSocket::Receive(int timeoutMs) {
    Datagram d;
    if (!Receive(d, timeoutMs)) return std::nullopt;
    return d;
}

}  // namespace ombrix::testsupport
