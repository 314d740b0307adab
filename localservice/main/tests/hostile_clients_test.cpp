// The service against one hostile client: thousands of connections that never finish, page
// requests that are never read, and pages that are not files. Everyone else is served.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service_process.h"
#include "testsupport/Loopback.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

using namespace lsproc;

namespace hostiletest {

// A connection from `from` to 127.0.0.1:port, waiting at most limit for it to open; -1
// when it did not.
int OpenFrom(const std::string& from, std::uint16_t port, int limitMs = 20000) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (errno != EINPROGRESS || ::poll(&p, 1, limitMs) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// The status of a page request from `from`; 0 when no answer came.
int PageStatus(const std::string& from, std::uint16_t port, const std::string& request) {
    int fd = ConnectFrom(from, port);
    if (fd < 0) return 0;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char head[13] = {};
    pollfd p{fd, POLLIN, 0};
    int status = 0;
    if (::poll(&p, 1, 30000) > 0 && ::recv(fd, head, 12, MSG_WAITALL) == 12 &&
        std::strncmp(head, "HTTP/1.1 ", 9) == 0)
        status = std::atoi(head + 9);
    ::close(fd);
    return status;
}

// True when the service has closed its end of fd.
bool ClosedByService(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// The share of one address the service's log announced; 0 when it said none.
std::size_t AnnouncedShare(ServiceProcess& svc) {
    if (!svc.WaitOutput(" per address")) return 0;
    const auto at = svc.Output().find("client connections: at most ");
    return at == std::string::npos ? 0 : std::stoul(svc.Output().substr(at + 28));
}

}  // namespace hostiletest

using namespace hostiletest;

// One client opens 10,000 connections over every port of the service: page requests it
// never reads, logins it never sends, data requests it never finishes. The service keeps
// at most its share, and another client logs in, asks for its data and gets its pages all
// the while; the service's memory stays within a bound.
TEST(HostileClients, TenThousandConnectionsFromOneClientLeaveTheOthersServed) {
    namespace fs = std::filesystem;
    ombrix::testsupport::TempDir dir;
    const auto site = dir / "site";
    fs::create_directories(site / "folder" / "index.html");
    std::ofstream(site / "ok.html") << "fine";
    std::ofstream(site / "large.html") << std::string(4 << 20, 'p');
    ASSERT_EQ(::mkfifo((site / "pipe.html").c_str(), 0600), 0);
    { std::ofstream big(site / "sparse.bin"); }
    fs::resize_file(site / "sparse.bin", 3ull << 30);
    int unixFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    const std::string sockPath = (site / "sock.html").string();
    ASSERT_LT(sockPath.size(), sizeof sun.sun_path);
    std::strcpy(sun.sun_path, sockPath.c_str());
    ASSERT_EQ(::bind(unixFd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);

    // The client needs a descriptor for each of its connections.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    const std::size_t count =
        std::min<std::size_t>(10000, files.rlim_cur > 400 ? files.rlim_cur - 300 : 100);
    if (count < 10000) std::printf("only %zu descriptors for the flood here\n", count);

    ServiceProcess svc({"--web-root", site.string()});
    ASSERT_TRUE(svc.Ready()) << svc.Output();
    const std::size_t perPeer = AnnouncedShare(svc);
    ASSERT_GT(perPeer, 0u) << svc.Output();
    const long rssBefore = MemoryKiB(svc.Pid(), "VmRSS");

    const std::string greedy = ombrix::testsupport::PrivateLoopback(20);
    const std::string user = ombrix::testsupport::PrivateLoopback(21);
    const std::uint16_t ports[] = {svc.Port("locator"), svc.Port("signalling"),
                                   svc.Port("dataserver"), svc.Port("relay")};
    const std::string neverRead = "GET /large.html HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string dataHead("\x00\x10\x00\x00", 4);  // a 1 MiB request that never comes
    auto othersServed = [&] {
        EXPECT_TRUE(LogIn(user, svc.Port("signalling")));
        EXPECT_FALSE(GroupNames(user, svc.Port("dataserver")).empty());
        EXPECT_EQ(PageStatus(user, svc.Port("locator"), "GET /ok HTTP/1.1\r\n\r\n"), 200);
    };
    std::vector<int> held;
    held.reserve(count);
    std::size_t failed = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t port = ports[i % 4];
        int fd = OpenFrom(greedy, port);
        if (fd < 0) {
            ++failed;
            continue;
        }
        held.push_back(fd);
        if (port == ports[0]) ::send(fd, neverRead.data(), neverRead.size(), MSG_NOSIGNAL);
        if (port == ports[2]) ::send(fd, dataHead.data(), dataHead.size(), MSG_NOSIGNAL);
        if ((i + 1) % 2500 == 0) othersServed();
    }
    // Whatever the service did not keep, it closed.
    std::size_t closed = 0;
    EXPECT_TRUE(ombrix::testsupport::WaitFor(
        [&] {
            closed =
                static_cast<std::size_t>(std::count_if(held.begin(), held.end(), ClosedByService));
            return closed + perPeer >= held.size();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50)))
        << closed << " of " << held.size() << " closed";
    othersServed();

    // Pages that are no regular file, and malformed requests: an error each, nothing ends.
    struct Case {
        std::string request;
        int status;
    } cases[] = {
        {"GET /pipe.html HTTP/1.1\r\n\r\n", 404},
        {"GET /sock.html HTTP/1.1\r\n\r\n", 404},
        {"GET /folder HTTP/1.1\r\n\r\n", 404},
        {"GET /sparse.bin HTTP/1.1\r\n\r\n", 200},
        {"GET /../../etc/passwd HTTP/1.1\r\n\r\n", 404},
        {"GET /ok\r\n\r\n", 400},
        {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", 413},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PageStatus(user, svc.Port("locator"), c.request), c.status)
            << c.request.substr(0, 40);
    othersServed();

    const long rssAfter = MemoryKiB(svc.Pid(), "VmRSS");
    const long peak = MemoryKiB(svc.Pid(), "VmHWM");
    std::printf(
        "service memory: %ld KiB before, %ld KiB after %zu connections (%zu failed to open), "
        "peak %ld KiB; %zu of them closed by the service, at most %zu kept per address\n",
        rssBefore, rssAfter, held.size(), failed, peak, closed, perPeer);
    // Bounded by the connections kept, not by those asked for or the pages never read.
    EXPECT_LT(peak - rssBefore, 256L * 1024);
    for (int fd : held) ::close(fd);
    ::close(unixFd);
    EXPECT_EQ(svc.Stop(), 0);
}

// At the usual limit of 1,024 open files, a client holding 1,100 idle connections to every
// port still leaves the others their login, their data and their pages.
TEST(HostileClients, AtTheUsualFileLimitIdleConnectionsStarveNoOne) {
    ombrix::testsupport::TempDir dir;
    std::ofstream(dir / "ok.html") << "fine";
    ServiceProcess svc({"--web-root", dir.path().string()},
                       {"prlimit", "--nofile=1024:1024", "--"});
    if (!svc.Ready()) GTEST_SKIP() << "no service under prlimit here: " << svc.Output();
    const std::size_t perPeer = AnnouncedShare(svc);
    ASSERT_NE(svc.Output().find("(open-file limit 1024)"), std::string::npos) << svc.Output();
    ASSERT_GT(perPeer, 0u);

    const std::string greedy = ombrix::testsupport::PrivateLoopback(22);
    const std::string user = ombrix::testsupport::PrivateLoopback(23);
    const std::uint16_t ports[] = {svc.Port("locator"), svc.Port("signalling"),
                                   svc.Port("dataserver"), svc.Port("relay")};
    std::vector<int> held;
    for (std::size_t i = 0; i < 1100; ++i)
        if (int fd = OpenFrom(greedy, ports[i % 4]); fd >= 0) held.push_back(fd);
    EXPECT_EQ(held.size(), 1100u);
    EXPECT_TRUE(ombrix::testsupport::WaitFor(
        [&] {
            return static_cast<std::size_t>(
                       std::count_if(held.begin(), held.end(), ClosedByService)) +
                       perPeer >=
                   held.size();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50)));
    EXPECT_TRUE(LogIn(user, svc.Port("signalling")));
    EXPECT_FALSE(GroupNames(user, svc.Port("dataserver")).empty());
    EXPECT_EQ(PageStatus(user, svc.Port("locator"), "GET /ok HTTP/1.1\r\n\r\n"), 200);
    for (int fd : held) ::close(fd);
    EXPECT_EQ(svc.Stop(), 0);
}
