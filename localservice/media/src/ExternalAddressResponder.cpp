/*
 * Answers one-byte UDP queries with the sender's IPv4 address and port as the socket saw them.
 * Start binds a non-blocking datagram socket and registers OnReadable with the event loop. Each
 * wake-up drains up to 64 datagrams, looks the sender up in the direct-address set under the
 * mutex, and replies with the 8 bytes that BuildExternalAddressAnswer lays out. direct_ is guarded
 * by the mutex both when SetDirectAddresses replaces it and when a query reads it.
 */
#include "localservice_media/ExternalAddressResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace localservice {

bool BuildExternalAddressAnswer(std::uint8_t counter, std::uint8_t tunnel, const std::string& ip,
                                std::uint16_t port, std::uint8_t (&out)[8]) {
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
    const auto* octets = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
    out[0] = counter;
    out[1] = tunnel;
    for (int i = 0; i < 4; ++i) out[2 + i] = octets[3 - i];
    // High byte first: port 0x1389 becomes 0x13, 0x89.
    out[6] = std::uint8_t(port >> 8);
    out[7] = std::uint8_t(port);
    return true;
}

ExternalAddressResponder::ExternalAddressResponder(std::uint16_t port) : port_(port) {}

void ExternalAddressResponder::SetDirectAddresses(std::set<std::string> addresses) {
    std::lock_guard lock(mutex_);
    direct_ = std::move(addresses);
}

void ExternalAddressResponder::Start(EventLoop& loop, ServiceLog& log, const std::string& address) {
    loop_ = &loop;
    log_ = &log;
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) throw std::system_error(errno, std::generic_category(), "external address: socket");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    // Either an address that is not IPv4 text or a failed bind throws.
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::system_error(
            errno, std::generic_category(),
            "external address: cannot bind " + address + ":" + std::to_string(port_));
    // With port_ 0 the kernel picks the port, so the bound one is read back; Port() stays 0 until
    // this point.
    boundPort_ = BoundPort(fd.Get());
    fd_ = std::move(fd);
    loop.Watch(fd_.Get(), POLLIN, [this](short) { OnReadable(); });
    log.Write(LogLevel::Info, "ExternalAddress",
              "listening on " + address + ":" + std::to_string(boundPort_));
}

void ExternalAddressResponder::Stop() {
    // Stop before Start, or a second Stop, does nothing because fd_ is empty.
    if (!fd_) return;
    loop_->Unwatch(fd_.Get());
    fd_.Reset();
}

void ExternalAddressResponder::OnReadable() {
    // At most 64 datagrams per wake-up bounds the time spent in one call; datagrams still queued
    // keep the socket readable for the next round.
    for (int i = 0; i < 64; ++i) {
        std::uint8_t buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n =
            ::recvfrom(fd_.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A negative result, including EAGAIN once the non-blocking queue is empty, ends the
        // round.
        if (n < 0) return;
        // Only the one-byte query is answered: no reflection of larger datagrams.
        if (n != 1) continue;
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        const std::uint16_t port = ntohs(from.sin_port);
        std::uint8_t tunnel;
        {
            std::lock_guard lock(mutex_);
            // The lookup compares dotted text, so direct addresses must be given in the form
            // inet_ntop produces.
            tunnel = direct_.count(ip) ? 0 : 1;
        }
        std::uint8_t answer[8];
        if (!BuildExternalAddressAnswer(buf[0], tunnel, ip, port, answer)) continue;
        ::sendto(fd_.Get(), answer, sizeof answer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                 len);
        log_->Write(LogLevel::Debug, "ExternalAddress",
                    std::string("query from ") + ip + ":" + std::to_string(port) +
                        (tunnel ? ", tunnel" : ""));
    }
}

}  // namespace localservice
