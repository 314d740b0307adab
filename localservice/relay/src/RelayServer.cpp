#include "relay/RelayServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "turnclient/StunMessage.h"

namespace relay {

using turn::Message;
using turn::MsgClass;

struct RelayServer::Session {
    int fd = -1;
    int peerFd = -1;
    sockaddr_in client{};
    std::thread thread;
    std::atomic<bool> done{false};
};

namespace {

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
        if (::poll(&p, 1, timeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) < 0 ||
            err != 0) {
            ::close(fd);
            return -1;
        }
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

RelayServer::RelayServer() = default;

RelayServer::~RelayServer() {
    Stop();
}

bool RelayServer::Start(const std::string& address, uint16_t port, std::vector<RelayUser> users) {
    Stop();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd, 64) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
        ::close(fd);
        return false;
    }
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    address_ = address;
    port_ = ntohs(sa.sin_port);
    users_ = std::move(users);
    stopping_ = false;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void RelayServer::Stop() {
    if (!acceptThread_.joinable()) return;
    stopping_ = true;
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    acceptThread_.join();
    {
        std::lock_guard lk(mu_);
        for (auto& s : sessions_) {
            ::shutdown(s->fd, SHUT_RDWR);
        }
    }
    Reap(true);
    ::close(listenFd_);
    ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
}

void RelayServer::MapPeer(const std::string& listedIp, uint16_t listedPort,
                          const std::string& actualIp, uint16_t actualPort) {
    in_addr a{}, b{};
    if (inet_pton(AF_INET, listedIp.c_str(), &a) != 1 ||
        inet_pton(AF_INET, actualIp.c_str(), &b) != 1)
        return;
    peerMap_.push_back({ntohl(a.s_addr), ntohl(b.s_addr), listedPort, actualPort});
}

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
        int r = ::poll(p, 2, 1000);
        if (r < 0 && errno != EINTR) break;
        Reap(false);
        if (stopping_ || r <= 0 || !(p[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto s = std::make_unique<Session>();
        s->fd = fd;
        s->client = peer;
        Session* raw = s.get();
        std::lock_guard lk(mu_);
        sessions_.push_back(std::move(s));
        raw->thread = std::thread([this, raw] { RunSession(*raw); });
    }
}

void RelayServer::RunSession(Session& s) {
    std::vector<uint8_t> buf;
    uint8_t chunk[4096];
    const RelayUser* user = nullptr;
    bool allocated = false;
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
    while (!stopping_ && !piping) {
        ssize_t n = ::recv(s.fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.insert(buf.end(), chunk, chunk + n);
        bool broken = false;
        while (!buf.empty() && !piping) {
            size_t frame = 0;
            auto kind = turn::PeekFrame(buf.data(), buf.size(), frame, true);
            if (kind == turn::FrameKind::NeedMore) break;
            if (kind != turn::FrameKind::Stun) {
                broken = true;
                break;
            }
            Message req;
            bool ok = turn::Decode(buf.data(), frame, req);
            std::vector<uint8_t> raw(buf.begin(), buf.begin() + long(frame));
            buf.erase(buf.begin(), buf.begin() + long(frame));
            if (!ok || req.cls != MsgClass::Request) continue;
            // Short-term credentials: every request names a known user and
            // carries a valid integrity check with that user's password.
            auto name = req.GetString(turn::kAttrUsername);
            const RelayUser* who = nullptr;
            for (const auto& u : users_)
                if (name && u.user == *name) who = &u;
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
                    resp.AddXorAddress(turn::kAttrXorRelayedAddress, {ntohl(a.s_addr), port_});
                    resp.AddXorAddress(turn::kAttrXorMappedAddress,
                                       {ntohl(s.client.sin_addr.s_addr), ntohs(s.client.sin_port)});
                    resp.AddU32(turn::kAttrLifetime, lifetime);
                    answer(req, MsgClass::Success, resp);
                    break;
                }
                case turn::kRefresh:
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
                    for (const auto& m : peerMap_)
                        if (m.listedIp == peer->ip && m.listedPort == peer->port)
                            target = {m.actualIp, m.actualPort};
                    int pfd = ConnectTo(target, 5000);
                    if (pfd < 0) {
                        fail(req, 403, "Peer Unreachable");
                        break;
                    }
                    s.peerFd = pfd;
                    if (!answer(req, MsgClass::Success, resp)) break;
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
        while (alive && !stopping_) {
            pollfd p[2] = {{s.fd, POLLIN, 0}, {s.peerFd, POLLIN, 0}};
            int r = ::poll(p, 2, 500);
            if (r < 0 && errno != EINTR) break;
            for (int i = 0; i < 2 && alive; ++i) {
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
        std::lock_guard lk(mu_);
        ::close(s.fd);
        s.fd = -1;
    }
    s.done = true;
}

}  // namespace relay
