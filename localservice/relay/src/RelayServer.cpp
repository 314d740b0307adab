/*
 * Implements a TURN-style relay with two paths. Each TCP control connection gets a thread running
 * RunSession, which answers STUN requests with short-term credentials until a ChannelBind connects
 * to the peer, then copies bytes both ways. UDP allocations live on one media thread: MediaLoop
 * polls the shared media socket and every allocation's relayed socket, turning client ChannelData
 * into datagrams to peers and peer datagrams into ChannelData frames. Reservations made by other
 * threads under reserveMu_ are taken over by an allocation whose channel peer matches, or expire
 * after the reservation timeout. Start and Stop bracket everything, and an eventfd wakes both
 * loops.
 */
#include "relay/RelayServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "localservice/limits.h"
#include "turnclient/StunMessage.h"

namespace relay {

using turn::Message;
using turn::MsgClass;

// One UDP allocation, found by the client's ip and port. It owns its relayed socket and closes it
// on destruction, so erasing it from media_ releases the port.
struct RelayServer::MediaAllocation {
    uint32_t clientIp = 0;
    uint16_t clientPort = 0;
    // The relay's address the client's Allocate came to: the client hears only from it.
    uint32_t serverIp = 0;
    // The relay's address the peers' media last came to on the relayed socket.
    uint32_t peerSideIp = 0;
    // Taken from the process connection budget when the allocation is made, and dropped with it.
    localservice::ConnectionBudget::Slot slot;
    const RelayUser* user = nullptr;
    int fd = -1;  // the relayed socket
    uint16_t relayedPort = 0;
    // Seconds; echoed back in responses, and a Refresh with 0 ends the allocation.
    uint32_t lifetime = 600;
    bool adopted = false;  // fd is a reserved socket taken over
    // Channel number and peer pairs; rebinding a number replaces its peer, so each number appears
    // once.
    std::vector<std::pair<uint16_t, turn::Endpoint>> channels;
    ~MediaAllocation() {
        if (fd >= 0) ::close(fd);
    }
};

// One TCP control connection and its thread. The session thread closes fd under mu_, and done
// tells Reap that the thread can be joined.
struct RelayServer::Session {
    localservice::ConnectionBudget::Slot slot;
    int fd = -1;
    // The TCP connection to the bound peer once the session turns into a pipe.
    int peerFd = -1;
    sockaddr_in client{};
    std::thread thread;
    std::atomic<bool> done{false};
};

namespace {

// Loops until all n bytes are sent, retrying on EINTR; any other error or a zero-byte send returns
// false, and MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
bool SendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool SendAll(int fd, const std::vector<uint8_t>& b) {
    return SendAll(fd, b.data(), b.size());
}

// Connects without blocking so the wait can be bounded by timeoutMs, then returns the socket in
// blocking mode with TCP_NODELAY set; -1 on any failure.
int ConnectTo(turn::Endpoint peer, int timeoutMs) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(peer.ip);
    sa.sin_port = htons(peer.port);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (r < 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    if (r < 0) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t el = sizeof err;
        // Writability alone does not mean success: SO_ERROR tells whether the connection was
        // actually established.
        if (::poll(&p, 1, timeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) < 0 ||
            err != 0) {
            ::close(fd);
            return -1;
        }
    }
    int flags = fcntl(fd, F_GETFL);
    // Back to blocking, because the pipe loop relies on SendAll blocking until each chunk is
    // written.
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

RelayServer::RelayServer() = default;

RelayServer::~RelayServer() {
    // Stop returns at once when no accept thread runs, so destroying a server that never started
    // does nothing more.
    Stop();
}

namespace {

// Datagrams carry the address they came to, so that a relay on every address of a machine
// answers from the one its client or peer used: a reply from another is dropped.
void ReportLocalAddress(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
}

// Port 0 binds any free port; the actual port is read back into *bound when asked.
int BindUdp(uint32_t ip, uint16_t port, uint16_t* bound = nullptr) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ReportLocalAddress(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ip);
    sa.sin_port = htons(port);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
        ::close(fd);
        return -1;
    }
    if (bound) *bound = ntohs(sa.sin_port);
    return fd;
}

// SO_REUSEADDR lets the listener bind a port still held by connections in TIME_WAIT.
int ListenTcp(uint32_t ip, uint16_t port, uint16_t& bound) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ip);
    sa.sin_port = htons(port);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
        ::listen(fd, SOMAXCONN) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
        ::close(fd);
        return -1;
    }
    bound = ntohs(sa.sin_port);
    return fd;
}

// Two UDP sockets on an even port and the port after it (RTP and RTCP).
bool BindEvenPair(uint32_t ip, int fds[2], uint16_t& port) {
    // Binds a free port, then tries its even/odd twin: if the kernel gives 40001 the other socket
    // goes to 40000, and if it gives 40000 the other goes to 40001. fds[0] holds the even port. A
    // taken twin means another try, up to 64.
    for (int attempt = 0; attempt < 64; ++attempt) {
        uint16_t q = 0;
        int first = BindUdp(ip, 0, &q);
        // A failure on the first, port-0 bind is not retried.
        if (first < 0) return false;
        const uint16_t even = uint16_t(q & ~1u);
        const int other = BindUdp(ip, q == even ? uint16_t(even + 1) : even);
        if (other >= 0) {
            fds[0] = q == even ? first : other;
            fds[1] = q == even ? other : first;
            port = even;
            return true;
        }
        ::close(first);
    }
    return false;
}

// One datagram; ip, port: its sender; local: the address it came to (0 when not told).
ssize_t ReceiveFrom(int fd, uint8_t* buf, size_t size, uint32_t& ip, uint16_t& port,
                    uint32_t& local) {
    sockaddr_in from{};
    iovec iov{buf, size};
    // Room for exactly one IP_PKTINFO control message, aligned for cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    // ip and port are filled even when recvmsg fails; callers use them only when n is positive.
    ip = ntohl(from.sin_addr.s_addr);
    port = ntohs(from.sin_port);
    local = 0;
    if (n < 0) return n;
    // local stays 0 when no IP_PKTINFO message came with the datagram.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            local = ntohl(info.ipi_addr.s_addr);
        }
    }
    return n;
}

// Sends from the local address `local` (any of the socket's when 0).
void SendFrom(int fd, uint32_t local, const uint8_t* data, size_t len, uint32_t ip, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ip);
    to.sin_port = htons(port);
    iovec iov{const_cast<uint8_t*>(data), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // With local 0 no control message is attached and the kernel chooses the source address;
    // otherwise ipi_spec_dst sets it, and ipi_ifindex stays 0.
    if (local != 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = htonl(local);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    ::sendmsg(fd, &msg, MSG_DONTWAIT);
}

std::string Text(turn::Endpoint ep) {
    return std::to_string(ep.ip >> 24) + "." + std::to_string((ep.ip >> 16) & 0xFF) + "." +
           std::to_string((ep.ip >> 8) & 0xFF) + "." + std::to_string(ep.ip & 0xFF) + ":" +
           std::to_string(ep.port);
}

}  // namespace

bool RelayServer::Start(const std::string& address, uint16_t port, std::vector<RelayUser> users,
                        uint16_t mediaPort) {
    // Start first stops any running instance, so a second Start replaces it.
    Stop();
    in_addr addr{};
    if (inet_pton(AF_INET, address.c_str(), &addr) != 1) return false;
    const uint32_t ip = ntohl(addr.s_addr);
    // The media port defaults to the TCP port's number: clients know the relay
    // by one port. With any TCP port, look for one whose UDP twin is free too.
    int fd = -1, mfd = -1;
    uint16_t tcpPort = 0, udpPort = 0;
    // Up to 32 TCP ports are tried only when both ports are left to the kernel. If TCP lands on
    // 41000 but UDP 41000 is taken, that listener is closed and a new one is tried; a fixed port
    // gets one attempt.
    const int attempts = port == 0 && mediaPort == 0 ? 32 : 1;
    for (int i = 0; i < attempts && mfd < 0; ++i) {
        fd = ListenTcp(ip, port, tcpPort);
        // A TCP failure ends Start at once, even inside the retry loop.
        if (fd < 0) return false;
        mfd = BindUdp(ip, mediaPort != 0 ? mediaPort : tcpPort, &udpPort);
        if (mfd < 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (mfd < 0) return false;
    // Stop writes this eventfd to wake both loops out of poll.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        ::close(fd);
        ::close(mfd);
        return false;
    }
    listenFd_ = fd;
    mediaFd_ = mfd;
    mediaPort_ = udpPort;
    address_ = address;
    port_ = tcpPort;
    users_ = std::move(users);
    // Reset before the threads start, since an earlier Stop left it true.
    stopping_ = false;
    {
        // Reservations become possible only now, with boundIp_ set, under the lock that
        // ReservePair and ReserveFor take.
        std::lock_guard lk(reserveMu_);
        boundIp_ = ip;
        reserveOpen_ = true;
    }
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    mediaThread_ = std::thread([this] { MediaLoop(); });
    return true;
}

void RelayServer::Stop() {
    // The order matters. The threads are joined first, so media_ is cleared only after MediaLoop
    // stops using it, and reservations are closed under the lock with reserveOpen_ false so none
    // are made afterwards.
    if (!acceptThread_.joinable()) return;
    stopping_ = true;
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    acceptThread_.join();
    mediaThread_.join();
    media_.clear();
    {
        std::lock_guard lk(reserveMu_);
        reserveOpen_ = false;
        for (auto& r : reserved_) ::close(r.fd);
        reserved_.clear();
    }
    ::close(mediaFd_);
    mediaFd_ = -1;
    {
        std::lock_guard lk(mu_);
        // shutdown wakes each session's poll or recv but leaves the descriptor to the session
        // thread, which closes it itself under mu_.
        for (auto& s : sessions_) {
            ::shutdown(s->fd, SHUT_RDWR);
        }
    }
    // Reap(true) takes every session, finished or not, and joins its thread.
    Reap(true);
    ::close(listenFd_);
    ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
}

void RelayServer::MapPeer(const std::string& listedIp, uint16_t listedPort,
                          const std::string& actualIp, uint16_t actualPort) {
    in_addr a{}, b{};
    // A pair whose addresses are not IPv4 text is ignored. Sessions read peerMap_ without a lock,
    // which is why mappings must be made before Start.
    if (inet_pton(AF_INET, listedIp.c_str(), &a) != 1 ||
        inet_pton(AF_INET, actualIp.c_str(), &b) != 1)
        return;
    peerMap_.push_back({ntohl(a.s_addr), ntohl(b.s_addr), listedPort, actualPort});
}

// Moves sessions out under mu_ and joins their threads only after releasing it, because a session
// thread takes mu_ to close its fd and would otherwise keep the join waiting.
void RelayServer::Reap(bool all) {
    std::list<std::unique_ptr<Session>> finished;
    {
        std::lock_guard lk(mu_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : finished) {
        if (s->thread.joinable()) s->thread.join();
    }
}

void RelayServer::AcceptLoop() {
    while (!stopping_) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // The 1 s timeout lets finished sessions be reaped even when no connection arrives.
        int r = ::poll(p, 2, 1000);
        if (r < 0 && errno != EINTR) break;
        Reap(false);
        if (stopping_ || r <= 0 || !(p[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: wait a little instead of spinning on the listener.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                pollfd wake{wakeFd_, POLLIN, 0};
                ::poll(&wake, 1, 200);
            }
            continue;
        }
        auto& budget = localservice::ConnectionBudget::Process();
        // budget.Take is asked with the client's address; a refused connection is closed at once,
        // and a refusal note is logged when there is one.
        auto slot = budget.Take(peer);
        if (!slot) {
            ::close(fd);
            if (auto note = budget.RefusalNote()) Log(*note);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto s = std::make_unique<Session>();
        s->slot = std::move(slot);
        s->fd = fd;
        s->client = peer;
        Session* raw = s.get();
        // The thread is started while mu_ is held, so Reap cannot see the session before its
        // thread object is set; a session that ends at once waits on mu_ until the push is done.
        std::lock_guard lk(mu_);
        sessions_.push_back(std::move(s));
        raw->thread = std::thread([this, raw] { RunSession(*raw); });
    }
}

// Returns the first user whose name matches and whose password passes the message-integrity check;
// a request without a username is refused.
const RelayUser* RelayServer::Authenticate(const uint8_t* raw, size_t len,
                                           const std::string* name) const {
    if (!name) return nullptr;
    for (const auto& u : users_)
        if (u.user == *name && turn::CheckIntegrity(raw, len, u.password)) return &u;
    return nullptr;
}

// Reserves four sockets: X, X+1, Y and Y+1. Each waits for the allocation bound to the matching
// port of the other side. With X 40000 and Y 40010, the socket on 40001 waits for peer port 40011
// and the one on 40010 for peer port 40000.
std::optional<std::pair<turn::Endpoint, turn::Endpoint>> RelayServer::ReservePair() {
    std::lock_guard lk(reserveMu_);
    if (!reserveOpen_) return std::nullopt;
    // The limit counts sockets: a pair adds four, so with 253 already waiting the request is
    // refused.
    if (reserved_.size() + 4 > kMaxReservedSockets) {
        Log("reservation refused: " + std::to_string(reserved_.size()) + " sockets wait already");
        return std::nullopt;
    }
    int x[2], y[2];
    uint16_t xp = 0, yp = 0;
    if (!BindEvenPair(boundIp_, x, xp)) return std::nullopt;
    // If the second pair fails, the first is closed, so nothing stays reserved.
    if (!BindEvenPair(boundIp_, y, yp)) {
        ::close(x[0]);
        ::close(x[1]);
        return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    const turn::Endpoint X{boundIp_, xp}, Y{boundIp_, yp};
    for (int i = 0; i < 2; ++i) {
        const uint16_t k = uint16_t(i);
        reserved_.push_back({x[i], uint16_t(xp + k), {boundIp_, uint16_t(yp + k)}, now});
        reserved_.push_back({y[i], uint16_t(yp + k), {boundIp_, uint16_t(xp + k)}, now});
    }
    return std::make_pair(X, Y);
}

std::optional<turn::Endpoint> RelayServer::ReserveFor(turn::Endpoint expectedPeer) {
    // Port 0xFFFF is refused because its RTCP twin, port + 1, would not fit in 16 bits.
    if (expectedPeer.port == 0 || expectedPeer.port == 0xFFFF) return std::nullopt;
    std::lock_guard lk(reserveMu_);
    if (!reserveOpen_) return std::nullopt;
    if (reserved_.size() + 2 > kMaxReservedSockets) {
        Log("reservation refused: " + std::to_string(reserved_.size()) + " sockets wait already");
        return std::nullopt;
    }
    int r[2];
    uint16_t rp = 0;
    if (!BindEvenPair(boundIp_, r, rp)) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) {
        const uint16_t k = uint16_t(i);
        reserved_.push_back(
            {r[i], uint16_t(rp + k), {expectedPeer.ip, uint16_t(expectedPeer.port + k)}, now});
    }
    // The caller tells the direct party to send to this even port; R + 1 carries RTCP.
    return turn::Endpoint{boundIp_, rp};
}

std::size_t RelayServer::ReservedSockets() const {
    std::lock_guard lk(reserveMu_);
    return reserved_.size();
}

void RelayServer::ExpireReservations() {
    const auto limit = std::chrono::milliseconds(reservationTimeoutMs_.load());
    const auto now = std::chrono::steady_clock::now();
    // Sockets are closed and removed under the lock, and the log lines are written after it is
    // released.
    std::vector<uint16_t> closed;
    {
        std::lock_guard lk(reserveMu_);
        for (auto it = reserved_.begin(); it != reserved_.end();) {
            // Each socket expires on its own, but sockets reserved together share one made time
            // and so go together.
            if (now - it->made >= limit) {
                ::close(it->fd);
                closed.push_back(it->port);
                it = reserved_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (uint16_t port : closed)
        Log("reserved relayed port " + std::to_string(port) + " was not taken: closed");
}

// Takes the reserved socket that waits for this channel peer, if any, in place
// of the allocation's own relayed socket.
bool RelayServer::Adopt(MediaAllocation& a, turn::Endpoint peer) {
    // The first reservation whose peer port matches, and whose peer ip matches or is 0, wins. The
    // allocation's own socket is closed and replaced, so its relayed port becomes the reserved
    // one.
    Reserved taken;
    {
        std::lock_guard lk(reserveMu_);
        auto it = reserved_.begin();
        for (; it != reserved_.end(); ++it)
            if (it->peer.port == peer.port && (it->peer.ip == 0 || it->peer.ip == peer.ip)) break;
        if (it == reserved_.end()) return false;
        taken = *it;
        reserved_.erase(it);
    }
    ::close(a.fd);
    a.fd = taken.fd;
    a.relayedPort = taken.port;
    a.adopted = true;
    Log("allocation of " + Text({a.clientIp, a.clientPort}) + " takes reserved relayed port " +
        std::to_string(taken.port) + " for peer " + Text(peer));
    return true;
}

void RelayServer::MediaLoop() {
    // The poll list is rebuilt each round: entry 0 is the eventfd, 1 the shared media socket, and
    // entries from 2 on follow media_ in order.
    std::vector<uint8_t> buf(65536);
    auto lastExpiry = std::chrono::steady_clock::now();
    while (!stopping_) {
        std::vector<pollfd> p = {{wakeFd_, POLLIN, 0}, {mediaFd_, POLLIN, 0}};
        for (auto& a : media_) p.push_back({a->fd, POLLIN, 0});
        // Wakes often enough to close unclaimed reservations on time.
        const int wait = int(std::clamp<int64_t>(reservationTimeoutMs_.load() / 4, 1, 1000));
        int r = ::poll(p.data(), p.size(), wait);
        if (r < 0 && errno != EINTR) break;
        // Expiry runs at most once per wait period, whether poll timed out or woke for data.
        if (std::chrono::steady_clock::now() - lastExpiry >= std::chrono::milliseconds(wait)) {
            lastExpiry = std::chrono::steady_clock::now();
            ExpireReservations();
        }
        if (stopping_ || r <= 0) continue;
        auto receive = [&](int fd, uint32_t& ip, uint16_t& port, uint32_t& local) {
            return ReceiveFrom(fd, buf.data(), buf.size(), ip, port, local);
        };
        // Relayed sockets first: the list may change while client datagrams are handled.
        size_t count = media_.size();
        // Only the count allocations present when the poll list was built are visited; i + 2 <
        // p.size() keeps the index inside that list.
        for (size_t i = 0; i < count && i + 2 < p.size(); ++i) {
            if (!(p[i + 2].revents & POLLIN)) continue;
            uint32_t ip, local;
            uint16_t port;
            ssize_t n = receive(media_[i]->fd, ip, port, local);
            if (n > 0) HandleRelayedDatagram(*media_[i], buf.data(), size_t(n), ip, port, local);
        }
        // The shared socket comes last because HandleMediaDatagram may add or erase entries of
        // media_, which would shift the indices used above.
        if (p[1].revents & POLLIN) {
            uint32_t ip, local;
            uint16_t port;
            ssize_t n = receive(mediaFd_, ip, port, local);
            if (n > 0) HandleMediaDatagram(buf.data(), size_t(n), ip, port, local);
        }
    }
}

void RelayServer::HandleRelayedDatagram(MediaAllocation& a, const uint8_t* data, size_t len,
                                        uint32_t ip, uint16_t port, uint32_t local) {
    // A peer datagram is forwarded only from an endpoint that has a channel. It is wrapped as
    // ChannelData with that channel's number and sent through the shared media socket from the
    // address the client's Allocate came to.
    for (const auto& [number, peer] : a.channels) {
        if (peer.ip != ip || peer.port != port) continue;
        // Remembers where peers reach the relay, so that client-to-peer data leaves from the same
        // address.
        if (local != 0) a.peerSideIp = local;
        auto frame = turn::EncodeChannelData(number, data, len, false);
        SendFrom(mediaFd_, a.serverIp, frame.data(), frame.size(), a.clientIp, a.clientPort);
        return;
    }
    // Datagrams from peers without a channel are dropped.
}

void RelayServer::HandleMediaDatagram(const uint8_t* data, size_t len, uint32_t ip, uint16_t port,
                                      uint32_t local) {
    MediaAllocation* alloc = nullptr;
    // The allocation is found by the client's exact ip and port; without one, only Allocate can
    // succeed.
    for (auto& a : media_)
        if (a->clientIp == ip && a->clientPort == port) alloc = a.get();
    // Replies leave from the local address the request came to; with no user, Encode gets an empty
    // password.
    auto reply = [&](const Message& req, MsgClass cls, Message& resp, const RelayUser* u) {
        resp.method = req.method;
        resp.cls = cls;
        resp.txid = req.txid;
        auto bytes = turn::Encode(resp, u ? u->password : "");
        SendFrom(mediaFd_, local, bytes.data(), bytes.size(), ip, port);
    };
    size_t frame = 0;
    auto kind = turn::PeekFrame(data, len, frame, false);
    if (kind == turn::FrameKind::ChannelData) {
        if (!alloc) return;
        // ChannelData header: two big-endian bytes of channel number, then two of payload length;
        // the payload starts at byte 4.
        uint16_t number = uint16_t(data[0] << 8 | data[1]);
        uint16_t n = uint16_t(data[2] << 8 | data[3]);
        // A relayed socket on every address sends from the one its peers use.
        const uint32_t from = alloc->peerSideIp ? alloc->peerSideIp : alloc->serverIp;
        // Every channel with this number is sent the payload, and since ChannelBind replaces a
        // number's peer, there is at most one.
        for (const auto& [num, peer] : alloc->channels) {
            if (num != number) continue;
            SendFrom(alloc->fd, from, data + 4, n, peer.ip, peer.port);
        }
        return;
    }
    Message req;
    // Only STUN requests that decode are handled; responses, indications and anything undecodable
    // get no answer.
    if (kind != turn::FrameKind::Stun || !turn::Decode(data, frame, req) ||
        req.cls != MsgClass::Request)
        return;
    auto name = req.GetString(turn::kAttrUsername);
    const RelayUser* user = Authenticate(data, frame, name ? &*name : nullptr);
    Message resp;
    // Unknown users and failed integrity checks get a 401 that is encoded without a password.
    if (!user) {
        resp.AddError(401, "Unauthorized");
        reply(req, MsgClass::Error, resp, nullptr);
        return;
    }
    auto fail = [&](uint16_t code, const char* why) {
        Message e;
        e.AddError(code, why);
        reply(req, MsgClass::Error, e, user);
    };
    switch (req.method) {
        case turn::kAllocate: {
            auto t = req.Find(turn::kAttrRequestedTransport);
            // UDP allocations need REQUESTED-TRANSPORT to name UDP; the TCP path in RunSession
            // asks for TCP instead.
            if (!t || t->value.size() != 4 || t->value[0] != turn::kTransportUdp)
                return fail(442, "Unsupported Transport Protocol");
            if (alloc) {
                // The client died without releasing and came back on the same
                // address: the new allocation replaces the old one.
                Log("allocation of " + Text({ip, port}) + " replaced by a new one");
                // Erasing the old allocation destroys it, which closes its relayed socket.
                for (auto it = media_.begin(); it != media_.end(); ++it)
                    if (it->get() == alloc) {
                        media_.erase(it);
                        break;
                    }
                alloc = nullptr;
            }
            auto a = std::make_unique<MediaAllocation>();
            auto& budget = localservice::ConnectionBudget::Process();
            // The client ip is turned back to network order for the budget. On refusal, any old
            // allocation from this address is already gone.
            a->slot = budget.Take(htonl(ip));
            if (!a->slot) {
                if (auto note = budget.RefusalNote()) Log(*note);
                return fail(508, "Insufficient Capacity");
            }
            a->clientIp = ip;
            a->clientPort = port;
            a->serverIp = local;
            a->user = user;
            a->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (a->fd >= 0) ReportLocalAddress(a->fd);
            sockaddr_in ra{};
            ra.sin_family = AF_INET;
            inet_pton(AF_INET, address_.c_str(), &ra.sin_addr);
            // On every address: the relayed socket takes the one the client came to.
            if (ra.sin_addr.s_addr == INADDR_ANY) ra.sin_addr.s_addr = htonl(local);
            socklen_t rl = sizeof ra;
            // When the socket or bind fails, a is dropped with its slot and any socket it opened,
            // and the client gets 508.
            if (a->fd < 0 || ::bind(a->fd, reinterpret_cast<sockaddr*>(&ra), sizeof ra) < 0 ||
                getsockname(a->fd, reinterpret_cast<sockaddr*>(&ra), &rl) < 0)
                return fail(508, "Insufficient Capacity");
            a->relayedPort = ntohs(ra.sin_port);
            // A requested lifetime is taken as given; without one the default of 600 s stays.
            if (auto lt = req.GetU32(turn::kAttrLifetime)) a->lifetime = *lt;
            // The relayed address reported is the socket's own bound address; adopting a
            // reservation later replaces that socket.
            resp.AddXorAddress(turn::kAttrXorRelayedAddress,
                               {ntohl(ra.sin_addr.s_addr), a->relayedPort});
            resp.AddXorAddress(turn::kAttrXorMappedAddress, {ip, port});
            resp.AddU32(turn::kAttrLifetime, a->lifetime);
            // From here on, media_ finds this allocation by the client's ip and port.
            media_.push_back(std::move(a));
            return reply(req, MsgClass::Success, resp, user);
        }
        case turn::kRefresh: {
            if (!alloc) return fail(437, "Allocation Mismatch");
            // A Refresh without LIFETIME keeps the current value.
            uint32_t lt = req.GetU32(turn::kAttrLifetime).value_or(alloc->lifetime);
            resp.AddU32(turn::kAttrLifetime, lt);
            // The success reply is sent first; with lifetime 0 the allocation is then erased and
            // its relayed socket closed.
            reply(req, MsgClass::Success, resp, user);
            if (lt == 0) {  // a refresh with lifetime 0 ends the allocation
                for (auto it = media_.begin(); it != media_.end(); ++it)
                    if (it->get() == alloc) {
                        media_.erase(it);
                        break;
                    }
            } else {
                alloc->lifetime = lt;
            }
            return;
        }
        case turn::kCreatePermission:
            // CreatePermission records nothing; forwarding depends only on channels.
            if (!alloc) return fail(437, "Allocation Mismatch");
            return reply(req, MsgClass::Success, resp, user);
        case turn::kChannelBind: {
            if (!alloc) return fail(437, "Allocation Mismatch");
            auto peer = req.GetXorAddress(turn::kAttrXorPeerAddress);
            auto chan = req.GetU32(turn::kAttrChannelNumber);
            // The channel number is the top 16 bits of the attribute and must lie between 0x4000
            // and 0x7FFF.
            if (!peer || !chan || (*chan >> 16) < 0x4000 || (*chan >> 16) > 0x7FFF)
                return fail(400, "Bad Request");
            uint16_t number = uint16_t(*chan >> 16);
            bool found = false;
            for (auto& [num, ep] : alloc->channels)
                if (num == number) {
                    ep = *peer;
                    found = true;
                }
            if (!found) alloc->channels.push_back({number, *peer});
            // Each bind tries to adopt a reservation until one succeeds; after that the allocation
            // keeps the adopted socket.
            if (!alloc->adopted) Adopt(*alloc, *peer);
            return reply(req, MsgClass::Success, resp, user);
        }
        default:
            return fail(400, "Bad Request");
    }
}

// Runs in two phases on one thread: a STUN request loop over the TCP stream, then, after a
// successful ChannelBind, a byte pipe between client and peer. Either way the session ends by
// shutting down the client socket, closing it under mu_ and setting done for Reap.
void RelayServer::RunSession(Session& s) {
    std::vector<uint8_t> buf;
    uint8_t chunk[4096];
    const RelayUser* user = nullptr;
    bool allocated = false;
    // Echoed back in Allocate and Refresh responses only.
    uint32_t lifetime = 600;

    auto answer = [&](const Message& req, MsgClass cls, Message& resp) {
        resp.method = req.method;
        resp.cls = cls;
        resp.txid = req.txid;
        return SendAll(s.fd, turn::Encode(resp, user ? user->password : ""));
    };
    auto fail = [&](const Message& req, uint16_t code, const char* why) {
        Message resp;
        resp.AddError(code, why);
        return answer(req, MsgClass::Error, resp);
    };

    bool piping = false;
    auto lastHeard = std::chrono::steady_clock::now();
    while (!stopping_ && !piping) {
        pollfd wait{s.fd, POLLIN, 0};
        // A 500 ms poll lets the loop notice stopping_ and the idle limit.
        const int r = ::poll(&wait, 1, 500);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) {
            // Silent too long before its channel is bound: the place goes to others.
            if (std::chrono::steady_clock::now() - lastHeard >
                std::chrono::milliseconds(idleTimeoutMs_.load()))
                break;
            continue;
        }
        lastHeard = std::chrono::steady_clock::now();
        ssize_t n = ::recv(s.fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.insert(buf.end(), chunk, chunk + n);
        bool broken = false;
        while (!buf.empty() && !piping) {
            size_t frame = 0;
            auto kind = turn::PeekFrame(buf.data(), buf.size(), frame, true);
            // NeedMore leaves the partial frame in buf for the next recv.
            if (kind == turn::FrameKind::NeedMore) break;
            // Anything other than STUN before the bind, ChannelData included, ends the session.
            if (kind != turn::FrameKind::Stun) {
                broken = true;
                break;
            }
            Message req;
            bool ok = turn::Decode(buf.data(), frame, req);
            // The raw bytes are copied before erasing because the integrity check runs on the
            // exact frame received.
            std::vector<uint8_t> raw(buf.begin(), buf.begin() + long(frame));
            buf.erase(buf.begin(), buf.begin() + long(frame));
            // Frames that fail to decode and non-requests are consumed and skipped without an
            // answer.
            if (!ok || req.cls != MsgClass::Request) continue;
            // Short-term credentials: every request names a known user and
            // carries a valid integrity check with that user's password.
            auto name = req.GetString(turn::kAttrUsername);
            const RelayUser* who = nullptr;
            for (const auto& u : users_)
                if (name && u.user == *name) who = &u;
            // When a name appears twice, the last matching user is used. A failed check also
            // clears user, so the 401 is encoded without a password.
            if (!who || !turn::CheckIntegrity(raw.data(), raw.size(), who->password)) {
                user = nullptr;
                fail(req, 401, "Unauthorized");
                continue;
            }
            user = who;
            Message resp;
            switch (req.method) {
                case turn::kAllocate: {
                    auto t = req.Find(turn::kAttrRequestedTransport);
                    // The TCP path accepts only TCP as the requested transport, and a second
                    // Allocate on the same connection gets 437.
                    if (!t || t->value.size() != 4 || t->value[0] != turn::kTransportTcp) {
                        fail(req, 442, "Unsupported Transport Protocol");
                        break;
                    }
                    if (allocated) {
                        fail(req, 437, "Allocation Mismatch");
                        break;
                    }
                    allocated = true;
                    if (auto lt = req.GetU32(turn::kAttrLifetime)) lifetime = *lt;
                    in_addr a{};
                    inet_pton(AF_INET, address_.c_str(), &a);
                    // The relayed address reported is the listening address and TCP port, because
                    // the pipe runs over this very connection.
                    resp.AddXorAddress(turn::kAttrXorRelayedAddress, {ntohl(a.s_addr), port_});
                    resp.AddXorAddress(turn::kAttrXorMappedAddress,
                                       {ntohl(s.client.sin_addr.s_addr), ntohs(s.client.sin_port)});
                    resp.AddU32(turn::kAttrLifetime, lifetime);
                    answer(req, MsgClass::Success, resp);
                    break;
                }
                case turn::kRefresh:
                    // Refresh is answered even before Allocate, and its lifetime only changes the
                    // value echoed back.
                    if (auto lt = req.GetU32(turn::kAttrLifetime)) lifetime = *lt;
                    resp.AddU32(turn::kAttrLifetime, lifetime);
                    answer(req, MsgClass::Success, resp);
                    break;
                case turn::kCreatePermission:
                    if (!allocated) {
                        fail(req, 437, "Allocation Mismatch");
                        break;
                    }
                    answer(req, MsgClass::Success, resp);
                    break;
                case turn::kChannelBind: {
                    auto peer = req.GetXorAddress(turn::kAttrXorPeerAddress);
                    auto chan = req.GetU32(turn::kAttrChannelNumber);
                    if (!allocated) {
                        fail(req, 437, "Allocation Mismatch");
                        break;
                    }
                    if (!peer || !chan || (*chan >> 16) < 0x4000 || (*chan >> 16) > 0x7FFF) {
                        fail(req, 400, "Bad Request");
                        break;
                    }
                    turn::Endpoint target = *peer;
                    // The last mapping that matches the listed ip and port wins.
                    for (const auto& m : peerMap_)
                        if (m.listedIp == peer->ip && m.listedPort == peer->port)
                            target = {m.actualIp, m.actualPort};
                    // The peer connection is made before answering, with a 5 s limit; a peer that
                    // refuses or does not answer in time gets 403.
                    int pfd = ConnectTo(target, 5000);
                    if (pfd < 0) {
                        fail(req, 403, "Peer Unreachable");
                        break;
                    }
                    s.peerFd = pfd;
                    if (!answer(req, MsgClass::Success, resp)) break;
                    // Setting piping ends both loops, and any bytes after the bind frame stay in
                    // buf.
                    piping = true;
                    ++piped_;
                    break;
                }
                default:
                    fail(req, 400, "Bad Request");
            }
        }
        if (broken) break;
    }

    if (piping) {
        // Whatever followed the bind request already belongs to the peer.
        bool alive = buf.empty() || SendAll(s.peerFd, buf);
        // A failed write of those leftover bytes leaves alive false and skips the copy loop.
        while (alive && !stopping_) {
            pollfd p[2] = {{s.fd, POLLIN, 0}, {s.peerFd, POLLIN, 0}};
            int r = ::poll(p, 2, 500);
            if (r < 0 && errno != EINTR) break;
            for (int i = 0; i < 2 && alive; ++i) {
                // POLLHUP and POLLERR count as ready so a hang-up shows as recv returning 0. End
                // of file, an error or a failed send on either side stops the pipe.
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::recv(p[i].fd, chunk, sizeof chunk, 0);
                if (n <= 0 || !SendAll(p[1 - i].fd, chunk, size_t(n))) alive = false;
            }
        }
        ::shutdown(s.peerFd, SHUT_RDWR);
        ::close(s.peerFd);
    }
    ::shutdown(s.fd, SHUT_RDWR);
    {
        // The fd is closed and reset under mu_, the lock Stop holds while it shuts down s->fd, so
        // Stop never acts on a descriptor number already closed and reused.
        std::lock_guard lk(mu_);
        ::close(s.fd);
        s.fd = -1;
    }
    // done is set last, so Reap only takes a session whose thread has finished with it and just
    // needs joining.
    s.done = true;
}

}  // namespace relay
