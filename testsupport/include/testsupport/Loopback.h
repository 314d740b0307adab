// Loopback sockets for tests that play a server, a peer or an engine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::testsupport {

// 127.A.B.last with A and B taken from the process id: the same tests run from
// several build trees at once never share an address and port.
std::string PrivateLoopback(int last);

// A listening TCP socket, port chosen by the system.
class TcpListener {
public:
    explicit TcpListener(const std::string& address = "127.0.0.1");
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    bool Ok() const { return ok_; }
    // Accepts one connection within the limit; -1 on time-out. The caller closes it.
    int Accept(int timeoutMs = 20000);

    int fd = -1;
    uint16_t port = 0;

private:
    bool ok_ = false;
};

// A TCP connection to address:port; -1 when refused. The caller closes it.
int ConnectTcp(const std::string& address, uint16_t port);
// The same from a local address of the caller's choice (a loopback address standing in for
// another client machine).
int ConnectTcpFrom(const std::string& from, const std::string& address, uint16_t port);
// A TCP port on which nothing listens (bound, then released).
uint16_t DeadTcpPort();
// Sends all of s; false when the connection refuses.
bool SendAll(int fd, std::string_view s);
// Reads until at least n bytes arrived, the peer closed or the limit passed.
std::string RecvN(int fd, size_t n, int timeoutMs = 20000);

// A bound UDP socket, port chosen by the system unless given.
class UdpSocket {
public:
    explicit UdpSocket(const std::string& address = "127.0.0.1", uint16_t port = 0);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool Ok() const { return ok_; }
    int Fd() const { return fd_; }
    uint16_t Port() const { return port_; }
    const std::string& Address() const { return address_; }

    bool SendTo(const std::string& host, uint16_t port, std::span<const uint8_t> data);

    struct Datagram {
        std::vector<uint8_t> data;
        std::string host;
        uint16_t port = 0;
    };
    // False when nothing arrives within timeoutMs.
    bool Receive(Datagram& d, int timeoutMs);
    std::optional<Datagram> Receive(int timeoutMs);

private:
    int fd_ = -1;
    bool ok_ = false;
    uint16_t port_ = 0;
    std::string address_;
};

}  // namespace ombrix::testsupport
