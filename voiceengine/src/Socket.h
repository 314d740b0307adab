#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace voiceengine {

std::optional<in_addr> parseIpv4(const char* text);

// A non-blocking IPv4 UDP socket.
class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket() { close(); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool open();  // unbound
    // Takes a duplicate of another owner's IPv4 UDP socket; false when fd is none.
    bool adoptDuplicate(int fd);
    bool bind(in_addr address, uint16_t port);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool sendTo(const sockaddr_in& to, std::span<const uint8_t> data);
    // -1 when nothing is waiting.
    ssize_t receive(std::span<uint8_t> buffer, sockaddr_in& from);

private:
    int fd_ = -1;
};

inline bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace voiceengine
