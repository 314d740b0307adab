// The relayed-media policy with a real relay server, and both router hooks
// seen by two raw clients through the real signalling server.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/PackageCtrls.h"
#include "localservice/local_service.h"
#include "localservice_calls/CallRouter.h"
#include "localservice_calls/RelayedMedia.h"
#include "raw_client.h"
#include "relay/RelayServer.h"
#include "relay_media_client.h"

using namespace localservice;

namespace {

using Address = CallRouter::Address;
using MediaPath = CallRouter::MediaPath;

constexpr uint32_t kLoopback = 0x7F000001;

// Parses a dotted IPv4 string and converts it from network to host order, which is the order
// turn::Endpoint uses throughout these tests.
turn::Endpoint Ep(const char* ip, uint16_t port) {
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    return {ntohl(a.s_addr), port};
}

Address Addr(const char* ip, uint16_t port) {
    return ToAddress(Ep(ip, port));
}

TEST(AddressForm, OctetsReversedAndPortBigEndian) {
    const Address a = Addr("1.2.3.4", 0x1234);
    EXPECT_EQ(a.wire, (std::array<uint8_t, 6>{4, 3, 2, 1, 0x12, 0x34}));
    EXPECT_EQ(ToEndpoint(a), Ep("1.2.3.4", 0x1234));
}

// Both relayed parties allocate an RTP and an RTCP channel to what they were
// told, and each one's media reaches the other.
void ExpectMediaFlows(relay::RelayServer& relay, const MediaPath& caller, const MediaPath& callee) {
    // Each party's remote is where it was told to send. RTP goes to that port and RTCP to port +
    // 1.
    const turn::Endpoint toCaller = ToEndpoint(caller.remote), toCallee = ToEndpoint(callee.remote);
    // Four separate TURN allocations, using the credentials the relay was started with.
    relaytest::TurnUdp aRtp(relay.MediaPort(), "u", "p"), aRtcp(relay.MediaPort(), "u", "p");
    relaytest::TurnUdp bRtp(relay.MediaPort(), "u", "p"), bRtcp(relay.MediaPort(), "u", "p");
    for (auto* c : {&aRtp, &aRtcp, &bRtp, &bRtcp}) ASSERT_EQ(c->Allocate(), 0);
    ASSERT_EQ(aRtp.Bind(toCaller), 0);
    ASSERT_EQ(aRtcp.Bind({toCaller.ip, uint16_t(toCaller.port + 1)}), 0);
    ASSERT_EQ(bRtp.Bind(toCallee), 0);
    ASSERT_EQ(bRtcp.Bind({toCallee.ip, uint16_t(toCallee.port + 1)}), 0);
    // RTP is checked both ways, RTCP only from callee to caller.
    aRtp.Send("caller rtp");
    EXPECT_EQ(bRtp.Receive(), "caller rtp");
    bRtp.Send("callee rtp");
    EXPECT_EQ(aRtp.Receive(), "callee rtp");
    bRtcp.Send("callee rtcp");
    EXPECT_EQ(aRtcp.Receive(), "callee rtcp");
}

class RelayedMediaPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(relay.Start("127.0.0.1", 0, {{"u", "p"}}));
        // Captures the policy's log lines so that tests can search them with Logged().
        log.SetSink([this](LogLevel, const std::string& line) {
            std::lock_guard lk(mu);
            lines.push_back(line);
        });
        // The third argument is the host the parties are told, and the log receives the policy's
        // messages.
        policy = RelayedMediaPolicy(relay, "127.0.0.1", &log);
        ASSERT_TRUE(policy);
    }
    MediaPath Relayed() const { return {2, Addr("127.0.0.1", relay.Port()), Addr("1.1.1.1", 1)}; }
    bool Logged(const std::string& part) {
        std::lock_guard lk(mu);
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    relay::RelayServer relay;
    ServiceLog log;
    std::mutex mu;
    std::vector<std::string> lines;
    CallRouter::MediaPathPolicy policy;
};

TEST_F(RelayedMediaPolicyTest, BothRelayedPartiesReachEachOtherAtWhatTheyAreTold) {
    MediaPath caller = Relayed(), callee = Relayed();
    // 70001 is the connection number, and it appears in the log line checked below.
    policy(70001, caller, callee);
    for (const MediaPath* p : {&caller, &callee}) {
        EXPECT_EQ(p->state, 2);
        EXPECT_EQ(p->local.wire, Relayed().local.wire) << "local stays the relay";
        EXPECT_EQ(ToEndpoint(p->remote).ip, kLoopback);
    }
    // Four reservations: an RTP and an RTCP socket for each of the two parties.
    EXPECT_EQ(relay.ReservedSockets(), 4u);
    EXPECT_TRUE(Logged("connection 70001: both parties relayed"));

    ExpectMediaFlows(relay, caller, callee);
}

TEST(RelayedMediaOnEveryAddress, PartiesAreToldTheRelayHost) {
    relay::RelayServer relay;
    ASSERT_TRUE(relay.Start("0.0.0.0", 0, {{"u", "p"}}));
    auto policy = RelayedMediaPolicy(relay, "127.0.0.1");
    const MediaPath relayed{2, Addr("127.0.0.1", relay.Port()), Addr("127.0.0.1", relay.Port())};
    MediaPath caller = relayed, callee = relayed;
    policy(1, caller, callee);
    EXPECT_EQ(ToEndpoint(caller.remote).ip, kLoopback);
    EXPECT_EQ(ToEndpoint(callee.remote).ip, kLoopback);
    ExpectMediaFlows(relay, caller, callee);
}

// Runs once with the caller relayed and once with the callee relayed, against the same relay.
TEST_F(RelayedMediaPolicyTest, OneRelayedPartyReachesTheDirectOneThroughAReservation) {
    for (bool callerRelayed : {true, false}) {
        SCOPED_TRACE(callerRelayed ? "caller relayed" : "callee relayed");
        relaytest::DirectParty directParty;  // its external RTP address E, and E+1
        ASSERT_TRUE(directParty.rtcp);
        // State 2, but the local is the direct party's own RTP address rather than the relay's, so
        // only the other side counts as relayed.
        const MediaPath direct{2, ToAddress(directParty.Rtp()), Addr("127.0.0.1", relay.Port())};
        MediaPath caller = callerRelayed ? Relayed() : direct;
        MediaPath callee = callerRelayed ? direct : Relayed();
        const size_t before = relay.ReservedSockets();
        policy(1, caller, callee);
        const MediaPath& r = callerRelayed ? caller : callee;
        const MediaPath& d = callerRelayed ? callee : caller;
        // The relayed side is told E itself, while the direct side is told a reserved relay
        // address R.
        EXPECT_EQ(ToEndpoint(r.remote), directParty.Rtp()) << "relayed side binds E";
        EXPECT_EQ(ToEndpoint(d.remote).ip, kLoopback) << "direct side sends to R";
        // A single direct party costs two reservations, against four when both sides are relayed.
        EXPECT_EQ(relay.ReservedSockets(), before + 2);
        EXPECT_EQ(r.state, 2);
        EXPECT_EQ(d.state, 2);
        EXPECT_EQ(d.local.wire, direct.local.wire);

        // Media: relayed RTP channel to E, the direct party answers at R.
        relaytest::TurnUdp rtp(relay.MediaPort(), "u", "p");
        ASSERT_EQ(rtp.Allocate(), 0);
        ASSERT_EQ(rtp.Bind(ToEndpoint(r.remote)), 0);
        rtp.Send("relayed");
        uint16_t from = 0;
        const auto got = directParty.rtp->Recv(from);
        EXPECT_EQ(std::string(got.begin(), got.end()), "relayed");
        // Media reaches E from the reserved port that the direct side was told, so its replies to
        // that port go back through the relay.
        EXPECT_EQ(from, ToEndpoint(d.remote).port) << "comes from the address it was told";
        const uint8_t back[] = {'d', 'i', 'r'};
        directParty.rtp->SendTo(ToEndpoint(d.remote).port, back, sizeof back);
        EXPECT_EQ(rtp.Receive(), "dir");
    }
}

TEST_F(RelayedMediaPolicyTest, PathsThatAreNotRelayedStayAsTheyAre) {
    struct Case {
        const char* name;
        MediaPath caller, callee;
    };
    // State 1: a direct path was found, so no addresses are replaced.
    const MediaPath direct{1, Addr("127.0.0.5", 40000), Addr("127.0.0.6", 40002)};
    MediaPath wrongPort = Relayed();
    wrongPort.local = Addr("127.0.0.1", uint16_t(relay.Port() + 1));
    MediaPath directPathFound = Relayed();
    directPathFound.state = 1;
    MediaPath otherHost = Relayed();
    otherHost.local = Addr("127.0.0.2", relay.Port());
    for (const Case& c : {Case{"both direct", direct, direct},
                          Case{"relay address on another port", wrongPort, wrongPort},
                          Case{"state 1 at the relay address", directPathFound, directPathFound},
                          Case{"another host on the relay's port", otherHost, otherHost}}) {
        SCOPED_TRACE(c.name);
        MediaPath caller = c.caller, callee = c.callee;
        policy(1, caller, callee);
        EXPECT_EQ(caller.remote.wire, c.caller.remote.wire);
        EXPECT_EQ(callee.remote.wire, c.callee.remote.wire);
        EXPECT_EQ(caller.state, c.caller.state);
    }
    // No case reserved anything, across all four.
    EXPECT_EQ(relay.ReservedSockets(), 0u);
}

TEST_F(RelayedMediaPolicyTest, FailedReservationLeavesThePathsAndLogs) {
    const uint16_t port = relay.Port();
    // Port() still returns the stopped relay's port (see below), so the paths still match the
    // relayed test.
    relay.Stop();  // no more reservations
    const MediaPath relayed{2, Addr("127.0.0.1", port), Addr("127.0.0.1", port)};
    struct Case {
        MediaPath caller, callee;
        const char* logged;
    };
    // State 2 but a local that is not the relay's, so only the caller is relayed. The log then
    // names the direct party's host.
    const MediaPath direct{2, Addr("127.0.0.5", 40000), Addr("127.0.0.6", 9)};
    // Port() still names the stopped relay's port, so both count as relayed.
    for (const Case& c : {Case{relayed, relayed, "no relayed addresses to reserve"},
                          Case{relayed, direct, "no relayed address to reserve for 127.0.0.5"}}) {
        MediaPath caller = c.caller, callee = c.callee;
        policy(7, caller, callee);
        EXPECT_EQ(caller.remote.wire, c.caller.remote.wire);
        EXPECT_EQ(callee.remote.wire, c.callee.remote.wire);
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
}

// A host name that is not a numeric IPv4 address is refused and logged as "relayed media off"; a
// numeric address is accepted.
TEST(RelayedMediaInstall, RefusesARelayHostThatIsNoIPv4Address) {
    relay::RelayServer relay;
    CallRouter router;
    ServiceLog log;
    std::string logged;
    log.SetSink([&](LogLevel, const std::string& line) { logged = line; });
    EXPECT_FALSE(InstallRelayedMedia(router, relay, "relay.example", &log));
    EXPECT_NE(logged.find("relayed media off"), std::string::npos);
    EXPECT_TRUE(InstallRelayedMedia(router, relay, "127.0.0.1", &log));
}

// --- Two raw clients through the real service -------------------------------

constexpr uint8_t kArq = 21, kAcf = 22, kCrq = 31, kCcf = 32, kSetup = 34, kSetupAck = 35,
                  kSetup2 = 37, kSetup2Ack = 38;

using lstest::Bytes;
using SessionId = std::array<uint8_t, 16>;

// Sub-attributes of a container attribute: (type, value).
std::vector<std::pair<uint8_t, Bytes>> Subs(const jx::TAttribItem& a) {
    // Each sub-attribute has a 6-byte header, with its type at byte 4 and its total length, header
    // included, at byte 5. A 6-byte address thus has length 12.
    std::vector<std::pair<uint8_t, Bytes>> out;
    const uint8_t* p = a.Value;
    size_t left = a.ValueLen();
    // Stops at a length under 6 or past the remaining bytes, so a malformed tail is dropped
    // instead of being read out of bounds.
    while (left >= 6 && p[5] >= 6 && p[5] <= left) {
        out.push_back({p[4], Bytes(p + 6, p + p[5])});
        left -= p[5];
        p += p[5];
    }
    return out;
}

// Copies the 6-byte wire form so it can be compared with a parsed sub-attribute value.
Bytes Wire(const Address& a) {
    return Bytes(a.wire.begin(), a.wire.end());
}

// A raw signalling client that registers with its own key and builds its own signed packets,
// without a line pool.
class Party {
public:
    Party(LocalService& svc, int32_t number, const std::string& password)
        : link(svc.Address(), svc.SignallingPort()), key(lstest::KeyOf(password)) {
        link.Send(lstest::RegistrationRequest(1, number, u"", key));
        // Waits specifically for code 2; packets with other codes are skipped.
        auto confirm = Next(2);
        if (!confirm) throw std::runtime_error("not registered");
    }
    // The next packet of this code (others are skipped).
    std::optional<lstest::Parsed> Next(uint8_t code) {
        // Reads at most 20 packets. A read failure, or 20 packets with other codes, gives nullopt.
        // Each matching packet must be signed with this party's key.
        for (int i = 0; i < 20; ++i) {
            auto pkt = link.ReadPacket();
            if (!pkt) return std::nullopt;
            if ((*pkt)[0] == code) {
                EXPECT_TRUE(lstest::SignedWith(*pkt, key));
                return lstest::Parse(*pkt);
            }
        }
        return std::nullopt;
    }
    template <typename Fill>
    void Send(uint8_t code, const SessionId& sid, Fill&& fill) {
        std::array<uint8_t, 4200> buf{};
        jx::PacketWriter w(buf.data(), key.data());
        // id is incremented before use, so the first packet sent has id 11 and each later one a
        // new id. Every packet carries attribute 18 set to 0 and the session id as attribute 29.
        w.Begin(code, ++id).AddInt32(18, 0).Add(29, sid.data(), sid.size());
        fill(w);
        const size_t n = w.Finish();
        // A length of 0 from Finish fails the test and sends nothing.
        ASSERT_GT(n, 0u);
        link.Send(Bytes(buf.begin(), buf.begin() + long(n)));
    }

    lstest::RawClient link;
    Key16 key;
    uint8_t id = 10;
};

class RouterHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = ParseConfig(
            "[account]\nnumber = 10001\npassword = alice\n"
            "[account]\nnumber = 10002\npassword = bob\n");
        ASSERT_FALSE(r.error);
        svc = std::make_unique<LocalService>(*r.config);
        router = InstallCallRouting(*svc);
        svc->Start("127.0.0.1");
        // The relay starts after the service; each test installs the relayed-media hook on the
        // loop itself.
        ASSERT_TRUE(relay.Start("127.0.0.1", 0, {{"u", "p"}}));
        a = std::make_unique<Party>(*svc, 10001, "alice");
        b = std::make_unique<Party>(*svc, 10002, "bob");
    }
    void TearDown() override {
        a.reset();
        b.reset();
        svc.reset();
    }
    // A calls B; B confirms the offer.
    void Call() {
        // The caller names 10002 in vendor attribute 16. The caller gets an ACF, the callee is
        // offered the call (CRQ) and confirms it with an empty CCF.
        a->Send(kArq, sid, [](jx::PacketWriter& w) {
            w.BeginVendor(16).AddVendorText(1, "10002").EndVendor();
        });
        ASSERT_TRUE(a->Next(kAcf));
        ASSERT_TRUE(b->Next(kCrq));
        b->Send(kCcf, sid, [](jx::PacketWriter&) {});
    }
    // Vendor 19 carries one candidate (32) and the external address (34), as 6-byte wire forms.
    void SendSetup(Party& p, const Address& candidate, const Address& external) {
        p.Send(kSetup, sid, [&](jx::PacketWriter& w) {
            w.BeginVendor(19)
                .AddVendor(32, candidate.wire.data(), 6)
                .AddVendor(34, external.wire.data(), 6)
                .EndVendor();
            w.BeginVendor(20)
                .AddVendorByte(50, 4)
                .AddVendorByte(51, 20)
                .AddVendorByte(52, 0)
                .AddVendorByte(53, 0)
                .EndVendor();
            w.AddByte(28, 0);
        });
    }
    // Vendor 32 carries the chosen path: its state (37), local (38) and remote (39).
    void Setup2(Party& p, const MediaPath& path) {
        p.Send(kSetup2, sid, [&](jx::PacketWriter& w) {
            w.BeginVendor(32)
                .AddVendorByte(37, path.state)
                .AddVendor(38, path.local.wire.data(), 6)
                .AddVendor(39, path.remote.wire.data(), 6)
                .EndVendor();
        });
    }

    relay::RelayServer relay;
    std::unique_ptr<LocalService> svc;
    std::shared_ptr<CallRouter> router;
    std::unique_ptr<Party> a, b;
    // One session id is shared by both parties, so the service treats their packets as belonging
    // to the same call.
    SessionId sid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
};

TEST_F(RouterHooksTest, CandidateHookAndRelayedMediaShapeTheAnswers) {
    const Address blocked = Addr("192.0.2.1", 9);
    std::vector<std::pair<int32_t, bool>> seen;
    // The hooks are set inside RunOnLoop, on the loop that runs the router.
    svc->RunOnLoop([&] {
        router->SetCandidatePolicy(
            [&](int32_t conn, bool toCaller, std::vector<Address>& cands, Address& external) {
                seen.push_back({conn, toCaller});
                for (auto& c : cands) c = blocked;
                cands.push_back(blocked);
                external = blocked;
            });
        ASSERT_TRUE(InstallRelayedMedia(*router, relay, "127.0.0.1", &svc->Log()));
    });
    Call();
    SendSetup(*a, Addr("127.0.0.1", 30000), Addr("127.0.0.1", 30000));
    SendSetup(*b, Addr("127.0.0.1", 30010), Addr("127.0.0.1", 30010));
    for (Party* p : {a.get(), b.get()}) {
        auto ack = p->Next(kSetupAck);
        ASSERT_TRUE(ack);
        const auto* cands = ack->Find(19);
        ASSERT_NE(cands, nullptr);
        const auto subs = Subs(*cands);
        ASSERT_EQ(subs.size(), 3u) << "two candidates and the external address";
        for (const auto& [type, value] : subs) EXPECT_EQ(value, Wire(blocked)) << int(type);
        EXPECT_EQ(subs.back().first, 34);
    }
    // An empty round trip on the loop, which the test uses before reading seen, written by the
    // hook on the loop.
    svc->RunOnLoop([] {});
    // The hook runs once per side: first toward the caller, then toward the callee, both for the
    // same connection.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].second);
    EXPECT_FALSE(seen[1].second);
    EXPECT_EQ(seen[0].first, seen[1].first);

    // Probing failed on both sides: both come to the relay.
    const MediaPath viaRelay{2, Addr("127.0.0.1", relay.Port()), Addr("127.0.0.1", relay.Port())};
    Setup2(*a, viaRelay);
    Setup2(*b, viaRelay);
    std::vector<turn::Endpoint> remotes;
    for (Party* p : {a.get(), b.get()}) {
        auto ack = p->Next(kSetup2Ack);
        ASSERT_TRUE(ack);
        const auto* path = ack->Find(32);
        ASSERT_NE(path, nullptr);
        const auto subs = Subs(*path);
        ASSERT_EQ(subs.size(), 3u);
        EXPECT_EQ(subs[0].second, Bytes{2});
        EXPECT_EQ(subs[1].second, Wire(viaRelay.local));
        Address remote;
        ASSERT_EQ(subs[2].second.size(), 6u);
        std::memcpy(remote.wire.data(), subs[2].second.data(), 6);
        remotes.push_back(ToEndpoint(remote));
    }
    EXPECT_EQ(remotes[0].ip, kLoopback);
    EXPECT_NE(remotes[0], remotes[1]) << "each is told the other's reserved address";
    EXPECT_NE(remotes[0].port, relay.Port());
    EXPECT_NE(remotes[1].port, relay.Port());
    EXPECT_EQ(relay.ReservedSockets(), 4u);
}

}  // namespace
