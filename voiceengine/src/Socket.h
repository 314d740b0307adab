#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace voiceengine {

std::optional<in_addr> parseIpv4(const char* text);

// Room for the datagrams one system call takes off a socket.
struct DatagramBatch {
    static constexpr int kCount = 16;
    static constexpr size_t kSize = 2048;
    // Left unset: a period that reads one packet touches one slot, not all of them.
    std::array<std::array<uint8_t, kSize>, kCount> data;
    std::array<sockaddr_in, kCount> from{};
    std::array<iovec, kCount> iov{};
    std::array<mmsghdr, kCount> headers{};
    // The headers point into the batch once set up; a read then resets only what it changed.
    bool prepared = false;
    int used = 0;
};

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
    // Takes up to DatagramBatch::kCount waiting datagrams in one call: how many, 0 when none.
    // Datagram i is batch.data[i], headers[i].msg_len bytes long, from batch.from[i].
    int receiveBatch(DatagramBatch& batch);

private:
    int fd_ = -1;
};

inline bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace voiceengine
