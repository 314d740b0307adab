/*
 * Serves HTTP on the locator port from the shared event loop: each accepted client gets a Conn, is
 * read until ParseHttpRequest completes, answered once, then half-closed. Two fixed targets answer
 * from entries_: /NuvGotoService returns an XML list of signalling servers, and /dserverinfo.dat a
 * zlib-compressed attribute packet describing every route entry; other GETs are served from
 * webRoot_ when one is set. Flush writes what the socket takes, adds POLLOUT when it is full, and
 * refills out from an open page file piece by piece. Each connection holds a ConnectionBudget
 * slot, and a repeating sweep drops clients idle beyond idleLimit_.
 */
#include "localservice/locator_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "foundation/RadiusDef.h"
#include "localservice/http_request.h"
#include "localservice/limits.h"

namespace localservice {

namespace {

// A page goes out in pieces of this size, read when the last one is sent, so a large
// file never sits in memory and a client that stops reading holds little.
constexpr std::size_t kPagePiece = 64 * 1024;
// Pieces sent in one turn of the loop before the other clients get theirs.
constexpr int kPiecesPerTurn = 4;
constexpr int kSendBuffer = 64 * 1024;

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

// Every answer states its exact length and closes the connection, so the client knows where it
// ends.
std::string Head(int status, const std::string& contentType, std::uint64_t length) {
    return "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
           "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
}

}  // namespace

struct LocatorServer::Conn {
    UniqueFd fd;
    ConnectionBudget::Slot slot;
    std::string peer;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    UniqueFd page;               // the file being sent after out
    std::uint64_t pageLeft = 0;  // its bytes still to read
    bool answered = false;
    EventLoop::Clock::time_point lastActive = EventLoop::Clock::now();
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
        // Only signalling entries are listed, each as number:port.
        if (s.kind != RouteEntry::Kind::Signalling) continue;
        body += "<Server>" + std::to_string(LocatorAddressNumber(s.host)) + ":" +
                std::to_string(s.port) + "</Server>\r\n";
    }
    body += "</GotoService>\r\n";
    return body;
}

std::vector<std::uint8_t> Deflate(const std::vector<std::uint8_t>& data) {
    uLongf size = compressBound(data.size());
    // out starts at compressBound's worst-case size and is cut to the bytes compress2 wrote.
    std::vector<std::uint8_t> out(size);
    if (compress2(out.data(), &size, data.data(), data.size(), Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("compress failed");
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> BuildServerList(const std::vector<RouteEntry>& entries) {
    // The packet starts with zeroed header bytes; only the length field is filled in, at the end,
    // once the size is known.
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
            // tmp[1] is used as the span to copy, so the second byte gives the attribute's whole
            // size, header included.
            value.insert(value.end(), tmp, tmp + tmp[1]);
        };
        std::uint8_t flag = 1;
        add(1, &flag, 1);
        in_addr addr{};
        // A host that does not parse leaves the address as zeros.
        inet_pton(AF_INET, e.host.c_str(), &addr);
        add(2, &addr.s_addr, 4);
        std::uint8_t port[2];
        jx::PutBE16(port, e.port);
        add(3, port, 2);
        // Relay entries also carry user, password and the second port as attributes 4 to 6.
        if (e.kind == RouteEntry::Kind::Relay) {
            add(4, e.user.data(), e.user.size());
            add(5, e.password.data(), e.password.size());
            jx::PutBE16(port, e.secondPort);
            add(6, port, 2);
        }
        std::uint8_t entry[2 + jx::ATTRIB_MAX_VALUE];
        // The sub-attributes are wrapped in one attribute whose type is the entry kind.
        if (!jx::MakeAttribute(entry, kind, value.data(), value.size()))
            throw std::length_error("server list entry too long");
        out.insert(out.end(), entry, entry + entry[1]);
    }
    // The client keeps at most one 4096-byte packet of it.
    if (out.size() > jx::PACKET_MAX_SIZE) throw std::length_error("server list too long");
    // The total, header included, goes big-endian into the header's length field.
    jx::PutBE16(out.data() + jx::PKT_LENGTH, static_cast<std::uint16_t>(out.size()));
    return out;
}

LocatorServer::LocatorServer(EventLoop& loop, ServiceLog& log) : loop_(loop), log_(log) {}

LocatorServer::~LocatorServer() {
    Close();
}

void LocatorServer::Listen(const std::string& address, std::uint16_t port) {
    listen_.Reset(ListenTcp(address, port));
    // Port 0 lets the system pick; port_ is read back from the bound socket so callers see the
    // real number.
    port_ = BoundPort(listen_.Get());
    loop_.Watch(listen_.Get(), POLLIN, [this](short) { Accept(); });
    log_.Write(LogLevel::Info, "Locator", "listening on " + address + ":" + std::to_string(port_));
    // Starts the idle sweep, which reschedules itself until Close cancels it.
    SweepIdle();
}

void LocatorServer::Close() {
    // 0 marks that no sweep is pending.
    if (sweepTimer_) {
        loop_.Cancel(sweepTimer_);
        sweepTimer_ = 0;
    }
    if (listen_) {
        loop_.Unwatch(listen_.Get());
        listen_.Reset();
    }
    // Connections are unwatched before they are destroyed, so the loop keeps no handler for them.
    for (auto& [fd, c] : conns_) loop_.Unwatch(fd);
    conns_.clear();
}

// A client that never finishes its request, or stops reading the answer, is not kept.
void LocatorServer::SweepIdle() {
    const auto now = EventLoop::Clock::now();
    std::vector<int> idle;
    // Idle descriptors are gathered first because Drop erases from conns_, which would break this
    // iteration.
    for (const auto& [fd, c] : conns_)
        if (now - c->lastActive > idleLimit_) idle.push_back(fd);
    for (int fd : idle) Drop(fd);
    // A quarter of the idle limit, kept within 5 ms to 1 s: a 30000 ms limit sweeps every 1000 ms,
    // an 8 ms limit every 5 ms.
    const auto every =
        std::clamp(idleLimit_ / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
    sweepTimer_ = loop_.After(every, [this] { SweepIdle(); });
}

void LocatorServer::Accept() {
    auto& budget = ConnectionBudget::Process();
    // Accepts until the listener has nothing pending, since one readiness event may cover several
    // clients.
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        int fd = accept4(listen_.Get(), reinterpret_cast<sockaddr*>(&from), &fromLen,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: pause listening instead of spinning on the listener.
                log_.Write(LogLevel::Error, "Locator",
                           std::string("accept failed: ") + strerror(errno));
                loop_.Unwatch(listen_.Get());
                // The retry watches again only if Close has not reset the listener meanwhile.
                loop_.After(std::chrono::milliseconds(200), [this] {
                    if (listen_) loop_.Watch(listen_.Get(), POLLIN, [this](short) { Accept(); });
                });
            }
            // EAGAIN ends the burst normally; other accept errors also just end this pass.
            return;
        }
        auto c = std::make_unique<Conn>();
        c->fd.Reset(fd);
        // Counted per IPv4 address; on refusal the Conn goes out of scope at continue and the next
        // pending client is tried.
        c->slot = budget.Take(from);
        if (!c->slot) {
            // RefusalNote reports only once its interval has passed since the last note, so many
            // refusals become one summary line.
            if (auto note = budget.RefusalNote()) log_.Write(LogLevel::Warn, "Locator", *note);
            continue;
        }
        // The kernel holds no more of an unread answer than this.
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
        c->peer = PeerText(fd);
        conns_[fd] = std::move(c);
        // POLLOUT is handled first; since Flush may drop the connection, OnReadable runs only if
        // the fd is still in conns_.
        loop_.Watch(fd, POLLIN, [this, fd](short ev) {
            if (ev & POLLOUT) Flush(fd);
            if (conns_.count(fd) && (ev & (POLLIN | POLLHUP | POLLERR))) OnReadable(fd);
        });
    }
}

void LocatorServer::Drop(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    loop_.Unwatch(fd);
    conns_.erase(it);
}

void LocatorServer::OnReadable(int fd) {
    Conn& c = *conns_.at(fd);
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // End of stream or a hard error drops the connection; Drop destroys c, so each such path
        // returns at once.
        if (n == 0) return Drop(fd);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return Drop(fd);
        }
        c.lastActive = EventLoop::Clock::now();
        // After the answer, the rest of what the client sends is read and dropped so
        // that closing does not reset the connection under the answer.
        if (c.answered) continue;
        c.in.append(buf, static_cast<std::size_t>(n));
        // Checked on every chunk, so in grows at most one 4096-byte read past kMaxHttpRequest
        // before the 413 answer.
        if (c.in.size() > kMaxHttpRequest) return Answer(c, 413, "text/plain", "too large\r\n");
    }
    if (c.answered) return;

    HttpRequest request;
    // Incomplete keeps in as it is and waits for more data; every other outcome ends in an answer.
    switch (ParseHttpRequest(c.in, request)) {
        case HttpParse::Incomplete:
            return;
        case HttpParse::TooLarge:
            return Answer(c, 413, "text/plain", "too large\r\n");
        case HttpParse::BadLength:
            return Answer(c, 400, "text/plain", "bad content length\r\n");
        case HttpParse::BadRequestLine:
            return Answer(c, 400, "text/plain", "bad request line\r\n");
        case HttpParse::Complete:
            break;
    }
    const std::string& method = request.method;
    const std::string& target = request.target;
    const std::string& body = request.body;

    if (target == "/NuvGotoService") {
        if (method != "POST") return Answer(c, 405, "text/plain", "POST only\r\n");
        std::string number = "?";
        auto open = body.find("<nuvno>");
        auto close = body.find("</nuvno>");
        // The number is read only for the log: up to 10 characters between the tags, kept only
        // when all are digits, else "?"; "<nuvno>12345</nuvno>" logs 12345, and the answer is the
        // same either way.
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
        // Built from entries_ at each request, so SetEntries takes effect for the next client.
        auto list = Deflate(BuildServerList(entries_));
        log_.Write(LogLevel::Info, "Locator", "server list sent to " + c.peer);
        return Answer(c, 200, "application/octet-stream", std::string(list.begin(), list.end()));
    }
    // Any other GET goes to the web root when one is set; everything else gets 404.
    if (!webRoot_.empty() && method == "GET") return AnswerPage(c, target);
    log_.Write(LogLevel::Warn, "Locator", "unknown request from " + c.peer);
    Answer(c, 404, "text/plain", "not found\r\n");
}

// A file of the web root: "/a/b" is "a/b", else "a/b.html"; "/" and folders their
// index.html. The query (the account pages carry the password key in it) is neither
// read nor logged, and nothing outside the root is served. Only a regular file is
// sent: it is opened and checked before the answer starts, then read in pieces.
void LocatorServer::AnswerPage(Conn& c, const std::string& target) {
    namespace fs = std::filesystem;
    const auto relative = PagePath(target);
    // Empty when PagePath refused the target, so neither the query nor a rejected path reaches the
    // log.
    const std::string shown = relative ? "/" + *relative : "";
    UniqueFd file;
    struct stat st {};
    fs::path real;
    if (relative) {
        std::error_code ec;
        // Errors are kept in ec, not thrown; a failed canonical leaves root empty, which the
        // inside test rejects.
        const fs::path root = fs::canonical(webRoot_, ec);
        fs::path path = root / *relative;
        if (fs::is_directory(path, ec)) path /= "index.html";
        // A name without extension that is not a file gets .html: "/about" tries about.html.
        if (!fs::is_regular_file(path, ec) && path.extension().empty()) path += ".html";
        real = fs::canonical(path, ec);
        // canonical resolves links and dots, and the test compares whole path components, so
        // /srv/web2 does not count as inside /srv/web.
        const bool inside =
            !ec && !root.empty() &&
            std::mismatch(root.begin(), root.end(), real.begin(), real.end()).first == root.end();
        // A FIFO, socket, device or folder is never opened: opening some of them waits or
        // acts. The check is made again on what was opened.
        if (inside && ::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            file.Reset(::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        // After this, st describes the opened file, and its size becomes the Content-Length.
        if (file && (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode))) file.Reset();
    }
    if (!file) {
        log_.Write(LogLevel::Info, "Locator", "no page " + shown + " for " + c.peer);
        return Answer(c, 404, "text/plain", "not found\r\n");
    }
    static const std::map<std::string, std::string> kTypes = {
        {".html", "text/html; charset=utf-8"}, {".png", "image/png"},  {".css", "text/css"},
        {".txt", "text/plain; charset=utf-8"}, {".jpg", "image/jpeg"}, {".gif", "image/gif"}};
    // The type follows the resolved file's extension; unknown ones go as application/octet-stream.
    const auto type = kTypes.find(real.extension().string());
    log_.Write(LogLevel::Info, "Locator", "page " + shown + " sent to " + c.peer);
    c.answered = true;
    c.in.clear();
    c.out = Head(200, type == kTypes.end() ? "application/octet-stream" : type->second,
                 static_cast<std::uint64_t>(st.st_size));
    // out holds only the head; Flush sends it and then pulls the file in pieces through ReadPage.
    c.page = std::move(file);
    c.pageLeft = static_cast<std::uint64_t>(st.st_size);
    Flush(c.fd.Get());
}

void LocatorServer::Answer(Conn& c, int status, const std::string& contentType,
                           const std::string& body) {
    // answered is set and in cleared so later reads are discarded, not parsed again.
    c.answered = true;
    c.in.clear();
    c.out = Head(status, contentType, body.size()) + body;
    Flush(c.fd.Get());
}

bool LocatorServer::ReadPage(Conn& c) {
    // out is reused for each piece and sent from its start: a 150 KiB file goes as pieces of 64,
    // 64 and 22 KiB.
    c.out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kPagePiece, c.pageLeft)));
    c.sent = 0;
    std::size_t got = 0;
    while (got < c.out.size()) {
        ssize_t n = ::read(c.page.Get(), c.out.data() + got, c.out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // A file that shrank or fails under us cannot keep the length we promised.
        if (n <= 0) {
            log_.Write(LogLevel::Warn, "Locator",
                       "page for " + c.peer + " ended early: " +
                           (n == 0 ? std::string("the file shrank") : strerror(errno)));
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    c.pageLeft -= got;
    // Closing the file when all bytes are read is what tells Flush the page is over.
    if (c.pageLeft == 0) c.page.Reset();
    return true;
}

void LocatorServer::Flush(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    // Each pass sends all of out, then refills it from the page while one is open.
    for (int pieces = 0;;) {
        while (c.sent < c.out.size()) {
            ssize_t n = send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    // The socket is full: POLLOUT is added so the loop calls back here once it
                    // drains.
                    loop_.SetEvents(fd, POLLIN | POLLOUT);
                    return;
                }
                return Drop(fd);
            }
            c.sent += static_cast<std::size_t>(n);
            c.lastActive = EventLoop::Clock::now();
        }
        if (!c.page) break;
        // Beyond whatever out held on entry, up to four pieces are read and sent per call; the
        // fifth refill returns to the loop instead.
        if (++pieces > kPiecesPerTurn) {
            // The socket takes more, but the other clients come first.
            loop_.SetEvents(fd, POLLIN | POLLOUT);
            return;
        }
        // The head already promised the full length, so a page that cannot be read to the end ends
        // the connection.
        if (!ReadPage(c)) return Drop(fd);
    }
    // The buffer is released while the connection waits for the client to close.
    c.out.clear();
    c.out.shrink_to_fit();
    c.sent = 0;
    // Only POLLIN stays, so the client's close or stray bytes still reach OnReadable.
    loop_.SetEvents(fd, POLLIN);
    // The client closes once it has the whole answer; we stop writing and wait for that.
    if (c.answered) shutdown(fd, SHUT_WR);
}

}  // namespace localservice
