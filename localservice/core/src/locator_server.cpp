#include "localservice/locator_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "foundation/AsciiText.h"
#include "foundation/RadiusDef.h"

namespace localservice {

namespace {

constexpr std::size_t kMaxRequest = 16 * 1024;
constexpr std::uintmax_t kMaxPage = 4 * 1024 * 1024;
constexpr auto kLingerLimit = std::chrono::seconds(10);

const char* StatusText(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        default:
            return "Error";
    }
}

}  // namespace

struct LocatorServer::Conn {
    UniqueFd fd;
    std::string peer;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    bool answered = false;
    EventLoop::TimerId linger = 0;
};

std::uint32_t LocatorAddressNumber(const std::string& dottedIpv4) {
    in_addr addr{};
    if (inet_pton(AF_INET, dottedIpv4.c_str(), &addr) != 1) return 0;
    const auto* b = reinterpret_cast<const std::uint8_t*>(&addr.s_addr);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

std::string BuildGotoServiceBody(const std::vector<RouteEntry>& servers) {
    std::string body = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n<GotoService>\r\n";
    for (const auto& s : servers) {
        if (s.kind != RouteEntry::Kind::Signalling) continue;
        body += "<Server>" + std::to_string(LocatorAddressNumber(s.host)) + ":" +
                std::to_string(s.port) + "</Server>\r\n";
    }
    body += "</GotoService>\r\n";
    return body;
}

std::vector<std::uint8_t> Deflate(const std::vector<std::uint8_t>& data) {
    uLongf size = compressBound(data.size());
    std::vector<std::uint8_t> out(size);
    if (compress2(out.data(), &size, data.data(), data.size(), Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("compress failed");
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> BuildServerList(const std::vector<RouteEntry>& entries) {
    std::vector<std::uint8_t> out(jx::PACKET_HEADER_SIZE, 0);
    for (const auto& e : entries) {
        // Entry kinds as the client reads them: 1 TCP server, 2 relay, 4 tunnel, other proxy.
        std::uint8_t kind = 3;
        switch (e.kind) {
            case RouteEntry::Kind::Signalling:
                kind = 1;
                break;
            case RouteEntry::Kind::Relay:
                kind = 2;
                break;
            case RouteEntry::Kind::Tunnel:
                kind = 4;
                break;
            case RouteEntry::Kind::Proxy:
                kind = 3;
                break;
        }
        std::vector<std::uint8_t> value;
        auto add = [&value](std::uint8_t type, const void* data, std::size_t len) {
            std::uint8_t tmp[2 + jx::ATTRIB_MAX_VALUE];
            if (!jx::MakeAttribute(tmp, type, data, len))
                throw std::length_error("server list value too long");
            value.insert(value.end(), tmp, tmp + tmp[1]);
        };
        std::uint8_t flag = 1;
        add(1, &flag, 1);
        in_addr addr{};
        inet_pton(AF_INET, e.host.c_str(), &addr);
        add(2, &addr.s_addr, 4);
        std::uint8_t port[2];
        jx::PutBE16(port, e.port);
        add(3, port, 2);
        if (e.kind == RouteEntry::Kind::Relay) {
            add(4, e.user.data(), e.user.size());
            add(5, e.password.data(), e.password.size());
            jx::PutBE16(port, e.secondPort);
            add(6, port, 2);
        }
        std::uint8_t entry[2 + jx::ATTRIB_MAX_VALUE];
        if (!jx::MakeAttribute(entry, kind, value.data(), value.size()))
            throw std::length_error("server list entry too long");
        out.insert(out.end(), entry, entry + entry[1]);
    }
    // The client keeps at most one 4096-byte packet of it.
    if (out.size() > jx::PACKET_MAX_SIZE) throw std::length_error("server list too long");
    jx::PutBE16(out.data() + jx::PKT_LENGTH, static_cast<std::uint16_t>(out.size()));
    return out;
}

LocatorServer::LocatorServer(EventLoop& loop, ServiceLog& log) : loop_(loop), log_(log) {}

LocatorServer::~LocatorServer() {
    Close();
}

void LocatorServer::Listen(const std::string& address, std::uint16_t port) {
    listen_.Reset(ListenTcp(address, port));
    port_ = BoundPort(listen_.Get());
    loop_.Watch(listen_.Get(), POLLIN, [this](short) { Accept(); });
    log_.Write(LogLevel::Info, "Locator", "listening on " + address + ":" + std::to_string(port_));
}

void LocatorServer::Close() {
    if (listen_) {
        loop_.Unwatch(listen_.Get());
        listen_.Reset();
    }
    for (auto& [fd, c] : conns_) {
        loop_.Unwatch(fd);
        if (c->linger) loop_.Cancel(c->linger);
    }
    conns_.clear();
}

void LocatorServer::Accept() {
    for (;;) {
        int fd = accept4(listen_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: pause listening instead of spinning on the listener.
                log_.Write(LogLevel::Error, "Locator",
                           std::string("accept failed: ") + strerror(errno));
                loop_.Unwatch(listen_.Get());
                loop_.After(std::chrono::milliseconds(200), [this] {
                    if (listen_) loop_.Watch(listen_.Get(), POLLIN, [this](short) { Accept(); });
                });
            }
            return;
        }
        auto c = std::make_unique<Conn>();
        c->fd.Reset(fd);
        c->peer = PeerText(fd);
        // A client that never finishes its request is not kept forever.
        c->linger = loop_.After(kLingerLimit, [this, fd] {
            auto it = conns_.find(fd);
            if (it != conns_.end()) it->second->linger = 0;
            Drop(fd);
        });
        conns_[fd] = std::move(c);
        loop_.Watch(fd, POLLIN, [this, fd](short ev) {
            if (ev & POLLOUT) Flush(fd);
            if (conns_.count(fd) && (ev & (POLLIN | POLLHUP | POLLERR))) OnReadable(fd);
        });
    }
}

void LocatorServer::Drop(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    if (it->second->linger) loop_.Cancel(it->second->linger);
    loop_.Unwatch(fd);
    conns_.erase(it);
}

void LocatorServer::OnReadable(int fd) {
    Conn& c = *conns_.at(fd);
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0) return Drop(fd);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return Drop(fd);
        }
        // After the answer, the rest of what the client sends is read and dropped so
        // that closing does not reset the connection under the answer.
        if (c.answered) continue;
        c.in.append(buf, static_cast<std::size_t>(n));
        if (c.in.size() > kMaxRequest) return Answer(c, 413, "text/plain", "too large\r\n");
    }
    if (c.answered) return;

    auto headEnd = c.in.find("\r\n\r\n");
    if (headEnd == std::string::npos) return;
    auto lineEnd = c.in.find("\r\n");
    std::string requestLine = c.in.substr(0, lineEnd);
    std::string head = jx::AsciiLower(c.in.substr(0, headEnd + 2));

    std::size_t contentLength = 0;
    if (auto p = head.find("\r\ncontent-length:"); p != std::string::npos) {
        auto v = p + 17;
        while (v < head.size() && head[v] == ' ') ++v;
        auto e = head.find("\r\n", v);
        auto [ptr, ec] = std::from_chars(head.data() + v, head.data() + e, contentLength);
        if (ec != std::errc() || contentLength > kMaxRequest)
            return Answer(c, 400, "text/plain", "bad content length\r\n");
    }
    if (c.in.size() < headEnd + 4 + contentLength) return;  // body still coming
    std::string body = c.in.substr(headEnd + 4, contentLength);

    auto sp1 = requestLine.find(' ');
    auto sp2 = requestLine.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos)
        return Answer(c, 400, "text/plain", "bad request line\r\n");
    std::string method = requestLine.substr(0, sp1);
    std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    // A proxy-style request names the whole address; only its path matters here.
    if (jx::AsciiLower(target).rfind("http://", 0) == 0) {
        auto slash = target.find('/', 7);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }

    if (target == "/NuvGotoService") {
        if (method != "POST") return Answer(c, 405, "text/plain", "POST only\r\n");
        std::string number = "?";
        auto open = body.find("<nuvno>");
        auto close = body.find("</nuvno>");
        if (open != std::string::npos && close != std::string::npos && close > open + 7 &&
            close - open - 7 <= 10) {
            std::string n = body.substr(open + 7, close - open - 7);
            if (std::all_of(n.begin(), n.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
                number = n;
        }
        log_.Write(LogLevel::Info, "Locator",
                   "server asked by " + c.peer + " for number " + number);
        return Answer(c, 200, "text/xml", BuildGotoServiceBody(entries_));
    }
    if (target == "/dserverinfo.dat") {
        if (method != "GET") return Answer(c, 405, "text/plain", "GET only\r\n");
        auto list = Deflate(BuildServerList(entries_));
        log_.Write(LogLevel::Info, "Locator", "server list sent to " + c.peer);
        return Answer(c, 200, "application/octet-stream", std::string(list.begin(), list.end()));
    }
    if (!webRoot_.empty() && method == "GET") return AnswerPage(c, target);
    log_.Write(LogLevel::Warn, "Locator", "unknown request from " + c.peer);
    Answer(c, 404, "text/plain", "not found\r\n");
}

// A file of the web root: "/a/b" is "a/b", else "a/b.html"; "/" and folders their
// index.html. The query (the account pages carry the password key in it) is neither
// read nor logged, and nothing outside the root is served.
void LocatorServer::AnswerPage(Conn& c, const std::string& target) {
    const std::string path = target.substr(0, target.find_first_of("?#"));
    const bool plain = !path.empty() && path[0] == '/' && path.find("..") == std::string::npos &&
                       std::all_of(path.begin(), path.end(), [](char ch) {
                           return std::isalnum(static_cast<unsigned char>(ch)) || ch == '/' ||
                                  ch == '.' || ch == '_' || ch == '-';
                       });
    std::string body;
    std::filesystem::path real;
    if (plain) {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path root = fs::canonical(webRoot_, ec);
        fs::path file = root / path.substr(1);
        if (fs::is_directory(file, ec)) file /= "index.html";
        if (!fs::is_regular_file(file, ec) && file.extension().empty()) file += ".html";
        real = fs::canonical(file, ec);
        const bool inside =
            !ec && !root.empty() &&
            std::mismatch(root.begin(), root.end(), real.begin(), real.end()).first == root.end();
        const std::uintmax_t size = inside ? fs::file_size(real, ec) : 0;
        std::ifstream in;
        if (inside && !ec && size <= kMaxPage) in.open(real, std::ios::binary);
        if (in) {
            body.resize(static_cast<std::size_t>(size));
            if (!in.read(body.data(), static_cast<std::streamsize>(size))) in.close();
        }
        if (!in.is_open()) real.clear();
    }
    if (real.empty()) {
        log_.Write(LogLevel::Info, "Locator", "no page " + (plain ? path : "") + " for " + c.peer);
        return Answer(c, 404, "text/plain", "not found\r\n");
    }
    static const std::map<std::string, std::string> kTypes = {
        {".html", "text/html; charset=utf-8"}, {".png", "image/png"},  {".css", "text/css"},
        {".txt", "text/plain; charset=utf-8"}, {".jpg", "image/jpeg"}, {".gif", "image/gif"}};
    const auto type = kTypes.find(real.extension().string());
    log_.Write(LogLevel::Info, "Locator", "page " + path + " sent to " + c.peer);
    Answer(c, 200, type == kTypes.end() ? "application/octet-stream" : type->second, body);
}

void LocatorServer::Answer(Conn& c, int status, const std::string& contentType,
                           const std::string& body) {
    c.answered = true;
    c.in.clear();
    c.out = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
            "\r\nContent-Type: " + contentType +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
            body;
    Flush(c.fd.Get());
}

void LocatorServer::Flush(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    while (c.sent < c.out.size()) {
        ssize_t n = send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                loop_.SetEvents(fd, POLLIN | POLLOUT);
                return;
            }
            return Drop(fd);
        }
        c.sent += static_cast<std::size_t>(n);
    }
    loop_.SetEvents(fd, POLLIN);
    // The client closes once it has the whole answer; we stop writing and wait for that.
    if (!c.out.empty()) shutdown(fd, SHUT_WR);
}

}  // namespace localservice
