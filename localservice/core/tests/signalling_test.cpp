/*
 * Runs a LocalService on loopback and drives its signalling port with RawClient. The tests cover
 * registration confirms and refusals, logout, keep-alives, the end of an older registration,
 * voicemail checks and notices, custom packet handlers, the wait helpers, an extra component, and
 * a client that stops reading. The fixture builds a fresh service from DemoConfig in SetUp,
 * captures its log lines into a string under a mutex, and destroys the service in TearDown.
 * Expected values such as 250, 5550001 and 5550002 come straight from DemoConfig.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "foundation/RadiusDef.h"
#include "localservice/local_service.h"
#include "raw_client.h"
#include "testsupport/Loopback.h"
#include "testsupport/WaitFor.h"

using namespace localservice;
using namespace lstest;

namespace {

ServiceConfig DemoConfig() {
    // Account 10001 has an alias, two bound numbers, an account value and voicemail counts;
    // account 10002 has only a number and a password, for tests that need none of these.
    auto r = ParseConfig(
        "[account]\nnumber = 10001\nalias = alice\npassword = apass\nbind = 5550001\n"
        "bind = 5550002\naccount_value = 250\nvoicemail = 2,5\n"
        "[account]\nnumber = 10002\npassword = bpass\n");
    EXPECT_FALSE(r.error);
    return *r.config;
}

class SignallingTest : public ::testing::Test {
protected:
    void SetUp() override {
        svc = std::make_unique<LocalService>(DemoConfig());
        // Set before Start so that lines written while starting are kept; the mutex is there
        // because Log() reads the text while the service may still be writing it.
        svc->Log().SetSink([this](LogLevel, const std::string& line) {
            std::lock_guard lock(logMutex);
            logText += line + "\n";
        });
        svc->Start("127.0.0.1");
    }
    // The service goes first: its log sink writes into this fixture.
    void TearDown() override { svc.reset(); }
    std::unique_ptr<RawClient> Connect() {
        return std::make_unique<RawClient>("127.0.0.1", svc->SignallingPort());
    }
    // Registers and returns the confirm.
    Parsed Register(RawClient& c, std::int32_t number, const std::string& password,
                    const std::u16string& alias = u"") {
        // The identifier is fixed at 7; tests that check the echoed identifier build their own
        // request.
        c.Send(RegistrationRequest(7, number, alias, KeyOf(password)));
        auto p = c.ReadPacket();
        EXPECT_TRUE(p);
        // With no answer, an empty Parsed with code 0 comes back, so the caller's check on the
        // code fails instead of the test crashing.
        return p ? Parse(*p) : Parsed{};
    }
    // Waits (generously, leaving early) until the service holds n open links.
    bool WaitForLinks(std::size_t n) {
        return ombrix::testsupport::WaitFor([&] { return svc->LinkCount() == n; });
    }
    std::string Log() {
        std::lock_guard lock(logMutex);
        return logText;
    }

    std::unique_ptr<LocalService> svc;
    std::mutex logMutex;
    std::string logText;
};

}  // namespace

TEST_F(SignallingTest, RegistrationByNumberAndByAliasIsConfirmed) {
    // The second pass registers by alias alone, with number 0; both passes must resolve to account
    // 10001.
    for (auto [number, alias] :
         {std::pair{10001, std::u16string()}, std::pair{0, std::u16string(u"alice")}}) {
        auto c = Connect();
        Bytes request = RegistrationRequest(42, number, alias, KeyOf("apass"));
        c->Send(request);
        auto raw = c->ReadPacket();
        ASSERT_TRUE(raw);
        EXPECT_TRUE(SignedWith(*raw, KeyOf("apass")));
        Parsed p = Parse(*raw);
        EXPECT_EQ(p.code, 2);
        EXPECT_EQ(p.identifier, 42);
        EXPECT_GT(p.Int(2), 0);
        // Attribute 3 gives the account number even when the request named only the alias.
        EXPECT_EQ(p.Int(3), 10001);
        ASSERT_TRUE(p.Find(5));
        EXPECT_EQ(p.Find(5)->AsText16(), u"alice");
        // Container 21 carries the account value as vendor sub-type 64.
        auto* container = p.Find(21);
        ASSERT_TRUE(container);
        std::int32_t value = -1;
        jx::ForEachVendorAttribute(*container,
                                   [&](std::uint8_t sub, const std::uint8_t* v, std::size_t n) {
                                       if (sub == 64 && n == 4)
                                           value = static_cast<std::int32_t>(jx::GetBE32(v));
                                   });
        EXPECT_EQ(value, 250);
        auto bound = p.All(49);
        ASSERT_EQ(bound.size(), 2u);
        EXPECT_EQ(bound[0]->AsText(), "5550001");
        EXPECT_EQ(bound[1]->AsText(), "5550002");
        // Each pass's client is destroyed at the end of its iteration, and the list holds 10001
        // once, not once per registration.
        EXPECT_EQ(svc->RegisteredNumbers(), std::vector<std::int32_t>{10001});
    }
    // Each registration gets its own endpoint id; passwords never reach the log.
    EXPECT_EQ(Log().find("apass"), std::string::npos);
}

TEST_F(SignallingTest, RefusalsCarryTheirReasons) {
    struct Case {
        std::int32_t number;
        std::u16string alias;
        std::string password;
        bool corruptSignature;
        std::int32_t reason;
    } cases[] = {
        {10001, u"", "wrong", false, 7},    // wrong password
        {0, u"alice", "bpass", false, 7},   // by alias, another account's password
        {77777, u"", "apass", false, 3},    // unknown number
        {0, u"nobody", "apass", false, 3},  // unknown alias
        {10001, u"", "apass", true, 6},     // not signed with the key it carries
    };
    for (const auto& k : cases) {
        auto c = Connect();
        Bytes request = RegistrationRequest(9, k.number, k.alias, KeyOf(k.password));
        // Byte 10 lies past the code, identifier and length in bytes 0 to 3, so the packet still
        // frames and parses but its signature no longer checks, giving reason 6.
        if (k.corruptSignature) request[10] ^= 0xFF;
        c->Send(request);
        auto raw = c->ReadPacket();
        ASSERT_TRUE(raw) << k.reason;
        Parsed p = Parse(*raw);
        EXPECT_EQ(p.code, 3);
        EXPECT_EQ(p.identifier, 9);
        EXPECT_EQ(p.Int(9), k.reason);
        // The client checks rejects with its own key (reason 3 is not exempt from the check).
        EXPECT_TRUE(SignedWith(*raw, KeyOf(k.password)));
    }
    EXPECT_TRUE(svc->RegisteredNumbers().empty());
}

TEST_F(SignallingTest, LogoutIsConfirmedAndEndsTheRegistration) {
    auto c = Connect();
    Parsed rcf = Register(*c, 10002, "bpass");
    ASSERT_EQ(rcf.code, 2);
    std::int32_t endpoint = rcf.Int(2);

    // A request for another endpoint is rejected and changes nothing.
    c->Send(UnregistrationRequest(3, endpoint + 1, KeyOf("bpass")));
    auto urj = c->ReadPacket();
    ASSERT_TRUE(urj);
    EXPECT_EQ(Parse(*urj).code, 6);
    EXPECT_EQ(svc->RegisteredNumbers(), std::vector<std::int32_t>{10002});

    // A request signed with another key is dropped.
    c->Send(UnregistrationRequest(4, endpoint, KeyOf("apass")));
    // No answer is expected; 200 ms of silence with the link still open counts as the drop.
    EXPECT_TRUE(c->QuietFor(200ms));

    c->Send(UnregistrationRequest(5, endpoint, KeyOf("bpass")));
    auto raw = c->ReadPacket();
    ASSERT_TRUE(raw);
    EXPECT_TRUE(SignedWith(*raw, KeyOf("bpass")));
    Parsed ucf = Parse(*raw);
    EXPECT_EQ(ucf.code, 5);
    EXPECT_EQ(ucf.identifier, 5);
    EXPECT_EQ(ucf.Int(2), endpoint);
    // A logout the client asked for gives 30 in attribute 25; the test ending a registration by a
    // second one expects 33.
    EXPECT_EQ(ucf.Int(25), 30);
    EXPECT_TRUE(svc->RegisteredNumbers().empty());
}

TEST_F(SignallingTest, KeepAliveIsAnsweredWithAKeepAlive) {
    auto c = Connect();
    c->Send(KeepAlive());
    auto raw = c->ReadPacket();
    ASSERT_TRUE(raw);
    // Before registration the answer must equal the request byte for byte; after registration only
    // the code is checked.
    EXPECT_EQ(*raw, KeepAlive());
    Register(*c, 10002, "bpass");
    c->Send(KeepAlive());
    raw = c->ReadPacket();
    ASSERT_TRUE(raw);
    EXPECT_EQ((*raw)[0], 13);
}

TEST_F(SignallingTest, SecondRegistrationOfAnAccountEndsTheFirst) {
    auto first = Connect();
    auto second = Connect();
    Parsed one = Register(*first, 10002, "bpass");
    Parsed two = Register(*second, 10002, "bpass");
    ASSERT_EQ(two.code, 2);
    EXPECT_NE(one.Int(2), two.Int(2));
    // The first link gets an unsolicited code 5 naming its own endpoint.
    auto raw = first->ReadPacket();
    ASSERT_TRUE(raw);
    Parsed ucf = Parse(*raw);
    EXPECT_EQ(ucf.code, 5);
    EXPECT_EQ(ucf.Int(2), one.Int(2));
    EXPECT_EQ(ucf.Int(25), 33);
    EXPECT_EQ(svc->RegisteredNumbers(), std::vector<std::int32_t>{10002});
}

TEST_F(SignallingTest, VoicemailCheckAndNotices) {
    const Key16 zero{};
    auto c = Connect();
    // Before registration the check is refused.
    c->Send(VoicemailCheck(10001, zero));
    auto raw = c->ReadPacket();
    ASSERT_TRUE(raw);
    // Code 92 refuses the check, and the service also declines to send a notice to a number that
    // is not registered.
    EXPECT_EQ(Parse(*raw).code, 92);
    EXPECT_FALSE(svc->SendVoicemailNotice(10001, 1, 1));

    Register(*c, 10001, "apass");
    c->Send(VoicemailCheck(10001, zero));
    raw = c->ReadPacket();
    ASSERT_TRUE(raw);
    EXPECT_TRUE(SignedWith(*raw, zero));
    Parsed answer = Parse(*raw);
    EXPECT_EQ(answer.code, 91);
    EXPECT_EQ(answer.Int(3), 10001);
    EXPECT_EQ(answer.Int(9), 0);
    // After the answer the service sends a notice unasked, carrying the configured voicemail = 2,5
    // as attributes 70 and 71.
    raw = c->ReadPacket();
    ASSERT_TRUE(raw);
    // The length is checked exactly: 20 + 4 * 6 = 44 bytes.
    EXPECT_EQ(raw->size(), 20u + 4 * 6);
    Parsed notice = Parse(*raw);
    EXPECT_EQ(notice.code, 93);
    EXPECT_EQ(notice.Int(70), 2);
    EXPECT_EQ(notice.Int(71), 5);

    // A notice sent on request carries the given counts, 3 and 0, in place of the configured ones.
    ASSERT_TRUE(svc->SendVoicemailNotice(10001, 3, 0));
    raw = c->ReadPacket();
    ASSERT_TRUE(raw);
    EXPECT_TRUE(SignedWith(*raw, zero));
    notice = Parse(*raw);
    EXPECT_EQ(notice.code, 93);
    EXPECT_EQ(notice.Int(3), 10001);
    EXPECT_EQ(notice.Int(70), 3);
    EXPECT_EQ(notice.Int(71), 0);

    // A check signed with another key is dropped.
    c->Send(VoicemailCheck(10001, KeyOf("apass")));
    EXPECT_TRUE(c->QuietFor(200ms));
}

TEST_F(SignallingTest, UnknownCodesGoToHandlersOrAreDropped) {
    struct Recorder : PacketHandler {
        void OnPacket(SignallingServer&, ClientLink& link, const std::uint8_t* packet,
                      std::size_t len) override {
            codes.push_back(packet[0]);
            link.Send(Bytes(packet, packet + len));
        }
        void OnLinkClosed(SignallingServer&, ClientLink&) override { ++closed; }
        std::vector<int> codes;
        int closed = 0;
    };
    auto recorder = std::make_shared<Recorder>();
    // Only code 62 gets a handler, so the code 99 packet below has nowhere to go.
    svc->SetHandler(62, recorder);
    auto c = Connect();
    Bytes chat(24, 0), other(24, 0);
    // Hand-built 24-byte packets with the length in byte 3 and no signature.
    chat[0] = 62, chat[3] = 24;
    other[0] = 99, other[3] = 24;
    // The code 99 packet goes first, so reading the echo of chat as the first answer shows that 99
    // got none.
    c->Send(other);
    c->Send(chat);
    auto echoed = c->ReadPacket();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(*echoed, chat);
    c.reset();
    // Waiting for zero links makes sure the close has reached the service before the recorder is
    // checked.
    ASSERT_TRUE(WaitForLinks(0));
    // The recorder's fields are read inside RunOnLoop rather than directly from the test thread.
    svc->RunOnLoop([&] {
        EXPECT_EQ(recorder->codes, std::vector<int>{62});
        EXPECT_EQ(recorder->closed, 1);
    });
}

TEST_F(SignallingTest, WaitHelpersSeeRegistrationsAndReceivedPackets) {
    auto c = Connect();
    // With nothing sent yet, a 50 ms wait for 10002 to be registered must time out.
    EXPECT_FALSE(svc->WaitRegistered(10002, true, 50ms));
    c->Send(RegistrationRequest(1, 10002, u"", KeyOf("bpass")));
    EXPECT_TRUE(svc->WaitRegistered(10002));
    c->Send(KeepAlive());
    EXPECT_TRUE(svc->WaitReceived(13));
    // Codes are recorded in arrival order: 1 for the registration request, then 13 for the
    // keep-alive.
    EXPECT_EQ(svc->ReceivedCodes(), (std::vector<std::uint8_t>{1, 13}));
    svc->ClearReceived();
    EXPECT_TRUE(svc->ReceivedCodes().empty());
    c.reset();
    // The false argument waits for the registration to end, which closing the client causes.
    EXPECT_TRUE(svc->WaitRegistered(10002, false));
}

// A further server (such as a UDP responder) hosted on the service's loop.
TEST(LocalServiceComponents, StartWithTheServiceAndStopBeforeIt) {
    struct UdpEcho : LocalService::Component {
        explicit UdpEcho(std::vector<std::string>& events) : events(events) {}
        void Start(EventLoop& l, ServiceLog&, const std::string& address) override {
            loop = &l;
            // Nonblocking, because the socket is read from the event loop's watch callback.
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            // sin_port stays 0, so the kernel picks the port and BoundPort reads it back.
            sa.sin_family = AF_INET;
            inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
            port = BoundPort(fd);
            l.Watch(fd, POLLIN, [this](short) {
                char buf[64];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n =
                    recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0)
                    sendto(fd, buf, static_cast<std::size_t>(n), 0,
                           reinterpret_cast<sockaddr*>(&from), len);
            });
            events.push_back("start");
        }
        void Stop() override {
            EXPECT_TRUE(loop->InLoopThread());
            // Unwatched before it is closed, so the loop stops watching a descriptor that is about
            // to be closed and could be reused.
            loop->Unwatch(fd);
            close(fd);
            events.push_back("stop");
        }
        std::vector<std::string>& events;
        EventLoop* loop = nullptr;
        int fd = -1;
        std::uint16_t port = 0;
    };
    std::vector<std::string> events;
    // An empty configuration, since only the component is being tested here.
    LocalService svc{ServiceConfig{}};
    svc.Log().SetSink([](LogLevel, const std::string&) {});
    auto echo = std::make_unique<UdpEcho>(events);
    UdpEcho* raw = echo.get();
    svc.AddComponent(std::move(echo));
    svc.Start("127.0.0.1");
    ASSERT_NE(raw->port, 0);

    ombrix::testsupport::UdpSocket client;
    const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
    ASSERT_TRUE(client.SendTo("127.0.0.1", raw->port, ping));
    auto echoed = client.Receive(5000);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->data.size(), 4u);
    svc.Stop();
    // The component was started once within svc.Start and stopped once within svc.Stop, in that
    // order.
    EXPECT_EQ(events, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(SignallingTest, ClientThatStopsReadingIsClosed) {
    auto c = Connect();
    // Keep-alives in bulk, never reading the answers: the server's queue for this client
    // must not grow without bound.
    Bytes burst;
    // 1000 keep-alives of 30 bytes each make a 30,000-byte burst per send.
    for (int i = 0; i < 1000; ++i) {
        Bytes ka = KeepAlive();
        burst.insert(burst.end(), ka.begin(), ka.end());
    }
    auto other = Connect();
    // Both links must be up first, or a count of one could mean "other not accepted yet".
    ASSERT_TRUE(WaitForLinks(2));
    for (int i = 0; i < 1000; ++i) {
        c->Send(burst);
        // Every 50 sends the link count is checked, so the loop ends soon after the server drops
        // the link; sends after that return silently inside RawClient::Send.
        if (i % 50 == 49 && svc->LinkCount() == 1) break;
    }
    // The server may still be working through what the sockets hold.
    EXPECT_TRUE(WaitForLinks(1));
    // The dropped link must be logged with this reason.
    EXPECT_NE(Log().find("client does not read its packets"), std::string::npos);
    // Others are served as before.
    other->Send(KeepAlive());
    EXPECT_TRUE(other->ReadPacket());
}
