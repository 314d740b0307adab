/*
 * Runs the local service executable as a child process with the demo accounts and every port set
 * to 0. It learns the ports from the addresses the child prints, then talks to them over loopback:
 * data-server commands, raw signalling packets, the locator's HTTP server list and a TURN Allocate
 * over UDP. Two tests kill the child while it keeps a data file, then start it again on the same
 * file to check that group edits and a kept friend request survive. The last test checks the clean
 * exit status after Terminate.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <map>
#include <optional>
#include <string>

#include "dsproto/Codec.h"
#include "foundation/PackageCtrls.h"
#include "foundation/RadiusDef.h"

#include "raw_client.h"
#include "testsupport/Loopback.h"
#include "testsupport/PipedProcess.h"
#include "testsupport/TempDir.h"
#include "turnclient/StunMessage.h"

using namespace lstest;

namespace {

// Reads the child's stdout until every address line is there; name -> port.
std::map<std::string, std::uint16_t> ReadPorts(int fd) {
    // The loop ends once all four ports are found, at end of output or a read error, or after 20
    // seconds. Each pass searches the whole text collected so far, so a line split across reads is
    // picked up once its newline arrives.
    static const char* kNames[] = {"locator", "signalling", "dataserver", "relay"};
    std::map<std::string, std::uint16_t> ports;
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ports.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // A 200 ms poll lets the deadline be rechecked while the child is silent.
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        for (const char* name : kNames) {
            std::string prefix = std::string(name) + " 127.0.0.1:";
            auto at = text.find(prefix);
            // stoi stops at the first non-digit, so the newline after the port is ignored.
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                ports[name] =
                    static_cast<std::uint16_t>(std::stoi(text.substr(at + prefix.size())));
        }
    }
    return ports;
}

// The relay's answer to an Allocate without credentials sent to udpPort.
std::optional<turn::Message> AskRelayOverUdp(std::uint16_t udpPort) {
    // An Allocate with no credentials, encoded with an empty key. An answer counts only if it
    // decodes and carries the same transaction id; otherwise nullopt is returned.
    turn::Message req;
    req.method = turn::kAllocate;
    req.txid = turn::NewTransactionId();
    const auto bytes = turn::Encode(req, "");
    ombrix::testsupport::UdpSocket socket;
    socket.SendTo("127.0.0.1", udpPort, bytes);
    std::optional<turn::Message> answer;
    turn::Message m;
    if (auto d = socket.Receive(10000);
        d && turn::Decode(d->data.data(), d->data.size(), m) && m.txid == req.txid)
        answer = m;
    return answer;
}

// The demo service on ports the system picks, keeping its data in dataFile; ports
// holds the four addresses once it is ready.
struct DemoService {
    ombrix::testsupport::PipedProcess child;
    std::map<std::string, std::uint16_t> ports;
};

// ports stays empty if the child did not start or printed fewer than four addresses, so callers
// check for a size of 4.
DemoService StartDemoService(const std::string& dataFile) {
    ombrix::testsupport::ProcessOptions options;
    options.pipeStdin = false;
    DemoService s{ombrix::testsupport::PipedProcess::Start(
                      {LOCALSERVICE_EXE, "--config", LOCALSERVICE_DEMO, "--locator-port", "0",
                       "--signalling-port", "0", "--dataserver-port", "0", "--relay-port", "0",
                       "--media-port", "0", "--data-file", dataFile},
                      options),
                  {}};
    if (s.child.Started()) s.ports = ReadPorts(s.child.Out());
    return s;
}

// One data-server command for alice; the answer's fields.
dsproto::Array AskAsAlice(std::uint16_t port, dsproto::Array command) {
    // Hex-encodes alice's key the same way FromServiceConfig does, so it matches the key the
    // server holds for 10001.
    static const char hex[] = "0123456789abcdef";
    std::string key;
    for (std::uint8_t b : KeyOf("alice")) {
        key += hex[b >> 4];
        key += hex[b & 15];
    }
    // Puts the account number and key right after the command id, the position a request's login
    // takes.
    command.insert(command.begin() + 1, {dsproto::Value(10001), dsproto::Value(key)});
    auto deadline = std::chrono::steady_clock::now() + 10s;
    int fd = dsproto::connectTo("127.0.0.1", port, deadline);
    dsproto::writeFrame(fd, dsproto::encode(dsproto::Value(command)), deadline);
    dsproto::Value reply = dsproto::decode(dsproto::readFrame(fd, deadline));
    ::close(fd);
    return reply.array();
}

std::vector<std::string> AliceGroups(std::uint16_t port) {
    auto reply = AskAsAlice(
        port, {dsproto::Value(dsproto::kDownloadTable), dsproto::Value("NUVFRIENDGROUP")});
    std::vector<std::string> names;
    // A short or failed reply yields an empty list, so the caller's comparison fails visibly.
    if (reply.size() < 3 || reply[0].asInt() != 0) return names;
    for (std::size_t r = 0; r < reply[2].table().rows.size(); ++r)
        names.push_back(reply[2].table().cell(r, "GroupName").asText());
    return names;
}

}  // namespace

// What the service answered for stays when it is killed: the next start serves it.
TEST(LocalServiceExecutable, KeepsWhatItAnsweredForAcrossAKill) {
    ombrix::testsupport::TempDir dir;
    const std::string file = (dir / "localservice.db").string();
    using Names = std::vector<std::string>;
    {
        auto [child, ports] = StartDemoService(file);
        ASSERT_EQ(ports.size(), 4u);
        const std::uint16_t data = ports["dataserver"];
        // The three groups every account is given on its first start.
        EXPECT_EQ(AliceGroups(data), (Names{"Friends", "Family", "Colleagues"}));
        // Adds group 4, renames group 2, and moves 10002 into the new group. Each command must
        // succeed before the kill.
        for (auto command : {
                 dsproto::Array{dsproto::Value(dsproto::kAddFriendGroup), dsproto::Value(4),
                                dsproto::Value("Climbing")},
                 dsproto::Array{dsproto::Value(dsproto::kRenameFriendGroup), dsproto::Value(2),
                                dsproto::Value("Kin")},
                 dsproto::Array{dsproto::Value(dsproto::kMoveFriend), dsproto::Value(10002),
                                dsproto::Value(4)},
             })
            ASSERT_EQ(AskAsAlice(data, command)[0].asInt(), 0);
        // Kill, not Terminate, so only what was written by the time each answer went out can
        // survive.
        child.Kill();
        child.Wait();
    }
    auto [child, ports] = StartDemoService(file);
    ASSERT_EQ(ports.size(), 4u);
    // The renamed group keeps its place and the new one is listed last.
    EXPECT_EQ(AliceGroups(ports["dataserver"]),
              (Names{"Friends", "Kin", "Colleagues", "Climbing"}));
    auto list = AskAsAlice(ports["dataserver"], {dsproto::Value(dsproto::kDownloadTable),
                                                 dsproto::Value("NUVFRIENDLIST")});
    ASSERT_EQ(list[0].asInt(), 0);
    std::map<std::int64_t, std::int64_t> groupOf;
    for (std::size_t r = 0; r < list[2].table().rows.size(); ++r)
        groupOf[list[2].table().cell(r, "UserID").asInt()] =
            list[2].table().cell(r, "GroupID").asInt();
    // 10003 was never moved and stays in group 1.
    EXPECT_EQ(groupOf, (std::map<std::int64_t, std::int64_t>{{10002, 4}, {10003, 1}}));
    child.Terminate();
    child.Wait();
}

// A friend request to a user who is offline, answered "kept" (80 with reason 17), is
// delivered at that user's next login even when the service was killed meanwhile.
TEST(LocalServiceExecutable, AFriendRequestKeptForAnOfflineUserSurvivesAKill) {
    ombrix::testsupport::TempDir dir;
    const std::string file = (dir / "localservice.db").string();
    // Reads up to 20 packets, each waited for up to 10 seconds, and returns the first whose
    // leading byte is code. It returns nullopt when a read times out or the link ends.
    auto next = [](RawClient& c, std::uint8_t code) -> std::optional<Bytes> {
        for (int i = 0; i < 20; ++i) {
            auto p = c.ReadPacket(10s);
            if (!p) break;
            if ((*p)[0] == code) return p;
        }
        return std::nullopt;
    };
    {
        auto [child, ports] = StartDemoService(file);
        ASSERT_EQ(ports.size(), 4u);
        RawClient alice("127.0.0.1", ports["signalling"]);
        // Logs in by number with an empty alias; code 2 is the login answer the test waits for.
        alice.Send(RegistrationRequest(1, 10001, u"", KeyOf("alice")));
        ASSERT_TRUE(next(alice, 2));
        // The packet is written with alice's key. Field 35 carries the sender and 36 the target,
        // as the delivered packet's field 35 later shows.
        Bytes request(jx::PACKET_MAX_SIZE + 16);
        const auto aliceKey = KeyOf("alice");
        jx::PacketWriter w(request.data(), aliceKey.data());
        w.Begin(78, 3);
        w.AddInt32(35, 10001).AddInt32(36, 10003);
        request.resize(w.Finish());
        alice.Send(request);
        auto kept = next(alice, 80);
        ASSERT_TRUE(kept);
        EXPECT_EQ(Parse(*kept).Int(9), 17);
        child.Kill();
        child.Wait();
    }
    auto [child, ports] = StartDemoService(file);
    ASSERT_EQ(ports.size(), 4u);
    RawClient carol("127.0.0.1", ports["signalling"]);
    carol.Send(RegistrationRequest(1, 10003, u"", KeyOf("carol")));
    ASSERT_TRUE(next(carol, 2));
    auto delivered = next(carol, 78);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(Parse(*delivered).Int(35), 10001);
    // The delivered request carries carol's key, not the sender's.
    EXPECT_TRUE(SignedWith(*delivered, KeyOf("carol")));
    child.Terminate();
    child.Wait();
}

TEST(LocalServiceExecutable, ServesTheDemoAccountsUntilTerminated) {
    ombrix::testsupport::ProcessOptions options;
    options.pipeStdin = false;
    // Every port the system picks: fixed ones collide with tests run in parallel.
    auto child = ombrix::testsupport::PipedProcess::Start(
        {LOCALSERVICE_EXE, "--config", LOCALSERVICE_DEMO, "--locator-port", "0",
         "--signalling-port", "0", "--dataserver-port", "0", "--relay-port", "0", "--media-port",
         "0"},
        options);
    ASSERT_TRUE(child.Started());

    auto ports = ReadPorts(child.Out());
    bool started = ports.size() == 4;
    if (started) {
        RawClient c("127.0.0.1", ports["signalling"]);
        // Logs in by alias with number 0. The answer must carry 10001 in field 3 and exactly one
        // field 49.
        c.Send(RegistrationRequest(1, 0, u"alice", KeyOf("alice")));
        auto raw = c.ReadPacket();
        ASSERT_TRUE(raw);
        Parsed p = Parse(*raw);
        EXPECT_EQ(p.code, 2);
        EXPECT_EQ(p.Int(3), 10001);
        EXPECT_EQ(p.All(49).size(), 1u);

        // The server list names the relay the executable started.
        RawClient http("127.0.0.1", ports["locator"]);
        // ReadToClose collects the reply until the server closes the connection. The body after
        // the blank line is zlib data holding the attribute list.
        http.Send(std::string("GET /dserverinfo.dat HTTP/1.1\r\nHost: x\r\n\r\n"));
        Bytes answer = http.ReadToClose(10s);
        std::string text(answer.begin(), answer.end());
        auto body = text.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        Bytes list(8192);
        // The list is inflated into at most 8192 bytes, and uncompress must report Z_OK.
        uLongf size = list.size();
        ASSERT_EQ(
            uncompress(list.data(), &size, answer.data() + body + 4, answer.size() - body - 4),
            Z_OK);
        list.resize(size);
        jx::TAttribList entries;
        ASSERT_EQ(jx::FormatProtocolData(list.data(), list.size(), entries), jx::PARSE_OK);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[1].Type, 2);  // relay
        // Its port sub-attribute (type 3) holds the relay's port.
        const std::uint8_t* v = entries[1].Value;
        std::size_t at = 0;
        std::uint16_t relayPort = 0;
        // Each sub-attribute is a type byte, a length byte that counts these two bytes, and a
        // value. Requiring a length of at least 2 keeps the walk moving. For example, bytes 3, 4,
        // hi, lo give a port of hi·256+lo.
        while (at + 2 <= entries[1].ValueLen() && v[at + 1] >= 2) {
            if (v[at] == 3) relayPort = jx::GetBE16(v + at + 2);
            at += v[at + 1];
        }
        EXPECT_EQ(relayPort, ports["relay"]);
        // The same port number takes the relay's media allocations over UDP.
        auto refused = AskRelayOverUdp(relayPort);
        ASSERT_TRUE(refused);
        // 401 because the Allocate carried no credentials.
        EXPECT_EQ(refused->ErrorCode(), 401);

        // The data server accepts connections.
        EXPECT_NO_THROW(RawClient("127.0.0.1", ports["dataserver"]));
    }
    // The child is terminated and reaped before the startup assertion, so a failed start does not
    // leave it running.
    child.Terminate();
    const int status = child.Wait();
    ASSERT_TRUE(started);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
