// Relay server for the call client's relayed route: TCP control connections
// speaking the relay client's message subset. A stream allocation whose
// channel is bound to a peer turns the connection into a byte pipe to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "turnclient/StunMessage.h"

namespace relay {

struct RelayUser {
    std::string user;
    std::string password;
};

class RelayServer {
public:
    RelayServer();
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // Listens on address:port for TCP (port 0: any free port) and on
    // address:mediaPort for UDP media allocations; mediaPort 0 is the TCP port's
    // number (with port 0, one whose UDP twin is free too). False when it cannot.
    bool Start(const std::string& address, uint16_t port, std::vector<RelayUser> users,
               uint16_t mediaPort = 0);
    // The UDP port of media allocations (the "second port" of the server list).
    uint16_t MediaPort() const { return mediaPort_; }
    // Closes the listener and every session, and joins their threads.
    void Stop();
    uint16_t Port() const { return port_; }
    const std::string& Address() const { return address_; }
    // Connections to `listed` go to `actual` instead: lets one machine stand in
    // for a signalling server that only the relay can reach. Before Start.
    void MapPeer(const std::string& listedIp, uint16_t listedPort, const std::string& actualIp,
                 uint16_t actualPort);
    // Sessions whose channel reached the pipe stage (for tests and logs).
    int PipedSessions() const { return piped_.load(); }
    // Where the relay's notable events go (replaced allocations, adoptions,
    // expired reservations). Before Start.
    void SetLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }
    // A TCP connection that sends nothing this long before its channel is bound is closed
    // (30 s).
    void SetIdleTimeout(std::chrono::milliseconds timeout) { idleTimeoutMs_ = timeout.count(); }

    // Reserved relayed addresses, so that two parties can be told each other's
    // relayed address before either has allocated. Each address is an even UDP
    // port p on the relay's address, with p+1 reserved beside it for RTCP. The
    // ip of a returned address is the relay's listening address (0 when it
    // listens on every address). Between Start and Stop, any thread.
    //
    // Two relayed parties: reserves X and Y. The allocation whose channel is
    // bound to Y takes X as its relayed socket (Y+1 takes X+1), and the one
    // bound to X takes Y (X+1 takes Y+1): tell one party "remote = Y", the
    // other "remote = X". Nullopt when the sockets cannot be had.
    std::optional<std::pair<turn::Endpoint, turn::Endpoint>> ReservePair();
    // One relayed party and a direct one at expectedPeer: reserves R; the
    // allocation bound to expectedPeer takes R (expectedPeer+1 takes R+1). Tell
    // the relayed party "remote = expectedPeer", the direct one "remote = R".
    std::optional<turn::Endpoint> ReserveFor(turn::Endpoint expectedPeer);
    // How long a reserved socket waits to be taken before it is closed (60 s).
    void SetReservationTimeout(std::chrono::milliseconds timeout) {
        reservationTimeoutMs_ = timeout.count();
    }
    // Reserved sockets not yet taken by an allocation (tests).
    std::size_t ReservedSockets() const;
    // Reservations beyond this many waiting sockets are refused, so repeated
    // set-ups cannot run the service out of descriptors.
    static constexpr std::size_t kMaxReservedSockets = 256;

private:
    struct Session;
    void AcceptLoop();
    struct MediaAllocation;
    void MediaLoop();
    // local: the relay's address the datagram came to (host order).
    void HandleMediaDatagram(const uint8_t* data, size_t len, uint32_t ip, uint16_t port,
                             uint32_t local);
    void HandleRelayedDatagram(MediaAllocation& a, const uint8_t* data, size_t len, uint32_t ip,
                               uint16_t port, uint32_t local);
    const RelayUser* Authenticate(const uint8_t* raw, size_t len, const std::string* name) const;
    void RunSession(Session& s);
    void Reap(bool all);
    void Log(const std::string& line) const {
        if (log_) log_(line);
    }
    void ExpireReservations();
    bool Adopt(MediaAllocation& a, turn::Endpoint peer);

    std::string address_;
    uint16_t port_ = 0;
    int listenFd_ = -1;
    int mediaFd_ = -1;
    uint16_t mediaPort_ = 0;
    std::thread mediaThread_;
    // Media allocations by client address; used on the media thread only.
    std::vector<std::unique_ptr<MediaAllocation>> media_;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> piped_{0};
    std::vector<RelayUser> users_;
    struct PeerMap {
        uint32_t listedIp, actualIp;
        uint16_t listedPort, actualPort;
    };
    std::vector<PeerMap> peerMap_;
    std::thread acceptThread_;
    std::mutex mu_;
    std::list<std::unique_ptr<Session>> sessions_;
    std::function<void(const std::string&)> log_;

    // A reserved relayed socket, waiting for the allocation bound to `peer`.
    struct Reserved {
        int fd = -1;
        uint16_t port = 0;
        turn::Endpoint peer;
        std::chrono::steady_clock::time_point made;
    };
    mutable std::mutex reserveMu_;
    bool reserveOpen_ = false;  // between Start and Stop
    uint32_t boundIp_ = 0;      // the listening address, host order
    std::vector<Reserved> reserved_;
    std::atomic<int64_t> reservationTimeoutMs_{60000};
    std::atomic<int64_t> idleTimeoutMs_{30000};
};

}  // namespace relay
