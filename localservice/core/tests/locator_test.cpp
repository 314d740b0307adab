/*
 * Drives the locator port of a LocalService over TCP. A POST to /NuvGotoService gets an XML answer
 * naming signalling servers, and a GET of /dserverinfo.dat gets a zlib-compressed binary server
 * list. Inflate and Entries take that list apart into typed entries with sub-attributes. Ask sends
 * a request, optionally in timed slices, reads until the link ends and splits head from body.
 * Further tests serve files from a configured web root, refuse anything that is not a regular file
 * inside it, stream large files in pieces, drop idle readers, and cap the connections one source
 * address may hold through the process-wide ConnectionBudget.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/RadiusDef.h"
#include "localservice/limits.h"
#include "localservice/local_service.h"
#include "raw_client.h"
#include "testsupport/Loopback.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

using namespace localservice;
using namespace lstest;

namespace {

// Stays at status 0 with empty head and body when the answer never reaches a blank line.
struct HttpAnswer {
    int status = 0;
    std::string head;
    std::string body;
};

// Rounds the slice size up, so a 100-byte request in 7 slices uses step 15 and goes out as six
// 15-byte sends and one of 10. Reading then lasts until the link closes or 10 s pass.
HttpAnswer Ask(std::uint16_t port, const std::string& request, std::size_t slices = 1) {
    RawClient c("127.0.0.1", port);
    std::size_t step = (request.size() + slices - 1) / slices;
    for (std::size_t off = 0; off < request.size(); off += step) {
        c.Send(request.substr(off, step));
        // A slow sender: the pause lets each slice arrive as a read of its own.
        if (slices > 1) std::this_thread::sleep_for(10ms);
    }
    Bytes all = c.ReadToClose(10s);
    std::string text(all.begin(), all.end());
    HttpAnswer a;
    auto end = text.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    a.head = text.substr(0, end);
    a.body = text.substr(end + 4);
    // In "HTTP/1.1 200 OK" the three-digit code sits at offsets 9 to 11.
    a.status = std::stoi(text.substr(9, 3));
    return a;
}

// Builds the locator's POST: an XML body naming the number and transport, with Content-Length
// taken from the body actually built.
std::string Post(const std::string& number) {
    std::string body = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n<nuvno>" + number +
                       "</nuvno>\r\n<tstyle>tcp</tstyle>";
    return "POST /NuvGotoService HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: Keep-Alive\r\n\r\n" + body;
}

// Inflates into an 8192-byte buffer, then shrinks it to the size zlib reports. An answer that
// expands past 8192 bytes fails the Z_OK check.
Bytes Inflate(const std::string& body) {
    Bytes out(8192);
    uLongf size = out.size();
    EXPECT_EQ(
        uncompress(out.data(), &size, reinterpret_cast<const Bytef*>(body.data()), body.size()),
        Z_OK);
    out.resize(size);
    return out;
}

// One entry of the server list: its kind and its sub-attributes by type.
struct Entry {
    // The attribute type of the entry within the list.
    std::uint8_t kind;
    // Keyed by sub-attribute type; a type that repeats keeps its last value.
    std::map<std::uint8_t, Bytes> sub;
};

// Each attribute's value is itself a run of type, length, value triples, where the length counts
// its own two header bytes. For example, the bytes 2,6,127,0,0,1 give sub[2] = {127,0,0,1}.
// Parsing stops at a length below 2 or one that runs past the value.
std::vector<Entry> Entries(const Bytes& list) {
    std::vector<Entry> out;
    jx::TAttribList attrs;
    EXPECT_EQ(jx::FormatProtocolData(list.data(), list.size(), attrs), jx::PARSE_OK);
    for (const auto& a : attrs) {
        Entry e{a.Type, {}};
        std::size_t p = 0;
        while (p + 2 <= a.ValueLen()) {
            std::uint8_t len = a.Value[p + 1];
            if (len < 2 || p + len > a.ValueLen()) break;
            e.sub[a.Value[p]] = Bytes(a.Value + p + 2, a.Value + p + len);
            p += len;
        }
        out.push_back(std::move(e));
    }
    return out;
}

// The service has no accounts, only a second signalling server and one relay, tunnel and proxy
// route.
class LocatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceConfig cfg;
        RouteEntry relay{RouteEntry::Kind::Relay, "10.1.2.3", 3478, 3479, "turnuser", "turnpass"};
        RouteEntry tunnel{RouteEntry::Kind::Tunnel, "10.1.2.4", 443, 0, "", ""};
        RouteEntry proxy{RouteEntry::Kind::Proxy, "10.1.2.5", 8080, 0, "", ""};
        RouteEntry second{RouteEntry::Kind::Signalling, "127.0.0.9", 18109, 0, "", ""};
        // The tests below expect this order to come back after the service's own server.
        cfg.routes = {second, relay, tunnel, proxy};
        svc = std::make_unique<LocalService>(cfg);
        svc->Log().SetSink([](LogLevel, const std::string&) {});
        svc->Start("127.0.0.1");
    }
    std::unique_ptr<LocalService> svc;
};

}  // namespace

TEST(LocatorAddress, LowByteIsTheFirstOctet) {
    EXPECT_EQ(LocatorAddressNumber("127.0.0.1"), 127u + (1u << 24));
    EXPECT_EQ(LocatorAddressNumber("10.1.2.3"), 10u | 1u << 8 | 2u << 16 | 3u << 24);
}

TEST_F(LocatorTest, PostAnswerNamesTheSignallingServers) {
    // Also when the request arrives in slices.
    for (std::size_t slices : {1u, 7u}) {
        auto a = Ask(svc->LocatorPort(), Post("10001"), slices);
        ASSERT_EQ(a.status, 200) << a.head;
        EXPECT_NE(a.head.find("Content-Length: " + std::to_string(a.body.size())),
                  std::string::npos);
        // rfind from position 0 tests that the body starts with the XML declaration.
        EXPECT_EQ(a.body.rfind("<?xml version=\"1.0\" encoding=\"gb2312\"?>", 0), 0u);
        std::string own = "<Server>" + std::to_string(LocatorAddressNumber("127.0.0.1")) + ":" +
                          std::to_string(svc->SignallingPort()) + "</Server>";
        std::string second =
            "<Server>" + std::to_string(LocatorAddressNumber("127.0.0.9")) + ":18109</Server>";
        auto ownAt = a.body.find(own);
        ASSERT_NE(ownAt, std::string::npos) << a.body;
        // The configured signalling server must be listed after the service's own.
        EXPECT_GT(a.body.find(second), ownAt);
        // Relay, tunnel and proxy entries travel only in the server list. Their addresses are
        // looked for, not their ports: the signalling port is random and may hold any digits.
        for (const char* other : {"10.1.2.3", "10.1.2.4", "10.1.2.5"})
            EXPECT_EQ(a.body.find(std::to_string(LocatorAddressNumber(other))), std::string::npos)
                << other << "\n"
                << a.body;
    }
}

TEST_F(LocatorTest, ServerListDirectAndThroughProxy) {
    // The same list must be served for a plain path and for an absolute URL as a proxy would send
    // it.
    for (std::string target : {"/dserverinfo.dat", "http://locator.example/dserverinfo.dat"}) {
        auto a = Ask(svc->LocatorPort(), "GET " + target +
                                             " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                                             "Connection: Keep-Alive\r\n\r\n");
        ASSERT_EQ(a.status, 200) << target;
        EXPECT_NE(a.head.find("Content-Length: " + std::to_string(a.body.size())),
                  std::string::npos);
        Bytes list = Inflate(a.body);
        ASSERT_GE(list.size(), 20u);
        // Bytes 2 and 3 of the list hold its whole length, big-endian, counted from the 20-byte
        // minimum upward.
        EXPECT_EQ(jx::GetBE16(list.data() + 2), list.size());
        auto entries = Entries(list);
        // Five entries: the service's own signalling server plus the four configured routes.
        ASSERT_EQ(entries.size(), 5u);

        // Own server first: kind 1, flag, address in network order, big-endian port.
        EXPECT_EQ(entries[0].kind, 1);
        EXPECT_EQ(entries[0].sub[1].size(), 1u);
        EXPECT_EQ(entries[0].sub[2], (Bytes{127, 0, 0, 1}));
        EXPECT_EQ(jx::GetBE16(entries[0].sub[3].data()), svc->SignallingPort());
        EXPECT_EQ(entries[1].kind, 1);
        EXPECT_EQ(entries[1].sub[2], (Bytes{127, 0, 0, 9}));

        const Entry& relay = entries[2];
        EXPECT_EQ(relay.kind, 2);
        EXPECT_EQ(relay.sub.at(2), (Bytes{10, 1, 2, 3}));
        EXPECT_EQ(jx::GetBE16(relay.sub.at(3).data()), 3478);
        EXPECT_EQ(std::string(relay.sub.at(4).begin(), relay.sub.at(4).end()), "turnuser");
        EXPECT_EQ(std::string(relay.sub.at(5).begin(), relay.sub.at(5).end()), "turnpass");
        EXPECT_EQ(jx::GetBE16(relay.sub.at(6).data()), 3479);
        // The tunnel comes back as kind 4 and the proxy as kind 3, still in route order; the
        // tunnel carries no user sub-attribute.
        EXPECT_EQ(entries[3].kind, 4);
        EXPECT_EQ(entries[3].sub.count(4), 0u);
        EXPECT_EQ(entries[4].kind, 3);
        EXPECT_EQ(jx::GetBE16(entries[4].sub.at(3).data()), 8080);
    }
}

TEST_F(LocatorTest, RoutesCanBeReplacedWhileRunning) {
    // With no routes left, the list holds only the service's own server.
    svc->SetRoutes({});
    auto a = Ask(svc->LocatorPort(), "GET /dserverinfo.dat HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(Entries(Inflate(a.body)).size(), 1u);
}

// An unknown path gets 404, a known path with the wrong method gets 405, and a non-numeric
// Content-Length or a missing request line gets 400.
TEST_F(LocatorTest, OtherRequestsAreRefused) {
    struct Case {
        std::string request;
        int status;
    } cases[] = {
        {"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"GET /NuvGotoService HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"POST /dserverinfo.dat HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
        {"POST /NuvGotoService HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
        {"garbage\r\n\r\n", 400},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ask(svc->LocatorPort(), c.request).status, c.status) << c.request;
    // The locator still answers afterwards.
    EXPECT_EQ(Ask(svc->LocatorPort(), Post("1")).status, 200);
}

// The demo's web site: files of the web root on the locator's port, nothing outside it,
// and the account pages' query (it carries the password key) never in the log.
TEST(LocatorPages, ServesTheWebRootAndNothingElse) {
    // secret.txt lies outside the web root, and link.txt inside the root points at it, so both
    // paths test escaping the root.
    ombrix::testsupport::TempDir dir;
    const auto root = dir / "site";
    std::filesystem::create_directories(root / "voip" / "softphone");
    auto write = [](const std::filesystem::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    };
    write(root / "index.html", "home");
    write(root / "kvt_help.html", "help");
    // The PNG bytes hold a NUL, so the length 6 is passed explicitly.
    write(root / "banner.png", std::string("\x89PNG\0\1", 6));
    write(root / "voip" / "softphone" / "main.html", "account");
    write(dir / "secret.txt", "secret");
    std::filesystem::create_symlink(dir / "secret.txt", root / "link.txt");

    ServiceConfig cfg;
    cfg.webRoot = root.string();
    LocalService svc(cfg);
    std::mutex m;
    std::string logged;
    // The lock guards the appends to logged against concurrent sink calls.
    svc.Log().SetSink([&](LogLevel, const std::string& line) {
        std::lock_guard<std::mutex> lock(m);
        logged += line + "\n";
    });
    svc.Start("127.0.0.1");
    auto get = [&](const std::string& target) {
        return Ask(svc.LocatorPort(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    };
    struct Case {
        std::string target;
        int status;
        std::string body;
        std::string type;
    } cases[] = {
        {"/", 200, "home", "text/html"},
        {"/kvt_help?NullParam=Null", 200, "help", "text/html"},
        {"/banner.png", 200, std::string("\x89PNG\0\1", 6), "image/png"},
        {"/voip/softphone/main.html?user_id=10001&pwd=0123abcd&page_id=guide", 200, "account",
         "text/html"},
        {"/missing.html", 404, "", ""},
        {"/../secret.txt", 404, "", ""},
        {"/%2e%2e/secret.txt", 404, "", ""},
        {"/link.txt", 404, "", ""},
        {"/" + (dir / "secret.txt").string(), 404, "", ""},
    };
    for (const auto& c : cases) {
        HttpAnswer a = get(c.target);
        EXPECT_EQ(a.status, c.status) << c.target;
        // Refusals carry nothing more to compare.
        if (c.status != 200) continue;
        EXPECT_EQ(a.body, c.body) << c.target;
        EXPECT_NE(a.head.find("Content-Type: " + c.type), std::string::npos) << a.head;
    }
    // Proxy-style requests and the locator's own answers are as before.
    EXPECT_EQ(get("http://127.0.0.1/kvt_help").body, "help");
    EXPECT_EQ(Ask(svc.LocatorPort(), Post("1")).status, 200);
    // Stopping first means the sink is written no more before logged is read.
    svc.Stop();
    // The pwd value from the query must never reach the log, while the page path still does.
    EXPECT_EQ(logged.find("0123abcd"), std::string::npos) << logged;
    EXPECT_NE(logged.find("page /voip/softphone/main.html sent"), std::string::npos) << logged;
}

namespace locatorfiles {

// A TCP connection from `from` (a loopback address) to the service at 127.0.0.1:port; -1
// when it cannot be made.
int ConnectFrom(const std::string& from, std::uint16_t port) {
    // Returns a socket descriptor, or -1 when no connection can be made.
    return ombrix::testsupport::ConnectTcpFrom(from, "127.0.0.1", port);
}

// True once the service closed fd (reads what comes meanwhile).
bool ClosedByService(int fd, std::chrono::milliseconds wait) {
    // Polls in 100 ms steps until the deadline; received data is thrown away. A recv of 0 (end of
    // stream) or an error counts as closed.
    auto end = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
    return false;
}

}  // namespace locatorfiles

// What is not a regular file gets 404 and the service goes on; a large file is sent in
// pieces as the client reads, and a client that stops reading is let go.
TEST(LocatorPages, OnlyRegularFilesAreServedAndLargeOnesInPieces) {
    using namespace locatorfiles;
    namespace fs = std::filesystem;
    ombrix::testsupport::TempDir dir;
    const auto root = dir / "site";
    // Here "index.html" is a directory, so /folder has a name but no page to serve.
    fs::create_directories(root / "folder" / "index.html");
    fs::create_directories(root / "sub");
    std::ofstream(root / "ok.html") << "fine";
    // A named pipe with no writer stands where a page would be.
    ASSERT_EQ(::mkfifo((root / "pipe.html").c_str(), 0600), 0);
    // A unix socket bound in the root, with nobody accepting.
    int unixFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    const std::string sockPath = (root / "sock.html").string();
    ASSERT_LT(sockPath.size(), sizeof sun.sun_path);
    std::strcpy(sun.sun_path, sockPath.c_str());
    // Binding creates the socket file; with no listen, nothing ever answers on it.
    ASSERT_EQ(::bind(unixFd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    // A sparse 3 GiB page: only what is read ever comes into memory.
    constexpr std::uint64_t kHuge = 3ull << 30;
    { std::ofstream big(root / "big.bin"); }
    // Extending an empty file to 3 GiB gives a body that reads as zeros.
    fs::resize_file(root / "big.bin", kHuge);
    // The root's own index.html is a folder too.
    fs::path rootIsFolder = dir / "site2";
    fs::create_directories(rootIsFolder / "index.html");

    // The second root's only content is a directory named index.html.
    for (const fs::path& webRoot : {root, rootIsFolder}) {
        ServiceConfig cfg;
        cfg.webRoot = webRoot.string();
        LocalService svc(cfg);
        svc.Log().SetSink([](LogLevel, const std::string&) {});
        svc.Start("127.0.0.1");
        auto get = [&](const std::string& target) {
            return Ask(svc.LocatorPort(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        };
        // For that root "/" finds a directory and gets 404, and the locator's POST still works.
        if (webRoot == rootIsFolder) {
            EXPECT_EQ(get("/").status, 404);
            EXPECT_EQ(Ask(svc.LocatorPort(), Post("1")).status, 200);
            continue;
        }
        // "/pipe" reaches pipe.html through the added ".html"; "/" gets 404 because this root has
        // no index.html file.
        for (const char* target : {"/pipe.html", "/pipe", "/sock.html", "/folder", "/folder/",
                                   "/folder/index.html", "/sub", "/"})
            EXPECT_EQ(get(target).status, 404) << target;
        EXPECT_EQ(get("/ok").body, "fine");

        // The big page: its length is announced, its bytes come as they are read.
        RawClient reader("127.0.0.1", svc.LocatorPort());
        reader.Send(std::string("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
        // Takes 1 MiB of the 3 GiB body, then stops reading while keeping the link open.
        Bytes first = reader.ReadBytes(1 << 20, 30s);
        std::string text(first.begin(), first.end());
        ASSERT_NE(text.find("Content-Length: " + std::to_string(kHuge)), std::string::npos)
            << text.substr(0, 200);
        // The body starts after the blank line, and every byte shown so far must be zero.
        const auto body = text.find("\r\n\r\n") + 4;
        EXPECT_TRUE(std::all_of(text.begin() + static_cast<std::ptrdiff_t>(body), text.end(),
                                [](char ch) { return ch == 0; }));
        // The reader stops; everyone else is still served meanwhile.
        EXPECT_EQ(get("/ok").body, "fine");
        EXPECT_EQ(Ask(svc.LocatorPort(), Post("1")).status, 200);

        // A client that stops reading its page is dropped once idle for the limit.
        svc.RunOnLoop([&] { svc.Locator().SetIdleLimit(200ms); });
        // A separate loopback source address, so this client is told apart from the others.
        const std::string from = ombrix::testsupport::PrivateLoopback(7);
        int stuck = ConnectFrom(from, svc.LocatorPort());
        ASSERT_GE(stuck, 0);
        const std::string ask = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::send(stuck, ask.data(), ask.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(ask.size()));
        std::size_t open = 0;
        ASSERT_TRUE(ombrix::testsupport::WaitFor([&] {
            svc.RunOnLoop([&] { open = svc.Locator().ConnectionCount(); });
            return open <= 1;  // the reader's own link, idle too, may go first
        }));
        ::close(stuck);
        EXPECT_EQ(get("/ok").body, "fine");
    }
    ::close(unixFd);
}

// One address cannot hold every connection: past its share, the service closes its new
// connections at once, and another address is served as before.
TEST(LocatorLimits, OneAddressHoldsAtMostItsShare) {
    using namespace locatorfiles;
    // The budget is shared by the whole process, so its limits are saved here and put back at the
    // end; 4 is the share one address may hold here.
    auto& budget = ConnectionBudget::Process();
    const auto before = budget.Limits();
    budget.SetLimits({4, 1000});
    ServiceConfig cfg;
    LocalService svc(cfg);
    std::mutex m;
    std::string logged;
    svc.Log().SetSink([&](LogLevel, const std::string& line) {
        std::lock_guard<std::mutex> lock(m);
        logged += line + "\n";
    });
    svc.Start("127.0.0.1");
    const std::string greedy = ombrix::testsupport::PrivateLoopback(11);
    std::vector<int> held;
    int closed = 0;
    // Six connections to each port, all from one address, so the share is counted across both
    // ports together.
    for (std::uint16_t port : {svc.LocatorPort(), svc.SignallingPort()}) {
        for (int i = 0; i < 6; ++i) {
            int fd = ConnectFrom(greedy, port);
            ASSERT_GE(fd, 0);
            held.push_back(fd);
        }
    }
    // Each descriptor gets up to 500 ms in turn to show it was closed.
    for (int fd : held) closed += ClosedByService(fd, 500ms) ? 1 : 0;
    // 12 asked, 4 kept (wherever they landed).
    EXPECT_EQ(closed, 8);
    // HeldBy is asked with the address in network byte order, as inet_addr returns it.
    EXPECT_EQ(budget.HeldBy(inet_addr(greedy.c_str())), 4u);
    // Another address still gets its answers.
    int other = ConnectFrom(ombrix::testsupport::PrivateLoopback(12), svc.LocatorPort());
    ASSERT_GE(other, 0);
    const std::string ask = "GET /dserverinfo.dat HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(other, ask.data(), ask.size(), MSG_NOSIGNAL);
    char head[16] = {};
    // MSG_WAITALL waits for exactly the 12 bytes of "HTTP/1.1 200".
    EXPECT_EQ(::recv(other, head, 12, MSG_WAITALL), 12);
    EXPECT_EQ(std::string(head, 12), "HTTP/1.1 200");
    ::close(other);
    for (int fd : held) ::close(fd);
    svc.Stop();
    // Limits are restored before the log check, which could end the test early.
    budget.SetLimits(before);
    // The log must name the address whose surplus connections were refused.
    EXPECT_NE(logged.find("refused, the last from " + greedy), std::string::npos) << logged;
}
