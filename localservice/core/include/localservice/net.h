// Small POSIX socket helpers for the local service (IPv4, non-blocking).
#pragma once

#include <cstdint>
#include <string>

namespace localservice {

// A listening TCP socket; throws std::system_error with the address in its text.
int ListenTcp(const std::string& address, std::uint16_t port);
std::uint16_t BoundPort(int fd);
void SetNonBlocking(int fd);
// The peer as "a.b.c.d:port" for log lines.
std::string PeerText(int fd);

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) Reset(o.Release());
        return *this;
    }
    int Get() const { return fd_; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace localservice
