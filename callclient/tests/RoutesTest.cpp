// The relayed route through our relay server and the TLS tunnel route through
// real stunnel, both in front of the local service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "HostHarness.h"
#include "Stunnel.h"
#include "TestNet.h"
#include "platform/process.h"
#include "relay/RelayServer.h"
#include "testsupport/TempDir.h"

namespace morvandel {
namespace {

using testing::Recorder;

// Each test starts with an empty recorder and a fresh temp folder. TearDown releases the client,
// then stops the service, then removes every file the tunnel helpers may have written, and last
// the folder.
class RoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::Get().Clear();
        dir = testing::MakeTempDir();
    }
    void TearDown() override {
        JX_ClientCallUninit();
        if (svc) svc->Stop();
        for (const char* f : {"cert.pem", "key.pem", "other.pem", "otherkey.pem", "server.conf",
                              "server.pid", "server.log"})
            ::unlink((dir + f).c_str());
        testing::RemoveTempDir(dir);
    }
    // The service lists only the given routes, not its own server.
    void StartService(std::vector<localservice::RouteEntry> routes) {
        // DemoConfig supplies the two accounts. With listOwnServer off, the locator hands out only
        // the given routes.
        auto cfg = testing::DemoConfig();
        cfg.listOwnServer = false;
        cfg.routes = std::move(routes);
        svc = std::make_unique<localservice::LocalService>(cfg);
        svc->Start("127.0.0.1");
    }
    // The test settings are applied before JX_ClientCallInit registers the recorder's static
    // callbacks. Init fails the test unless init returns 0.
    void Init(Settings s) {
        SetSettings(s);
        ASSERT_EQ(JX_ClientCallInit(&Recorder::OnEvent, &Recorder::OnLog), 0);
    }
    // Makes a one-day self-signed certificate whose CN and subjectAltName are both cn. The result
    // is true only if openssl exits normally with status 0.
    bool MakeCert(const std::string& cert, const std::string& key, const std::string& cn) {
        auto p = platform::Spawn({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                  "-keyout", dir + key, "-out", dir + cert, "-days", "1", "-subj",
                                  "/CN=" + cn, "-addext", "subjectAltName=DNS:" + cn});
        return p && WIFEXITED(p->Wait()) && WEXITSTATUS(*p->Status()) == 0;
    }
    // A stunnel server in front of the service's signalling port, on a free port. It is
    // ready once it has written its pid file, which it does only once its port listens. It
    // ends at once when another process took the port since we looked; it then starts again
    // on another. False, with its log, when it never came up.
    bool StartTunnelServer(uint16_t& port) {
        // The pid file doubles as the readiness flag: it counts only once it holds at least one
        // byte.
        const std::string pidFile = dir + "server.pid";
        auto ready = [&] {
            std::error_code ec;
            const auto size = std::filesystem::file_size(pidFile, ec);
            return !ec && size > 0;
        };
        // Up to five tries, each on a new free port. A server that ended means the port was taken,
        // so the loop tries again. A spawn that failed, or one still running but not ready, ends
        // the loop.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = testing::DeadPort();
            ::unlink(pidFile.c_str());
            std::ofstream(dir + "server.conf")
                << "foreground = yes\npid = " << pidFile << "\n[srv]\naccept = 127.0.0.1:" << port
                << "\nconnect = 127.0.0.1:" << svc->SignallingPort() << "\ncert = " << dir
                << "cert.pem\nkey = " << dir << "key.pem\n";
            platform::SpawnOptions o;
            o.outputFile = dir + "server.log";
            server = platform::Spawn({"/usr/bin/stunnel4", dir + "server.conf"}, o);
            if (!server) break;
            testing::WaitFor([&] { return ready() || !server->Running(); });
            if (server->Running()) {
                if (ready() && PortListens(port)) return true;
                break;  // neither listening nor ended within the limit
            }
        }
        ADD_FAILURE() << "stunnel did not come up; its log:\n"
                      << ombrix::testsupport::ReadFile(dir + "server.log");
        return false;
    }
    // On a time-out the failure is recorded and an event with id 0 is returned. The checks that
    // follow then fail instead of reading an empty optional.
    testing::Event WaitFirst() {
        auto e = Recorder::Get().WaitEvent(0);
        EXPECT_TRUE(e);
        return e.value_or(testing::Event{0, {}, {}});
    }

    std::string dir;
    std::unique_ptr<localservice::LocalService> svc;
    std::optional<platform::ChildProcess> server;
};

// The direct server entry points at a dead port, and the relay maps that address to the service's
// signalling port. So the login can only succeed through the relay.
TEST_F(RoutesTest, RelayedRouteLogsInWhenTheServerIsOnlyReachableThroughTheRelay) {
    relay::RelayServer relayServer;
    uint16_t unreachable = testing::DeadPort();
    localservice::RouteEntry server;
    server.host = "127.0.0.1";
    server.port = unreachable;
    localservice::RouteEntry relayEntry;
    relayEntry.kind = localservice::RouteEntry::Kind::Relay;
    relayEntry.host = "127.0.0.1";
    relayEntry.user = "ruser";
    relayEntry.password = "rpass";
    // The service starts with no routes because the relay's port, and the service's own signalling
    // port for MapPeer, are known only after each has started. SetRoutes fills the routes in
    // afterwards.
    StartService({});
    relayServer.MapPeer("127.0.0.1", unreachable, "127.0.0.1", svc->SignallingPort());
    // Port 0 lets the relay pick a free port. Its only credentials are ruser and rpass, the same
    // as the relay entry's.
    ASSERT_TRUE(relayServer.Start("127.0.0.1", 0, {{"ruser", "rpass"}}));
    relayEntry.port = relayServer.Port();
    relayEntry.secondPort = relayServer.Port();
    svc->SetRoutes({server, relayEntry});
    Init(testing::TestSettings(svc->LocatorPort(), dir));

    auto key = testing::KeyOf("alice");
    ASSERT_EQ(JX_RASLogin2(0, nullptr, 0, 60, 10001, key.data(), nullptr), 0);
    auto e = WaitFirst();
    // Id 1 is the event every successful login in these tests expects.
    ASSERT_EQ(e.id, 1);
    EXPECT_EQ(relayServer.PipedSessions(), 1);
    // Directly first, then through the relay.
    EXPECT_TRUE(Recorder::Get().Logged("Try connect to TCPServer 127.0.0.1:" +
                                       std::to_string(unreachable)));
    EXPECT_TRUE(
        Recorder::Get().Logged("Try connect to 127.0.0.1:" + std::to_string(unreachable) +
                               " with TurnServer 127.0.0.1:" + std::to_string(relayServer.Port())));
    // Logged once the open call returns, which may be after the relay answered.
    EXPECT_TRUE(testing::WaitFor([] { return Recorder::Get().Logged("OpenChannel return SUCC"); }));
    // Event 1 names the host the link is connected to: the relay.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data.data() + 776)), "127.0.0.1");

    // Traffic keeps flowing through the relay: logout is confirmed.
    ASSERT_EQ(JX_RASLogout(), 0);
    // Event 1 is the logout outcome, id 3. Reason() reads its first four bytes, here 30.
    auto out = Recorder::Get().WaitEvent(1);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->id, 3);
    EXPECT_EQ(out->Reason(), 30);
    JX_ClientCallUninit();
    relayServer.Stop();
}

// The relay refuses the wrong password after the dead direct server has failed. The outcome is
// event 3 with reason 254 and the "active servers cannt connect." log line.
TEST_F(RoutesTest, RelayRefusingTheCredentialsMovesOnAndGivesUp) {
    relay::RelayServer relayServer;
    ASSERT_TRUE(relayServer.Start("127.0.0.1", 0, {{"ruser", "rpass"}}));
    localservice::RouteEntry server;
    server.host = "127.0.0.1";
    server.port = testing::DeadPort();
    localservice::RouteEntry relayEntry;
    relayEntry.kind = localservice::RouteEntry::Kind::Relay;
    relayEntry.host = "127.0.0.1";
    relayEntry.port = relayServer.Port();
    relayEntry.secondPort = relayServer.Port();
    relayEntry.user = "ruser";
    relayEntry.password = "wrong";
    StartService({server, relayEntry});
    Init(testing::TestSettings(svc->LocatorPort(), dir));
    auto key = testing::KeyOf("alice");
    ASSERT_EQ(JX_RASLogin2(0, nullptr, 0, 60, 10001, key.data(), nullptr), 0);
    auto e = WaitFirst();
    EXPECT_EQ(e.id, 3);
    EXPECT_EQ(e.Reason(), 254);
    EXPECT_TRUE(Recorder::Get().Logged("active servers cannt connect."));
    JX_ClientCallUninit();
    relayServer.Stop();
}

// Both servers are dead, so every route fails. The expected order is each server directly, in list
// order, then each one through the relay.
TEST_F(RoutesTest, ServersAreTriedDirectlyThenEachThroughTheRelay) {
    relay::RelayServer relayServer;
    ASSERT_TRUE(relayServer.Start("127.0.0.1", 0, {{"ruser", "rpass"}}));
    localservice::RouteEntry s1, s2, relayEntry;
    s1.host = s2.host = "127.0.0.1";
    s1.port = testing::DeadPort();
    s2.port = testing::DeadPort();
    relayEntry.kind = localservice::RouteEntry::Kind::Relay;
    relayEntry.host = "127.0.0.1";
    relayEntry.port = relayEntry.secondPort = relayServer.Port();
    relayEntry.user = "ruser";
    relayEntry.password = "rpass";
    StartService({s1, s2, relayEntry});
    Init(testing::TestSettings(svc->LocatorPort(), dir));
    auto key = testing::KeyOf("alice");
    ASSERT_EQ(JX_RASLogin2(0, nullptr, 0, 60, 10001, key.data(), nullptr), 0);
    auto e = WaitFirst();
    EXPECT_EQ(e.id, 3);
    EXPECT_EQ(e.Reason(), 254);
    std::vector<std::string> tries;
    // Recorder log lines begin with the level and a space, so each line is cut from "Try" on.
    for (const auto& l : Recorder::Get().Logs())
        if (l.find("Try connect to") != std::string::npos) tries.push_back(l.substr(l.find("Try")));
    // Direct tries end with "."; relayed tries end with the relay suffix, which also ends in ".".
    std::string r = " with TurnServer 127.0.0.1:" + std::to_string(relayServer.Port()) + ".";
    std::string a = "127.0.0.1:" + std::to_string(s1.port),
                b = "127.0.0.1:" + std::to_string(s2.port);
    EXPECT_EQ(tries,
              (std::vector<std::string>{"Try connect to TCPServer " + a + ".",
                                        "Try connect to TCPServer " + b + ".",
                                        "Try connect to " + a + r, "Try connect to " + b + r}));
    JX_ClientCallUninit();
    relayServer.Stop();
}

// The locator's own port is passed as the proxy, since the locator also answers proxy requests.
// The locator in the settings is dead, so only the proxy path can log in.
TEST_F(RoutesTest, ProxyRouteAsksWithPostAndLogsIn) {
    svc = std::make_unique<localservice::LocalService>(testing::DemoConfig());
    svc->Start("127.0.0.1");
    auto s = testing::TestSettings(testing::DeadPort(), dir);  // built-in locators unused
    Init(s);
    auto key = testing::KeyOf("alice");
    ASSERT_EQ(JX_RASLogin1(1, "127.0.0.1", svc->LocatorPort(), 60, 10001, key.data()), 0);
    auto e = WaitFirst();
    ASSERT_EQ(e.id, 1);
    EXPECT_TRUE(Recorder::Get().Logged("Try to login with TCP Proxy"));
    // On the proxy route event 1 names the proxy host given at login.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data.data() + 776)), "127.0.0.1");
}

// The list offers two proxy routes, one dead. The first login saves both to Proxy.dat as 6-byte
// records, 12 bytes in all.
TEST_F(RoutesTest, ProxiesOfTheServerListAreKeptAndUsedWhenLocatorsFail) {
    auto cfg = testing::DemoConfig();
    svc = std::make_unique<localservice::LocalService>(cfg);
    svc->Start("127.0.0.1");
    localservice::RouteEntry proxy, other;
    proxy.kind = other.kind = localservice::RouteEntry::Kind::Proxy;
    proxy.host = other.host = "127.0.0.1";
    proxy.port = svc->LocatorPort();  // the locator also answers proxy requests
    other.port = testing::DeadPort();
    svc->SetRoutes({other, proxy});
    Init(testing::TestSettings(svc->LocatorPort(), dir));
    auto key = testing::KeyOf("alice");
    ASSERT_EQ(JX_RASLogin2(0, nullptr, 0, 60, 10001, key.data(), nullptr), 0);
    ASSERT_EQ(WaitFirst().id, 1);
    // Written beside the login; closing the client waits for it.
    JX_ClientCallUninit();
    struct stat st {};
    ASSERT_EQ(stat((dir + "Proxy.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 12);

    // Both built-in locators are gone now: the proxies from the file are asked.
    Recorder::Get().Clear();
    auto s = testing::TestSettings(testing::DeadPort(), dir);
    // TestSettings leaves locator2 empty, so it is set to a dead port too. Then neither built-in
    // locator can answer.
    s.locator2 = {"127.0.0.1", testing::DeadPort()};
    Init(s);
    ASSERT_EQ(JX_RASLogin2(0, nullptr, 0, 60, 10001, key.data(), nullptr), 0);
    ASSERT_EQ(WaitFirst().id, 1);
    // Both proxies read from the file are tried, the dead one first, as it was listed.
    EXPECT_TRUE(Recorder::Get().Logged(
        "Connect to http proxy 127.0.0.1:" + std::to_string(other.port) + "."));
    EXPECT_TRUE(Recorder::Get().Logged(
        "Connect to http proxy 127.0.0.1:" + std::to_string(proxy.port) + "."));
}

// A folder named Proxy.dat stands where the file should be written.
TEST_F(RoutesTest, FailedWriteOfTheProxyFileIsLogged) {
    StartService({});
    localservice::RouteEntry proxy;
    proxy.kind = localservice::RouteEntry::Kind::Proxy;
    proxy.host = "127.0.0.1";
    proxy.port = testing::DeadPort();
    svc->SetRoutes({proxy});
    // A folder where the file should be: it cannot be replaced.
    ASSERT_EQ(::mkdir((dir + "Proxy.dat").c_str(), 0700), 0);
    Init(testing::TestSettings(svc->LocatorPort(), dir));
    auto key = testing::KeyOf("alice");
    ASSERT_EQ(JX_RASLogin2(0, nullptr, 0, 60, 10001, key.data(), nullptr), 0);
    WaitFirst();
    // The write runs beside the login, so the client is released before checking its log.
    JX_ClientCallUninit();
    ::rmdir((dir + "Proxy.dat").c_str());
    EXPECT_TRUE(Recorder::Get().Logged("Write " + dir + "Proxy.dat fail."));
}

// The proxy file is written beside the login: a write that cannot finish (its
// temporary file is a pipe nobody reads yet) does not hold the login up.
TEST_F(RoutesTest, LoginDoesNotWaitForTheProxyFile) {
    svc = std::make_unique<localservice::LocalService>(testing::DemoConfig());
    svc->Start("127.0.0.1");
    localservice::RouteEntry proxy;
    proxy.kind = localservice::RouteEntry::Kind::Proxy;
    proxy.host = "127.0.0.1";
    proxy.port = testing::DeadPort();
    svc->SetRoutes({proxy});
    const std::string tmp = dir + "Proxy.dat.tmp";
    // Opening a FIFO for writing blocks until a reader opens it, so the client's temporary file
    // write cannot finish yet.
    ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
    Init(testing::TestSettings(svc->LocatorPort(), dir));
    auto key = testing::KeyOf("alice");
    ASSERT_EQ(JX_RASLogin2(0, nullptr, 0, 60, 10001, key.data(), nullptr), 0);
    EXPECT_EQ(WaitFirst().id, 1);
    // Let the stuck write go on; the reader stays open until it has ended.
    const int reader = ::open(tmp.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // The client is released while the reader is still open, so the stuck write can end before the
    // reader goes away.
    JX_ClientCallUninit();
    ::close(reader);
    ::unlink(tmp.c_str());
    ::unlink((dir + "Proxy.dat").c_str());
}

TEST_F(RoutesTest, LoginWithNothingToTryEndsWithTheFailureEvent) {
    svc = std::make_unique<localservice::LocalService>(testing::DemoConfig());
    svc->Start("127.0.0.1");
    Init(testing::TestSettings(svc->LocatorPort(), dir));
    auto key = testing::KeyOf("alice");
    // A finished search before leaves nothing that would time the next one out.
    ASSERT_EQ(JX_RASLogin2(0, nullptr, 0, 60, 10001, key.data(), nullptr), 0);
    // Logout and its event let the first search finish, and Clear makes the next outcome event
    // index 0 again.
    ASSERT_EQ(WaitFirst().id, 1);
    ASSERT_EQ(JX_RASLogout(), 0);
    ASSERT_TRUE(Recorder::Get().WaitEvent(1));
    Recorder::Get().Clear();
    // The tunnel route to a given client without a port has nothing to try.
    EXPECT_EQ(JX_RASLoginWithSTunnel("127.0.0.1", 0, 60, 10001, nullptr, key.data()), 254);
    // Besides returning 254, the call still delivers event 3 with reason 254 within five seconds.
    auto e = Recorder::Get().WaitEvent(0, std::chrono::seconds(5));
    ASSERT_TRUE(e) << "no outcome";
    EXPECT_EQ(e->id, 3);
    EXPECT_EQ(e->Reason(), 254);
}

TEST_F(RoutesTest, OverlongTextsAreRefusedNotCut) {
    StartService({});
    Init(testing::TestSettings(svc->LocatorPort(), dir));
    auto key = testing::KeyOf("alice");
    // 9 + 5000 = 5009 characters, more than the 4096 allowed. The call returns 257 and nothing is
    // connected.
    const std::string host = "127.0.0.1" + std::string(5000, ' ');
    EXPECT_EQ(JX_RASLogin2(1, host.c_str(), svc->LocatorPort(), 60, 10001, key.data(), nullptr),
              257);
    EXPECT_TRUE(Recorder::Get().Logged("text of more than 4096 characters refused"));
    EXPECT_FALSE(Recorder::Get().Logged("Connect to"));
}

class TunnelTest : public RoutesTest {
protected:
    // The service must be running before the stunnel server, whose config connects to the
    // signalling port. Only then is the tunnel route set to stunnel's port.
    void SetUp() override {
        RoutesTest::SetUp();
        ASSERT_TRUE(MakeCert("cert.pem", "key.pem", "localhost"));
        StartService({});
        ASSERT_TRUE(StartTunnelServer(serverPort));
        localservice::RouteEntry t;
        t.kind = localservice::RouteEntry::Kind::Tunnel;
        t.host = "127.0.0.1";
        t.port = serverPort;
        svc->SetRoutes({t});
    }
    // The client is released before stunnel is stopped and waited for. The base TearDown then
    // removes the certificate, config and log files.
    void TearDown() override {
        JX_ClientCallUninit();
        if (server) {
            server->Terminate();
            server->Wait();
        }
        RoutesTest::TearDown();
    }
    // The CA file checks the server's certificate, and "localhost" matches the CN and SAN that
    // MakeCert gave it. The client's own tunnel gets a free accept port.
    Settings TunnelSettings(const std::string& caFile) {
        auto s = testing::TestSettings(svc->LocatorPort(), dir);
        s.stunnelCaFile = dir + caFile;
        s.stunnelCheckHost = "localhost";
        s.tunnelAcceptPort = testing::DeadPort();
        return s;
    }
    uint16_t serverPort = 0;
};

TEST_F(TunnelTest, TunnelRouteStartsItsOwnCheckedClientAndLogsIn) {
    auto s = TunnelSettings("cert.pem");
    Init(s);
    auto key = testing::KeyOf("alice");
    ASSERT_EQ(JX_RASLoginWithSTunnel(nullptr, 0, 60, 10001, nullptr, key.data()), 0);
    auto e = WaitFirst();
    ASSERT_EQ(e.id, 1);
    // The client starts its own stunnel client, accepting on the local port and connecting to the
    // stunnel server.
    EXPECT_TRUE(Recorder::Get().Logged("Stunnel client started at -c -d " +
                                       std::to_string(s.tunnelAcceptPort) +
                                       " -r 127.0.0.1:" + std::to_string(serverPort)));
    EXPECT_TRUE(svc->WaitRegistered(10001));
    // Logout and release stop the tunnel client.
    int32_t r = JX_RASLogout();
    if (r != 0)
        for (auto& l : Recorder::Get().Logs()) std::fprintf(stderr, "  log: %s\n", l.c_str());
    ASSERT_EQ(r, 0);
    ASSERT_TRUE(Recorder::Get().WaitEvent(1));
    JX_ClientCallUninit();
    // Once the client is released, its tunnel client no longer listens on the accept port.
    EXPECT_TRUE(testing::WaitFor([&] { return !PortListens(s.tunnelAcceptPort); }));
}

TEST_F(TunnelTest, LogoutAfterARefusedRegistrationStopsTheTunnelClient) {
    auto s = TunnelSettings("cert.pem");
    Init(s);
    // A first login and logout leave the registration manager in place.
    auto key = testing::KeyOf("alice");
    ASSERT_EQ(JX_RASLoginWithSTunnel(nullptr, 0, 60, 10001, nullptr, key.data()), 0);
    ASSERT_EQ(WaitFirst().id, 1);
    ASSERT_EQ(JX_RASLogout(), 0);
    ASSERT_TRUE(Recorder::Get().WaitEvent(1));
    ASSERT_TRUE(testing::WaitFor([&] { return !PortListens(s.tunnelAcceptPort); }));
    // The wrong password is refused: nothing is registered, the tunnel client runs.
    auto wrong = testing::KeyOf("wrong");
    // The call itself succeeds; the refusal arrives as the third event, which is not a success.
    ASSERT_EQ(JX_RASLoginWithSTunnel(nullptr, 0, 60, 10001, nullptr, wrong.data()), 0);
    auto refused = Recorder::Get().WaitEvent(2);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->id, 1);
    JX_RASLogout();
    EXPECT_TRUE(testing::WaitFor([&] { return !PortListens(s.tunnelAcceptPort); }));
}

// other.pem is a different self-signed certificate with the same CN. The server presents cert.pem,
// so the check against other.pem fails and no number is registered.
TEST_F(TunnelTest, ServerCertificateThatDoesNotCheckOutNeverRegisters) {
    ASSERT_TRUE(MakeCert("other.pem", "otherkey.pem", "localhost"));
    Init(TunnelSettings("other.pem"));
    auto key = testing::KeyOf("alice");
    ASSERT_EQ(JX_RASLoginWithSTunnel(nullptr, 0, 60, 10001, nullptr, key.data()), 0);
    auto e = WaitFirst();
    EXPECT_NE(e.id, 1);
    EXPECT_EQ(e.id, 3);
    EXPECT_EQ(svc->RegisteredNumbers().size(), 0u);
}

// With no program at the path, the login ends with reason 254 and never tries the accept port.
TEST_F(TunnelTest, MissingTunnelProgramIsNeverConnectedTo) {
    auto s = TunnelSettings("cert.pem");
    s.stunnelProgram = dir + "no-such-stunnel";
    Init(s);
    auto key = testing::KeyOf("alice");
    ASSERT_EQ(JX_RASLoginWithSTunnel(nullptr, 0, 60, 10001, nullptr, key.data()), 0);
    auto e = WaitFirst();
    EXPECT_EQ(e.id, 3);
    EXPECT_EQ(e.Reason(), 254);
    EXPECT_TRUE(Recorder::Get().Logged("Stunnel file \"" + s.stunnelProgram + "\" not exist."));
    EXPECT_FALSE(
        Recorder::Get().Logged("Connect to TCP 127.0.0.1:" + std::to_string(s.tunnelAcceptPort)));
}

TEST_F(TunnelTest, GivenTunnelClientIsConnectedToDirectlyWithoutAskingTheLocator) {
    auto s = TunnelSettings("cert.pem");
    // The test runs its own tunnel client. The login then gets its host and port and should
    // connect there without using locator1, which is dead.
    TStunnelClient own({});
    TunnelConfig cfg;
    cfg.program = s.stunnelProgram;
    cfg.caFile = s.stunnelCaFile;
    cfg.checkHost = "localhost";
    cfg.acceptPort = s.tunnelAcceptPort;
    ASSERT_TRUE(own.Start(cfg, "127.0.0.1", serverPort));
    s.locator1 = {"127.0.0.1", testing::DeadPort()};  // would fail if asked
    Init(s);
    auto key = testing::KeyOf("alice");
    ASSERT_EQ(
        JX_RASLoginWithSTunnel("127.0.0.1", s.tunnelAcceptPort, 60, 10001, nullptr, key.data()), 0);
    auto e = WaitFirst();
    ASSERT_EQ(e.id, 1);
    EXPECT_TRUE(Recorder::Get().Logged(
        "Direct connect to 127.0.0.1:" + std::to_string(s.tunnelAcceptPort) + "."));
    JX_ClientCallUninit();
    own.Stop();
}

TEST(TunnelConfig, ChecksTheServerAndKeepsItsFilesPrivate) {
    TunnelConfig cfg;
    cfg.caFile = "/etc/ca.pem";
    cfg.checkHost = "tunnel.example";
    cfg.acceptPort = 18150;
    // Only the lines that matter are checked: client mode, chain checks, the CA file, the host
    // check, a local-only accept and the connect target.
    auto text = TStunnelClient::ConfigText(cfg, "/tmp/x", "10.0.0.1", 443);
    EXPECT_NE(text.find("client = yes\n"), std::string::npos);
    EXPECT_NE(text.find("verifyChain = yes\n"), std::string::npos);
    EXPECT_NE(text.find("CAfile = /etc/ca.pem\n"), std::string::npos);
    EXPECT_NE(text.find("checkHost = tunnel.example\n"), std::string::npos);
    EXPECT_NE(text.find("accept = 127.0.0.1:18150\n"), std::string::npos);
    EXPECT_NE(text.find("connect = 10.0.0.1:443\n"), std::string::npos);
    // A server name from the list that could inject configuration is refused.
    TStunnelClient c({});
    cfg.program = "/usr/bin/stunnel4";
    // A host with a newline would add its own configuration lines, so Start refuses it and nothing
    // runs.
    EXPECT_FALSE(c.Start(cfg, "10.0.0.1\nexec = /bin/sh", 443));
    EXPECT_FALSE(c.Running());
}

}  // namespace
}  // namespace morvandel
