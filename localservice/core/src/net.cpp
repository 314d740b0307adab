/*
 * Thin POSIX wrappers for the IPv4 TCP listener. UniqueFd owns one descriptor. ListenTcp builds a
 * non-blocking, close-on-exec listening socket and hands ownership to the caller through Release.
 * BoundPort and PeerText read back the local port and the peer's address for logging. Setup
 * failures throw std::system_error carrying errno.
 */
#include "localservice/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace localservice {

// A negative fd_ means nothing is owned, so only a non-negative old descriptor is closed before
// the new one is kept.
void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

void SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        throw std::system_error(errno, std::generic_category(), "fcntl");
}

int ListenTcp(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        throw std::system_error(EINVAL, std::generic_category(), "bad address " + address);
    // Held in UniqueFd so that every throw below closes the socket; Release on success passes
    // ownership out instead.
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
    int one = 1;
    // Lets a restarted service bind the port while old connections linger in TIME_WAIT; a failure
    // here is ignored.
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
        throw std::system_error(errno, std::generic_category(),
                                "bind " + address + ":" + std::to_string(port));
    if (listen(fd.Get(), SOMAXCONN) < 0)
        throw std::system_error(errno, std::generic_category(), "listen");
    return fd.Release();
}

// Returns 0 when getsockname fails; after binding port 0 this yields the port the kernel picked.
std::uint16_t BoundPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return 0;
    return ntohs(sa.sin_port);
}

std::string PeerText(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // Gives "?" when the peer address cannot be read, for example once the peer has disconnected.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return "?";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
}

}  // namespace localservice
