/*
 * Wraps a non-blocking, close-on-exec IPv4 UDP descriptor that is opened fresh, bound, or
 * duplicated from another owner. Any earlier descriptor is closed before a new one is set. Sends
 * and batch reads never wait. receiveBatch fills a reused DatagramBatch through recvmmsg, setting
 * up its pointers once and resetting only the fields the last read changed.
 */
#include "Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace voiceengine {

std::optional<in_addr> parseIpv4(const char* text) {
    in_addr a{};
    // Only dotted-quad text is accepted; null, or anything inet_pton rejects, gives nullopt.
    if (!text || inet_pton(AF_INET, text, &a) != 1) return std::nullopt;
    return a;
}

bool UdpSocket::open() {
    close();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return fd_ >= 0;
}

bool UdpSocket::adoptDuplicate(int fd) {
    close();
    if (fd < 0) return false;
    int type = 0, domain = 0;
    socklen_t len = sizeof(type);
    // A failed check leaves this socket closed. The caller's fd is never closed here and stays the
    // caller's.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) return false;
    len = sizeof(domain);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_INET)
        return false;
    // The duplicate shares the caller's open file, so its blocking mode is the owner's; sendTo
    // therefore passes MSG_DONTWAIT.
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return fd_ >= 0;
}

bool UdpSocket::bind(in_addr address, uint16_t port) {
    // Binding always starts on a fresh socket; a failed bind closes it, so isOpen() shows the
    // failure.
    if (!open()) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = address;
    sa.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        close();
        return false;
    }
    return true;
}

void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool UdpSocket::sendTo(const sockaddr_in& to, std::span<const uint8_t> data) {
    // A short send counts as failure: the result is true only when the whole datagram left.
    if (fd_ < 0) return false;
    // Never blocks, also on a socket adopted from an owner that blocks.
    return ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == ssize_t(data.size());
}

ssize_t UdpSocket::receive(std::span<uint8_t> buffer, sockaddr_in& from) {
    socklen_t len = sizeof(from);
    return ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                      &len);
}

int UdpSocket::receiveBatch(DatagramBatch& batch) {
    if (fd_ < 0) return 0;
    if (!batch.prepared) {
        for (int i = 0; i < DatagramBatch::kCount; ++i) {
            batch.iov[i] = {batch.data[i].data(), DatagramBatch::kSize};
            batch.headers[i] = {};
            batch.headers[i].msg_hdr.msg_iov = &batch.iov[i];
            batch.headers[i].msg_hdr.msg_iovlen = 1;
            batch.headers[i].msg_hdr.msg_name = &batch.from[i];
        }
        batch.prepared = true;
        batch.used = DatagramBatch::kCount;
    }
    // The last read shortened the address lengths of the datagrams it took.
    for (int i = 0; i < batch.used; ++i) {
        // Only the used slots need this, since untouched ones still hold the values set up above.
        batch.headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        batch.headers[i].msg_hdr.msg_flags = 0;
    }
    // MSG_DONTWAIT keeps this read from blocking even on an adopted blocking socket.
    const int n =
        ::recvmmsg(fd_, batch.headers.data(), DatagramBatch::kCount, MSG_DONTWAIT, nullptr);
    // With nothing waiting, recvmmsg returns -1; that and any other error read as 0 datagrams.
    batch.used = n < 0 ? 0 : n;
    return batch.used;
}

}  // namespace voiceengine
