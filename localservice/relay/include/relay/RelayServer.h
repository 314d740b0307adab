// Relay server for the call client's relayed route: TCP control connections
// speaking the relay client's message subset. A stream allocation whose
// channel is bound to a peer turns the connection into a byte pipe to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    // address:mediaPort for UDP media allocations. False when it cannot.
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

private:
    struct Session;
    void AcceptLoop();
    struct MediaAllocation;
    void MediaLoop();
    void HandleMediaDatagram(const uint8_t* data, size_t len, uint32_t ip, uint16_t port);
    void HandleRelayedDatagram(MediaAllocation& a, const uint8_t* data, size_t len, uint32_t ip,
                               uint16_t port);
    const RelayUser* Authenticate(const uint8_t* raw, size_t len, const std::string* name) const;
    void RunSession(Session& s);
    void Reap(bool all);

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
};

}  // namespace relay
