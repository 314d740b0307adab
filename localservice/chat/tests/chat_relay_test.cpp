// The chat relay against bare clients: what it forwards, and what it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include "foundation/JxMD5.h"
#include "foundation/PackageCtrls.h"
#include "localservice/chat_relay.h"
#include "raw_client.h"
#include "testsupport/WaitFor.h"

namespace {

using lstest::Bytes;
using lstest::RawClient;
using namespace std::chrono_literals;

struct User {
    std::int32_t number;
    localservice::Key16 key;
    std::unique_ptr<RawClient> client;
};

template <typename Fill>
Bytes Packet(std::uint8_t code, const localservice::Key16& key, Fill&& fill) {
    Bytes buf(jx::PACKET_MAX_SIZE + 16);
    jx::PacketWriter w(buf.data(), key.data());
    w.Begin(code, 3);
    fill(w);
    buf.resize(w.Finish());
    return buf;
}

class ChatRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto parsed = localservice::ParseConfig(
            "[account]\nnumber = 10001\npassword = alice\n"
            "[account]\nnumber = 10002\npassword = bob\n"
            "[account]\nnumber = 10003\npassword = carol\n");
        svc = std::make_unique<localservice::LocalService>(*parsed.config);
        relay = localservice::InstallChatRelay(*svc, 1500ms);
        svc->Start("127.0.0.1");
    }
    void TearDown() override { svc->Stop(); }

    User Login(std::int32_t number, const char* password) {
        User u{number, lstest::KeyOf(password),
               std::make_unique<RawClient>("127.0.0.1", svc->SignallingPort())};
        u.client->Send(lstest::RegistrationRequest(1, number, u"", u.key));
        auto confirm = u.client->ReadPacket();
        EXPECT_TRUE(confirm && (*confirm)[0] == 2);
        return u;
    }
    // Next packet of this code, skipping others (keep-alives and the like).
    std::optional<Bytes> Next(User& u, std::uint8_t code) {
        for (int i = 0; i < 20; ++i) {
            auto p = u.client->ReadPacket(10s);
            if (!p) return std::nullopt;
            if ((*p)[0] == code) return p;
        }
        return std::nullopt;
    }
    // Starts a session owned by u; returns its id.
    std::array<std::uint8_t, 16> Start(User& u, std::uint8_t fill) {
        std::array<std::uint8_t, 16> id;
        id.fill(fill);
        u.client->Send(Packet(60, u.key, [&](jx::PacketWriter& w) {
            w.Add(34, id.data(), 16).AddInt32(3, std::uint32_t(u.number));
        }));
        auto ack = Next(u, 61);
        EXPECT_TRUE(ack && lstest::SignedWith(*ack, u.key));
        return id;
    }
    // Owner invites the other into session id, who answers: true once the owner has the answer.
    bool Join(User& owner, User& other, const std::array<std::uint8_t, 16>& id) {
        owner.client->Send(Packet(63, owner.key, [&](jx::PacketWriter& w) {
            w.AddInt32(33, 1)
                .Add(34, id.data(), 16)
                .AddInt32(35, owner.number)
                .AddInt32(36, other.number);
        }));
        if (!Next(other, 63)) return false;
        other.client->Send(Packet(64, other.key, [&](jx::PacketWriter& w) {
            w.AddInt32(33, 1)
                .Add(34, id.data(), 16)
                .AddInt32(35, owner.number)
                .AddInt32(36, other.number);
        }));
        return Next(owner, 64).has_value();
    }
    std::vector<std::int32_t> Members(const std::array<std::uint8_t, 16>& id) {
        std::vector<std::int32_t> m;
        svc->RunOnLoop([&] { m = relay->Members(id); });
        return m;
    }

    std::unique_ptr<localservice::LocalService> svc;
    std::shared_ptr<localservice::ChatRelay> relay;
};

TEST_F(ChatRelayTest, SpoofedOrUnsignedPacketsAreNotRelayed) {
    User a = Login(10001, "alice");
    User b = Login(10002, "bob");
    // Presence claiming to come from carol, and presence signed with the wrong key.
    a.client->Send(Packet(77, a.key, [](jx::PacketWriter& w) {
        w.AddInt32(35, 10003).AddInt32(36, 10002).AddByte(44, 1).AddByte(45, 0);
    }));
    a.client->Send(Packet(77, b.key, [](jx::PacketWriter& w) {
        w.AddInt32(35, 10001).AddInt32(36, 10002).AddByte(44, 1).AddByte(45, 0);
    }));
    a.client->Send(
        Packet(78, a.key, [](jx::PacketWriter& w) { w.AddInt32(35, 10003).AddInt32(36, 10002); }));
    EXPECT_TRUE(b.client->QuietFor(300ms));
    // A proper one goes through, signed with bob's key.
    a.client->Send(Packet(77, a.key, [](jx::PacketWriter& w) {
        w.AddInt32(35, 10001).AddInt32(36, 10002).AddByte(44, 3).AddByte(45, 0);
    }));
    auto p = Next(b, 77);
    ASSERT_TRUE(p);
    EXPECT_TRUE(lstest::SignedWith(*p, b.key));
    EXPECT_EQ(lstest::Parse(*p).Find(44)->AsByte(), 3);
}

TEST_F(ChatRelayTest, OnlyInvitedUsersJoinAndOnlyMembersSpeak) {
    User a = Login(10001, "alice");
    User b = Login(10002, "bob");
    User c = Login(10003, "carol");
    auto id = Start(a, 0x41);

    // Carol answers an invitation she never got: nothing changes.
    c.client->Send(Packet(64, c.key, [&](jx::PacketWriter& w) {
        w.AddInt32(33, 1).Add(34, id.data(), 16).AddInt32(35, 10001).AddInt32(36, 10003);
    }));
    // Carol's message to a session she is not in is refused with 80.
    c.client->Send(Packet(66, c.key, [&](jx::PacketWriter& w) {
        w.AddInt32(33, 1).Add(34, id.data(), 16).AddInt32(35, 10003).AddInt32(38, 1);
    }));
    auto nak = Next(c, 68);
    ASSERT_TRUE(nak);
    EXPECT_EQ(lstest::Parse(*nak).Int(9), 80);
    EXPECT_EQ(Members(id), std::vector<std::int32_t>{10001});

    // Alice invites bob: bob gets the relay's member list, answers, joins.
    a.client->Send(Packet(63, a.key, [&](jx::PacketWriter& w) {
        w.AddInt32(33, 1).Add(34, id.data(), 16).AddInt32(35, 10001).AddInt32(36, 10002);
        w.AddByte(56, 0);
    }));
    auto inv = Next(b, 63);
    ASSERT_TRUE(inv);
    auto parsed = lstest::Parse(*inv);
    ASSERT_NE(parsed.Find(46), nullptr);
    b.client->Send(Packet(64, b.key, [&](jx::PacketWriter& w) {
        w.AddInt32(33, 1).Add(34, id.data(), 16).AddInt32(35, 10001).AddInt32(36, 10002);
    }));
    auto ack = Next(a, 64);
    ASSERT_TRUE(ack);
    EXPECT_TRUE(lstest::SignedWith(*ack, a.key));
    EXPECT_EQ(Members(id), (std::vector<std::int32_t>{10001, 10002}));

    // Bob's link drops: alice is told that 10002 left.
    b.client.reset();
    auto left = Next(a, 76);
    ASSERT_TRUE(left);
    EXPECT_EQ(lstest::Parse(*left).Int(3), 10002);
    EXPECT_EQ(Members(id), std::vector<std::int32_t>{10001});
}

TEST_F(ChatRelayTest, MessageTextIsMaskedAgainForTheAddressee) {
    User a = Login(10001, "alice");
    User b = Login(10002, "bob");
    auto id = Start(a, 0x42);
    ASSERT_TRUE(Join(a, b, id));

    auto mask = [](const std::uint8_t tick[4], const localservice::Key16& key) {
        std::uint8_t src[20];
        std::memcpy(src, tick, 4);
        std::memcpy(src + 4, key.data(), 16);
        std::array<std::uint8_t, 16> m;
        jx::MD5Digest(m.data(), src, 20);
        return m;
    };
    const std::uint8_t tick[4] = {0, 1, 2, 3};
    std::string text = "secret-ish text that spans more than sixteen bytes";
    Bytes chunk(text.begin(), text.end());
    auto ma = mask(tick, a.key);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] ^= ma[i % 16];
    a.client->Send(Packet(66, a.key, [&](jx::PacketWriter& w) {
        w.AddInt32(33, 1).Add(34, id.data(), 16).AddInt32(35, 10001).AddInt32(38, 1);
        w.AddByte(56, 1).Add(27, tick, 4).AddByte(67, 1).Add(37, chunk.data(), chunk.size());
    }));
    auto got = Next(b, 66);
    ASSERT_TRUE(got);
    ASSERT_TRUE(lstest::SignedWith(*got, b.key));
    auto p = lstest::Parse(*got);
    const auto* c = p.Find(37);
    ASSERT_NE(c, nullptr);
    auto mb = mask(tick, b.key);
    std::string plain;
    for (size_t i = 0; i < c->ValueLen(); ++i) plain.push_back(char(c->Value[i] ^ mb[i % 16]));
    EXPECT_EQ(plain, text);
    // Bob's acknowledgement is what makes it accepted for alice.
    b.client->Send(Packet(67, b.key, [&](jx::PacketWriter& w) {
        w.AddInt32(33, 1).Add(34, id.data(), 16).AddInt32(35, 10001).AddInt32(38, 1).AddByte(56, 1);
    }));
    auto sent = Next(a, 67);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(lstest::SignedWith(*sent, a.key));
    EXPECT_EQ(lstest::Parse(*sent).Int(38), 1);
}

TEST_F(ChatRelayTest, AcceptedOnlyWhatAMemberAcknowledged) {
    User a = Login(10001, "alice");
    User b = Login(10002, "bob");
    auto id = Start(a, 0x43);
    ASSERT_TRUE(Join(a, b, id));
    auto message = [&](std::int32_t seq) {
        a.client->Send(Packet(66, a.key, [&](jx::PacketWriter& w) {
            w.AddInt32(33, 1).Add(34, id.data(), 16).AddInt32(35, 10001).AddInt32(38, seq);
            w.AddByte(56, 1);
        }));
    };
    auto answer = [&](std::int32_t seq, std::int32_t asClaimedSender) {
        b.client->Send(Packet(67, b.key, [&](jx::PacketWriter& w) {
            w.AddInt32(33, 1).Add(34, id.data(), 16).AddInt32(35, asClaimedSender);
            w.AddInt32(38, seq).AddByte(56, 1);
        }));
    };
    // Relayed but never acknowledged: refused with 17 once the wait is over.
    message(1);
    ASSERT_TRUE(Next(b, 66));
    auto silent = Next(a, 68);
    ASSERT_TRUE(silent);
    EXPECT_EQ(lstest::Parse(*silent).Int(38), 1);
    EXPECT_EQ(lstest::Parse(*silent).Int(9), 17);
    // Bob was only stopped: his acknowledgement after the refusal still reaches alice, once.
    answer(1, 10001);
    auto late = Next(a, 67);
    ASSERT_TRUE(late);
    EXPECT_EQ(lstest::Parse(*late).Int(38), 1);
    answer(1, 10001);
    EXPECT_TRUE(a.client->QuietFor(150ms));
    // An acknowledgement for another sender or sequence settles nothing.
    message(2);
    ASSERT_TRUE(Next(b, 66));
    answer(2, 10003);
    answer(3, 10001);
    EXPECT_TRUE(a.client->QuietFor(150ms));
    answer(2, 10001);
    auto ok = Next(a, 67);
    ASSERT_TRUE(ok);
    EXPECT_EQ(lstest::Parse(*ok).Int(38), 2);
    // Bob's link drops with a message unacknowledged: refused at once, not after the wait.
    message(3);
    ASSERT_TRUE(Next(b, 66));
    b.client.reset();
    std::optional<Bytes> gone;
    for (int i = 0; i < 4 && !gone; ++i) {
        auto p = a.client->ReadPacket(200ms);
        if (p && (*p)[0] == 68) gone = p;
    }
    ASSERT_TRUE(gone) << "refused before the 1.5 s wait ran out";
    EXPECT_EQ(lstest::Parse(*gone).Int(9), 17);
    // Nobody left to receive: refused without waiting.
    message(4);
    auto alone = Next(a, 68);
    ASSERT_TRUE(alone);
    EXPECT_EQ(lstest::Parse(*alone).Int(38), 4);
    EXPECT_EQ(lstest::Parse(*alone).Int(9), 17);
    std::size_t unanswered = 1;
    svc->RunOnLoop([&] { unanswered = relay->Unanswered(); });
    EXPECT_EQ(unanswered, 0u);
}

// Bob's program froze past the keep-alive limit: the service dropped his link and told
// alice "not received". When his program goes on, however much later, logs in again and
// acknowledges what it was sent, alice learns it arrived after all.
class LateAcknowledgementTest : public ChatRelayTest {
protected:
    void SetUp() override {
        auto parsed = localservice::ParseConfig(
            "[account]\nnumber = 10001\npassword = alice\n"
            "[account]\nnumber = 10002\npassword = bob\n");
        svc = std::make_unique<localservice::LocalService>(*parsed.config);
        relay = localservice::InstallChatRelay(*svc, 40ms);
        svc->Start("127.0.0.1");
    }
};

TEST_F(LateAcknowledgementTest, AnAcknowledgementLongAfterTheLinkWasDroppedStillReachesTheSender) {
    User a = Login(10001, "alice");
    User b = Login(10002, "bob");
    auto id = Start(a, 0x44);
    ASSERT_TRUE(Join(a, b, id));
    for (std::int32_t seq : {1, 2})
        a.client->Send(Packet(66, a.key, [&](jx::PacketWriter& w) {
            w.AddInt32(33, 1).Add(34, id.data(), 16).AddInt32(35, 10001).AddInt32(38, seq);
            w.AddByte(56, 1);
        }));
    ASSERT_TRUE(Next(b, 66));
    ASSERT_TRUE(Next(b, 66));
    b.client.reset();  // dropped, as at the keep-alive limit
    for (int i = 0; i < 2; ++i) {
        auto refused = Next(a, 68);
        ASSERT_TRUE(refused);
        EXPECT_EQ(lstest::Parse(*refused).Int(9), 17);
    }
    // Bob stays frozen for fifty delivery waits, and longer still after a new login.
    std::this_thread::sleep_for(2s);
    User again = Login(10002, "bob");
    std::this_thread::sleep_for(1s);
    for (std::int32_t seq : {2, 1})
        again.client->Send(Packet(67, again.key, [&](jx::PacketWriter& w) {
            w.AddInt32(33, 1).Add(34, id.data(), 16).AddInt32(35, 10001);
            w.AddInt32(38, seq).AddByte(56, 1);
        }));
    for (std::int32_t seq : {2, 1}) {
        auto late = Next(a, 67);
        ASSERT_TRUE(late) << "the late acknowledgement was forgotten";
        EXPECT_EQ(lstest::Parse(*late).Int(38), seq);
    }
    std::size_t awaited = 1;
    svc->RunOnLoop([&] { awaited = relay->AwaitedLate(); });
    EXPECT_EQ(awaited, 0u);
}

}  // namespace

namespace {

// Friends of a user whose program ends without a word (its link drops, or it
// stops sending) are told that the user is offline.
class PresenceOnLostLinkTest : public ChatRelayTest {
protected:
    void SetUp() override {
        auto parsed = localservice::ParseConfig(
            "[account]\nnumber = 10001\npassword = alice\n"
            "[account]\nnumber = 10002\npassword = bob\n");
        config = *parsed.config;
        config.keepAliveTimeout = 400ms;
        svc = std::make_unique<localservice::LocalService>(config);
        relay = localservice::InstallChatRelay(*svc);
        svc->Start("127.0.0.1");
    }
    // Waits for the presence notice of `about`, keeping u's own link alive.
    std::optional<std::uint8_t> PresenceSeen(User& u, std::int32_t about) {
        std::optional<std::uint8_t> state;
        ombrix::testsupport::WaitFor(
            [&] {
                u.client->Send(localservice::BuildKeepAlive());
                auto p = u.client->ReadPacket(50ms);
                if (!p || (*p)[0] != 77) return false;
                EXPECT_TRUE(lstest::SignedWith(*p, u.key));
                const auto parsed = lstest::Parse(*p);
                if (parsed.Int(35) != about) return false;
                EXPECT_EQ(parsed.Int(36), u.number);
                state = parsed.Find(44)->AsByte();
                return true;
            },
            10s, 0ms);
        return state;
    }
    localservice::ServiceConfig config;
};

TEST_F(PresenceOnLostLinkTest, AClosedLinkIsReportedOffline) {
    User a = Login(10001, "alice");
    User b = Login(10002, "bob");
    a.client.reset();  // the program crashed: its socket closes
    EXPECT_EQ(PresenceSeen(b, 10001), 0);
}

TEST_F(PresenceOnLostLinkTest, ASilentLinkIsClosedAndReportedOfflineAfterTheKeepAliveTime) {
    User a = Login(10001, "alice");
    User b = Login(10002, "bob");
    // a's program hangs: its socket stays open but nothing more comes.
    EXPECT_EQ(PresenceSeen(b, 10001), 0);
    EXPECT_TRUE(a.client->WaitClosed(5s));
    // b, who kept talking, is still there.
    std::size_t links = 0;
    svc->RunOnLoop([&] { links = svc->Signalling().LinkCount(); });
    EXPECT_EQ(links, 1u);
}

}  // namespace
