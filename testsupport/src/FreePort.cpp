#include "testsupport/FreePort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

namespace ombrix::testsupport {
namespace {

// Test ports are dealt from [kLow, kHigh), below the ports the system hands out of
// its own (the ephemeral range) and below the first ports the voice tests scan
// upward from (20000 and up), so that neither takes one between our check and the
// test's bind. scripts/free-ports.py deals from the same range and the same counter.
constexpr int kLow = 10000;
constexpr int kHigh = 18000;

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

// The counter every test process deals from, so that two tests running side by
// side are never handed the same port while neither has bound it yet.
class PortCounter {
public:
    PortCounter() {
        const std::string path = "/tmp/ombrix-test-ports-" + std::to_string(::getuid());
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~PortCounter() {
        if (fd_ >= 0) ::close(fd_);  // also lets the lock go
    }
    PortCounter(const PortCounter&) = delete;
    PortCounter& operator=(const PortCounter&) = delete;

    // Where the last dealing stopped; a random start without the file.
    int Next() {
        char text[16] = {};
        int next = 0;
        if (fd_ >= 0 && ::pread(fd_, text, sizeof text - 1, 0) > 0) next = std::atoi(text);
        if (next < kLow || next >= kHigh) {
            thread_local std::mt19937 random{std::random_device{}()};
            next = std::uniform_int_distribution<int>(kLow, kHigh - 1)(random);
        }
        return next;
    }
    void Store(int next) {
        if (fd_ < 0) return;
        const std::string text = std::to_string(next) + "\n";
        if (::ftruncate(fd_, 0) == 0 && ::pwrite(fd_, text.data(), text.size(), 0) < 0) {
            // A counter not written only makes the next dealing start at random.
        }
    }

private:
    int fd_ = -1;
};

// The first port from the counter on for which fits holds (the port after it is
// taken too when pair is set); 0 when none did.
template <class Fits>
uint16_t Deal(Fits fits, bool pair = false) {
    PortCounter counter;
    int port = counter.Next();
    for (int tried = 0; tried < kHigh - kLow; ++tried, ++port) {
        if (port >= kHigh - (pair ? 1 : 0)) port = kLow;
        if (pair && port % 2 != 0) continue;
        if (fits(static_cast<uint16_t>(port))) {
            counter.Store(port + (pair ? 2 : 1));
            return static_cast<uint16_t>(port);
        }
    }
    return 0;
}

}  // namespace

uint16_t FreeTcpPort(const std::string& ip) {
    return Deal([&](uint16_t p) { return Binds(SOCK_STREAM, ip, p); });
}

uint16_t FreeUdpPort(const std::string& ip) {
    return Deal([&](uint16_t p) { return Binds(SOCK_DGRAM, ip, p); });
}

uint16_t FreeEvenUdpPort(const std::string& ip) {
    return Deal(
        [&](uint16_t p) {
            return Binds(SOCK_DGRAM, ip, p) && Binds(SOCK_DGRAM, ip, uint16_t(p + 1));
        },
        true);
}

std::vector<uint16_t> FreeServicePorts(std::size_t count, const std::string& ip) {
    std::vector<uint16_t> ports;
    while (ports.size() < count) {
        const uint16_t port =
            Deal([&](uint16_t p) { return Binds(SOCK_STREAM, ip, p) && Binds(SOCK_DGRAM, ip, p); });
        if (port == 0) return {};
        ports.push_back(port);
    }
    return ports;
}

}  // namespace ombrix::testsupport
