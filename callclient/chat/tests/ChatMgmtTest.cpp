/*
 * Tests the chat manager, TChatMgmt, by feeding it built packets and checking what it sends and
 * which events it raises, then tests TAckLedger, which holds message acknowledgements. The fixture
 * routes the manager's send hook into `sent` and its event hook into `events`. Packets go in
 * through HandlePacket on the test thread, or through Start and AddPacket on the manager's own
 * thread, where `mu` and `cv` let the test wait. Every setup here sets the key and send method,
 * and the ledger where one is shared, before it calls AttachAcks. The ledger tests drive a fake
 * clock and check which held acknowledgements reach which later registration.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ChatTestUtil.h"
#include "chat/ChatManager.h"

namespace morvandel::chat {
namespace {

using testing::Build;
using testing::Bytes;
using testing::Parse;
using testing::TestKey;
using testing::Types;

// Terminal number given to the manager under test; test packets address it, and it appears as the
// own member in the session lists the manager reports.
constexpr int32_t kOwn = 10001;

// One raised event, with its record bytes copied so they can be read after the callback has
// returned.
struct Event {
    int32_t id;
    Bytes data;
    // Font name and text are read through the record while the callback runs; only `data` keeps
    // the raw record bytes.
    std::string font;  // copied from event 51 during the callback
    std::u16string text16;
    std::string text8;
};

// Each test gets a fresh manager, so session tables, sequence numbers and receipts start empty.
class ChatMgmtTest : public ::testing::Test {
protected:
    // A fixed tick source of 1234 keeps the stamps on outgoing messages predictable.
    void SetUp() override {
        mgmt.SetTerminalId(kOwn);
        mgmt.SetKey(TestKey());
        mgmt.SetTickSource([] { return 1234u; });
        // Sends are appended under `mu` because the threaded test lets the manager's own thread
        // call this hook.
        mgmt.SetSendMethod([this](const uint8_t* p, size_t n) {
            std::lock_guard lk(mu);
            sent.emplace_back(p, p + n);
        });
        // Called after SetSendMethod, as in every setup in this file, so acknowledgements have a
        // send method to go out through.
        mgmt.AttachAcks();
        mgmt.SetEventMethod([this](int32_t id, const void* d, int32_t n) {
            auto* b = static_cast<const uint8_t*>(d);
            Event e{id, Bytes(b, b + n), {}, {}, {}};
            // Only chat message events are decoded; every other event keeps just its record bytes.
            if (id == CE_ChatMessage) {
                TChatMessageInfo info;
                std::memcpy(&info, d, sizeof info);
                e.font = info.FontName;
                // TextLen counts bytes, so wide text gives TextLen / 2 UTF-16 units: for u"hello",
                // TextLen is 10 and 5 units are copied. Narrow text is read only when its pointer
                // is set.
                if (info.IsWide)
                    e.text16.assign(static_cast<const char16_t*>(info.Text), info.TextLen / 2);
                else if (info.Text)
                    e.text8.assign(static_cast<const char*>(info.Text), info.TextLen);
            }
            // The lock covers only the append; notify_all wakes a test waiting in cv.wait_for for
            // the event count.
            std::lock_guard lk(mu);
            events.push_back(std::move(e));
            cv.notify_all();
        });
    }
    // HandlePacket runs synchronously on the test thread, so `sent` and `events` are final as soon
    // as Feed returns, and direct tests read them without locking.
    void Feed(const Bytes& p) { mgmt.HandlePacket(p.data(), p.size()); }
    // Reinterprets an event's bytes as record T. The size check flags an event that carried some
    // other record type; EXPECT is used so the copy still runs and the test goes on.
    template <typename T>
    T Rec(const Event& e) {
        T r;
        EXPECT_EQ(e.data.size(), sizeof r);
        std::memcpy(&r, e.data.data(), sizeof r);
        return r;
    }
    // Creates a session, then answers it with a start acknowledgement carrying serverNo and the
    // same id. The session is established with that server number, and one session created event
    // is raised, so later tests count it as events[0].
    std::array<uint8_t, 16> Create(int32_t serverNo = 500) {
        std::array<uint8_t, 16> id{};
        EXPECT_EQ(mgmt.CreateSession(id.data()), 0);
        Feed(Build(PKT_CHAT_START_ACK, 0, [&](jx::PacketWriter& w) {
            w.AddInt32(33, uint32_t(serverNo)).Add(34, id.data(), 16);
        }));
        return id;
    }
    // Builds an incoming invitation from `inviter` addressed to kOwn, with the member list in
    // vendor attribute 46, one 47 entry per member. `identifier` becomes byte 1 of the packet,
    // which the manager echoes in its answer.
    Bytes Invite(const Bytes& sid, int32_t inviter, std::vector<int32_t> members,
                 uint8_t identifier = 4) {
        return Build(PKT_CHAT_INVITE_REQ, identifier, [&](jx::PacketWriter& w) {
            w.AddInt32(33, 900).Add(34, sid.data(), 16).AddInt32(35, uint32_t(inviter));
            w.AddInt32(36, kOwn);
            w.BeginVendor(46);
            for (int32_t m : members) w.AddVendorInt32(47, uint32_t(m));
            w.EndVendor();
            w.AddByte(56, 1);
        });
    }

    TChatMgmt mgmt;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Bytes> sent;
    std::vector<Event> events;
};

TEST_F(ChatMgmtTest, CreateSessionSendsStartAndTheAnswerRaisesEvent49) {
    std::array<uint8_t, 16> id{};
    ASSERT_EQ(mgmt.CreateSession(id.data()), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], PKT_CHAT_START_REQ);
    auto attrs = Parse(sent[0]);
    // A start request carries only the session id and the own number, in that order.
    EXPECT_EQ(Types(sent[0]), (std::vector<uint8_t>{34, 3}));
    EXPECT_EQ(std::memcmp(attrs[0].Value, id.data(), 16), 0);
    EXPECT_EQ(attrs[1].AsInt32(), kOwn);

    // The start acknowledgement's number 42 becomes the session's server number; the member list
    // then holds only the own number.
    Feed(Build(PKT_CHAT_START_ACK, 0,
               [&](jx::PacketWriter& w) { w.AddInt32(33, 42).Add(34, id.data(), 16); }));
    ASSERT_EQ(events.size(), 1u);
    auto ev = Rec<TSessionCreatedRec>(events[0]);
    EXPECT_EQ(+ev.Result, 0);
    EXPECT_EQ(std::memcmp(ev.SessionId, id.data(), 16), 0);
    TChatSessionRec rec;
    ASSERT_TRUE(mgmt.GetSession(id.data(), rec));
    EXPECT_EQ(rec.ServerSessionNo, 42);
    EXPECT_EQ(rec.MemberCount, 1);
    EXPECT_EQ(rec.Members[0], kOwn);
}

// Refusals come in with attribute 9 as the result code.
TEST_F(ChatMgmtTest, RefusedStartIsReportedEvenForAnUnknownSession) {
    auto id = Create();
    Bytes other(16, 0x55);
    // A refusal for an id the manager never created is still reported, as event 1 after Create's,
    // but leaves the table untouched (count stays 1).
    Feed(Build(PKT_CHAT_START_NAK, 0,
               [&](jx::PacketWriter& w) { w.Add(34, other.data(), 16).AddInt32(9, 17); }));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(+Rec<TSessionCreatedRec>(events[1]).Result, 17);
    EXPECT_EQ(mgmt.SessionCount(), 1);
    // A refusal for the known id removes that session: the count drops from 1 to 0.
    Feed(Build(PKT_CHAT_START_NAK, 0,
               [&](jx::PacketWriter& w) { w.Add(34, id.data(), 16).AddInt32(9, 18); }));
    EXPECT_EQ(mgmt.SessionCount(), 0);
}

// Every session operation checks the table before building a packet, so an unknown id returns 80
// and `sent` stays empty.
TEST_F(ChatMgmtTest, OperationsOnUnknownSessionsAnswer80AndSendNothing) {
    uint8_t id[16] = {7};
    EXPECT_EQ(mgmt.InviteFriend(id, 10002), 80);
    EXPECT_EQ(mgmt.SecedeSession(id), 80);
    EXPECT_EQ(mgmt.SendChatMessage(id, 1, 936, "Arial", 9, 0, 0, "x"), 80);
    EXPECT_EQ(mgmt.SendChatMessageW(id, 1, 936, "Arial", 9, 0, 0, u"x"), 80);
    EXPECT_EQ(mgmt.SendFile(id, "/tmp/a.txt"), 80);
    EXPECT_TRUE(sent.empty());
}

// No start acknowledgement is fed, so the session is still pending when the invitation goes out.
TEST_F(ChatMgmtTest, InviteWhileStartIsPendingHasNoMemberList) {
    std::array<uint8_t, 16> id{};
    mgmt.CreateSession(id.data());
    ASSERT_EQ(mgmt.InviteFriend(id.data(), 10002), 0);
    ASSERT_EQ(sent.size(), 2u);
    // The invitation carries attributes 33 to 36 and 56, with no vendor member list; attribute 56
    // is 0.
    EXPECT_EQ(Types(sent[1]), (std::vector<uint8_t>{33, 34, 35, 36, 56}));
    EXPECT_EQ(testing::Find(Parse(sent[1]), 56)->AsByte(), 0);

    // Accepted: the invitee joins the members, event 54 with result 0.
    Feed(Build(PKT_CHAT_INVITE_ACK, 0, [&](jx::PacketWriter& w) {
        // The acknowledgement names inviter kOwn and invitee 10002 and brings server number 8,
        // which replaces the unset one.
        w.AddInt32(33, 8).Add(34, id.data(), 16).AddInt32(35, kOwn).AddInt32(36, 10002);
    }));
    ASSERT_EQ(events.size(), 1u);
    auto ev = Rec<TInviteResultRec>(events[0]);
    EXPECT_EQ(+ev.Result, 0);
    EXPECT_EQ(+ev.Kind, 1);
    EXPECT_EQ(+ev.Invitee, 10002);
    TChatSessionRec rec;
    ASSERT_TRUE(mgmt.GetSession(id.data(), rec));
    // After this acknowledgement the list holds only the invitee, 10002, not the own number.
    EXPECT_EQ(rec.MemberCount, 1);
    EXPECT_EQ(rec.Members[0], 10002);
    EXPECT_EQ(rec.ServerSessionNo, 8);
}

// A received invitation for an unknown session creates it; the table holds at most
// kSessionCapacity sessions.
TEST_F(ChatMgmtTest, ReceivedInvitationFoundsSessionOnceAndAFullTableRefuses) {
    Bytes sid(16, 0x11);
    // Identifier 9 must come back as byte 1 of the acknowledgement (checked below).
    Feed(Invite(sid, 10002, {10002}, 9));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], PKT_CHAT_INVITE_ACK);
    EXPECT_EQ(sent[0][1], 9);
    EXPECT_EQ(Types(sent[0]), (std::vector<uint8_t>{33, 34, 35, 36}));
    ASSERT_EQ(events.size(), 1u);
    auto ev = Rec<TSessionInvitedRec>(events[0]);
    EXPECT_EQ(+ev.Inviter, 10002);
    // The event lists the invitation's members with the own number appended: {10002} becomes
    // {10002, kOwn}.
    ASSERT_EQ(+ev.MemberCount, 2);
    EXPECT_EQ(+ev.Members[0], 10002);
    EXPECT_EQ(+ev.Members[1], kOwn);

    // Again for the same session: acknowledged, no event.
    Feed(Invite(sid, 10002, {10002}));
    // The repeated invitation is acknowledged again but raises no second event, so the session is
    // created only once.
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1][0], PKT_CHAT_INVITE_ACK);
    EXPECT_EQ(events.size(), 1u);

    // Fill the table to 255; the next invitation is refused with 34.
    for (int i = 1; i < kSessionCapacity; ++i) {
        std::array<uint8_t, 16> id{};
        mgmt.CreateSession(id.data());
    }
    EXPECT_EQ(mgmt.SessionCount(), 255);
    sent.clear();
    Feed(Invite(Bytes(16, 0x22), 10003, {10003}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], PKT_CHAT_INVITE_NAK);
    // The refusal carries result 34 in attribute 9 and raises no event for the host.
    EXPECT_EQ(testing::Find(Parse(sent[0]), 9)->AsInt32(), 34);
    EXPECT_EQ(events.size(), 1u);

    // CreateSession on a full table still sends its request but keeps nothing.
    std::array<uint8_t, 16> extra{};
    // CreateSession returns 0 and sends its start request even when the table cannot keep the
    // session; the count stays at 255.
    EXPECT_EQ(mgmt.CreateSession(extra.data()), 0);
    EXPECT_EQ(sent.back()[0], PKT_CHAT_START_REQ);
    EXPECT_EQ(mgmt.SessionCount(), 255);
}

// Sequence numbers start at 1 per manager and go out in attribute 38, so the three messages carry
// 1, 2 and 3.
TEST_F(ChatMgmtTest, MessagesCarrySequenceNumbersAndResultsEchoThem) {
    auto id = Create();
    sent.clear();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(mgmt.SendChatMessageW(id.data(), 1, 2052, "Arial", 9, 0, 0, u"hello"), 0);
    ASSERT_EQ(sent.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(testing::Find(Parse(sent[i]), 38)->AsInt32(), i + 1);
    // Sent again, a message keeps the stamp it first went out with; the text is scrambled
    // with it, so the receiver reads it as before.
    ASSERT_EQ(mgmt.SendChatMessageW(id.data(), 1, 2052, "Arial", 9, 0, 0, u"again", 0xA1B2C3D4u),
              0);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(testing::Find(Parse(sent[3]), 27)->AsInt32(), int32_t(0xA1B2C3D4u));
    // A receiver set up with the same key decodes the text and the stamp, so the text is scrambled
    // with the stamp carried in the packet.
    TChatMessageReqCtrl receiver;
    receiver.SetSecret(TestKey());
    ASSERT_EQ(receiver.Decode(sent[3].data(), sent[3].size()), 0);
    EXPECT_EQ(receiver.Text16, u"again");
    EXPECT_EQ(receiver.Tick, 0xA1B2C3D4u);
    // Drops the resend so the checks below see only the three numbered messages.
    sent.pop_back();

    // Results are matched by the sequence in attribute 38: an acknowledgement reports result 0, a
    // refusal reports the code from attribute 9.
    Feed(Build(PKT_CHAT_MESSAGE_ACK, 0, [&](jx::PacketWriter& w) {
        w.AddInt32(33, 500).Add(34, id.data(), 16).AddInt32(35, kOwn).AddInt32(38, 2);
    }));
    Feed(Build(PKT_CHAT_MESSAGE_NAK, 0, [&](jx::PacketWriter& w) {
        w.AddInt32(33, 500).Add(34, id.data(), 16).AddInt32(38, 3).AddInt32(9, 80);
    }));
    // Three events: Create's event, then the result for sequence 2, then the result for sequence
    // 3.
    ASSERT_EQ(events.size(), 3u);
    auto ok = Rec<TMessageResultRec>(events[1]);
    EXPECT_EQ(+ok.Result, 0);
    EXPECT_EQ(+ok.Sequence, 2);
    auto bad = Rec<TMessageResultRec>(events[2]);
    EXPECT_EQ(+bad.Result, 80);
    EXPECT_EQ(+bad.Sequence, 3);
}

TEST_F(ChatMgmtTest, ReceivedMessageRaises51ThenAnswersOnlyForKnownSessions) {
    auto id = Create();
    sent.clear();
    // Plays the sending peer, building a real encoded message request with the same key.
    TChatMessageReqCtrl peer;
    peer.SetSecret(TestKey());
    peer.Sender = 10002;
    peer.IsWide = true;
    peer.FontName = "SimSun";
    peer.FontSize = 12;
    peer.Text16 = u"\u4F60\u597D \U0001F600";
    peer.GetData()->ServerSessionNo = 500;
    peer.GetData()->MessageCount = 7;
    Bytes unknown;
    {
        // No session with id 0x99... exists, so this message raises no event and gets no answer.
        peer.GetData()->SessionId.fill(0x99);
        int n = peer.BuildRequest(0);
        unknown.assign(peer.GetSendBuffer(), peer.GetSendBuffer() + n);
    }
    Feed(unknown);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(events.size(), 1u);

    peer.GetData()->SessionId = id;
    // Identifier 13 must come back as byte 1 of the acknowledgement.
    int n = peer.BuildRequest(13);
    Feed(Bytes(peer.GetSendBuffer(), peer.GetSendBuffer() + n));
    ASSERT_EQ(events.size(), 2u);
    const auto& e = events[1];
    EXPECT_EQ(e.id, CE_ChatMessage);
    EXPECT_EQ(e.text16, peer.Text16);
    EXPECT_EQ(e.font, "SimSun");
    auto info = Rec<TChatMessageInfo>(e);
    EXPECT_EQ(+info.Sender, 10002);
    // Wide text length is reported in bytes: the peer's text is 5 UTF-16 units, because U+1F600
    // takes two, so TextLen is 10.
    EXPECT_EQ(+info.TextLen, peer.Text16.size() * 2);
    EXPECT_EQ(+info.FontSize, 12);
    EXPECT_EQ(+info.LanguageId, 936);

    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], PKT_CHAT_MESSAGE_ACK);
    EXPECT_EQ(sent[0][1], 13);
    auto ack = Parse(sent[0]);
    // The acknowledgement names the sender in attribute 35 and echoes the peer's MessageCount, 7,
    // in attribute 38.
    EXPECT_EQ(Types(sent[0]), (std::vector<uint8_t>{33, 34, 35, 38, 56}));
    EXPECT_EQ(testing::Find(ack, 35)->AsInt32(), 10002);
    EXPECT_EQ(testing::Find(ack, 38)->AsInt32(), 7);
}

// A host that stores received messages takes over their acknowledgement: the sender is
// told only about what was stored, and the acknowledgement is the one it always was.
TEST_F(ChatMgmtTest, AHostThatTakesTheReceiptAcknowledgesOnlyWhatItStored) {
    auto id = Create();
    std::vector<uint32_t> receipts, stamps;
    bool take = true;
    // The host's message method sees the stamped record, the stamp and a receipt. Returning true
    // takes the acknowledgement away from the manager until MessageStored is called.
    mgmt.SetMessageMethod([&](const void* data, int32_t len, uint32_t receipt) {
        EXPECT_EQ(len, int32_t(sizeof(TChatMessageStamped)));
        TChatMessageStamped stamped;
        std::memcpy(&stamped, data, sizeof stamped);
        stamps.push_back(+stamped.Tick);
        if (take) receipts.push_back(receipt);
        return take;
    });
    TChatMessageReqCtrl peer;
    // A fixed peer tick makes the stamp the host sees predictable.
    peer.TickSource = [] { return 0x01020304u; };
    peer.SetSecret(TestKey());
    peer.Sender = 10002;
    peer.IsWide = true;
    peer.GetData()->SessionId = id;
    peer.GetData()->ServerSessionNo = 500;
    // Builds one message with sequence `seq` and packet identifier `identifier`; `peer` is reused,
    // so each call overwrites its text and count.
    auto message = [&](int32_t seq, const std::u16string& text, uint8_t identifier) {
        peer.Text16 = text;
        peer.GetData()->MessageCount = uint32_t(seq);
        const int n = peer.BuildRequest(identifier);
        return Bytes(peer.GetSendBuffer(), peer.GetSendBuffer() + n);
    };
    sent.clear();
    Feed(message(1, u"stored", 21));
    Feed(message(2, u"the disk was full", 22));
    ASSERT_EQ(receipts.size(), 2u);
    // The host learns the sender's stamp, which a message sent again keeps.
    EXPECT_EQ(stamps, (std::vector<uint32_t>{0x01020304u, 0x01020304u}));
    EXPECT_NE(receipts[0], 0u);
    EXPECT_NE(receipts[0], receipts[1]);
    // While the host holds the receipts, nothing may go out.
    EXPECT_TRUE(sent.empty()) << "acknowledged before the host stored it";

    // A receipt reported as not stored is consumed and returns kResultDone, but nothing is sent.
    EXPECT_EQ(mgmt.MessageStored(receipts[1], false), kResultDone);
    EXPECT_TRUE(sent.empty());
    // Storing receipt 0 sends the acknowledgement the manager would have sent itself: identifier
    // 21 and sequence 1.
    EXPECT_EQ(mgmt.MessageStored(receipts[0], true), kResultDone);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], PKT_CHAT_MESSAGE_ACK);
    EXPECT_EQ(sent[0][1], 21);
    EXPECT_EQ(testing::Find(Parse(sent[0]), 38)->AsInt32(), 1);
    // Each receipt counts once.
    EXPECT_EQ(mgmt.MessageStored(receipts[0], true), kResultNoSession);
    EXPECT_EQ(sent.size(), 1u);

    // The same acknowledgement bytes as a host that does not take the receipt gets sent.
    take = false;
    // With take false the manager acknowledges at once; the same message, identifier and sequence
    // give bytes equal to sent[0].
    const Bytes again = message(1, u"stored", 21);
    Feed(again);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], sent[0]);
}

// At least 2100 UTF-16 units, including surrogate pairs, cannot fit one packet.
TEST_F(ChatMgmtTest, TextTooLongForOnePacketGoesOutWhole) {
    auto id = Create();
    sent.clear();
    std::u16string text;
    while (text.size() < 2100) text += u"Latin \u6F22\u5B57 \U00020000\U0001F600 ";
    ASSERT_EQ(mgmt.SendChatMessageW(id.data(), 1, 936, "Microsoft YaHei", 10, 0, 0, text), 0);
    ASSERT_GE(sent.size(), 2u);
    std::u16string joined;
    int32_t seq = 0;
    for (const auto& p : sent) {
        // Each piece stays within the signed packet limit and decodes on its own with the shared
        // key.
        EXPECT_LE(p.size(), jx::PACKET_MAX_SIGNED);
        TChatMessageReqCtrl in;
        in.SetSecret(TestKey());
        ASSERT_EQ(in.Decode(p.data(), p.size()), 0);
        // Pieces take consecutive sequence numbers 1, 2, ..., one per packet.
        EXPECT_EQ(in.Sequence, ++seq);
        ASSERT_FALSE(in.Text16.empty());
        // A piece ending in a high surrogate, with top bits 0xD800, would split a pair between
        // packets.
        EXPECT_NE(in.Text16.back() & 0xFC00, 0xD800) << "surrogate pair split";
        joined += in.Text16;
    }
    EXPECT_EQ(joined, text);
}

// UTF-8 text, code page 65001, of at least 9000 bytes with multi-byte sequences needs three or
// more packets.
TEST_F(ChatMgmtTest, LongEightBitTextIsCutBetweenCharacters) {
    auto id = Create();
    sent.clear();
    std::string text;
    while (text.size() < 9000) text += "caf\xC3\xA9 \xE6\xBC\xA2\xE5\xAD\x97 ";
    ASSERT_EQ(mgmt.SendChatMessage(id.data(), 1, 65001, "Arial", 10, 0, 0, text), 0);
    ASSERT_GE(sent.size(), 3u);
    std::string joined;
    for (const auto& p : sent) {
        TChatMessageReqCtrl in;
        in.SetSecret(TestKey());
        ASSERT_EQ(in.Decode(p.data(), p.size()), 0);
        ASSERT_FALSE(in.Text8.empty());
        // A byte whose top two bits are 10 continues a sequence, so a piece starting with one
        // would have been cut inside a character.
        EXPECT_NE(uint8_t(in.Text8.front()) & 0xC0, 0x80) << "piece starts inside a character";
        joined += in.Text8;
    }
    EXPECT_EQ(joined, text);
}

// The session comes from an invitation with members {10002, 10003}, to which the own number is
// appended.
TEST_F(ChatMgmtTest, SecedeNoticesRemoveMembersAndUnknownOnesChangeNothing) {
    Bytes sid(16, 0x31);
    Feed(Invite(sid, 10002, {10002, 10003}));
    auto secede = [&](int32_t who) {
        return Build(PKT_CHAT_SECEDE, 0, [&](jx::PacketWriter& w) {
            w.AddInt32(33, 900).Add(34, sid.data(), 16).AddInt32(3, uint32_t(who));
        });
    };
    // 10009 is not a member, so its notice raises no event and changes no list.
    Feed(secede(10009));
    EXPECT_EQ(events.size(), 1u);
    Feed(secede(10002));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(+Rec<TMemberLeftRec>(events[1]).Number, 10002);
    TChatSessionRec rec;
    ASSERT_TRUE(mgmt.GetSession(sid.data(), rec));
    // Removing 10002 keeps the other members in their order: 10003, then kOwn.
    ASSERT_EQ(rec.MemberCount, 2);
    EXPECT_EQ(rec.Members[0], 10003);
    EXPECT_EQ(rec.Members[1], kOwn);

    // Disengage closes the session.
    Feed(Build(PKT_CHAT_DISENGAGE, 0,
               [&](jx::PacketWriter& w) { w.AddInt32(33, 900).Add(34, sid.data(), 16); }));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].id, CE_SessionClosed);
    EXPECT_EQ(mgmt.SessionCount(), 0);
}

TEST_F(ChatMgmtTest, SecondFileOfferWhilePendingRaisesNothing) {
    auto id = Create();
    auto offer = Build(PKT_FILE_INVITE_REQ, 0, [&](jx::PacketWriter& w) {
        w.AddInt32(33, 500).Add(34, id.data(), 16).AddInt32(35, 10002).AddText(39, "a.txt");
        w.AddInt32(40, 0);
    });
    Feed(offer);
    // The same offer while the first is still pending raises no event: events are Create's plus
    // one.
    Feed(offer);
    ASSERT_EQ(events.size(), 2u);
    auto ev = Rec<TFileInviteRec>(events[1]);
    EXPECT_STREQ(ev.FileName, "a.txt");
    EXPECT_EQ(+ev.Sender, 10002);

    // Own offers send the name without folder.
    auto id2 = Create(501);
    sent.clear();
    ASSERT_EQ(mgmt.SendFile(id2.data(), "/home/u/docs/report.pdf"), 0);
    // Only the part after the last '/' goes out, so "/home/u/docs/report.pdf" is sent as
    // "report.pdf".
    EXPECT_EQ(testing::Find(Parse(sent[0]), 39)->AsText(), "report.pdf");
}

TEST_F(ChatMgmtTest, PresenceAndFriendPacketsRaiseTheirEvents) {
    // Three packets are fed; each raises one event, in the order they arrive.
    Feed(Build(PKT_ONLINE_STATUS, 0,
               [](jx::PacketWriter& w) { w.AddInt32(35, 10002).AddByte(44, 5).AddByte(45, 1); }));
    Feed(Build(PKT_ADD_FRIEND_REQ, 0, [](jx::PacketWriter& w) {
        w.AddInt32(35, 10002).AddInt32(36, kOwn).AddText16(5, u"hi there");
    }));
    Feed(Build(PKT_ADD_FRIEND_NAK, 0, [](jx::PacketWriter& w) {
        w.AddInt32(35, kOwn).AddInt32(36, 10003).AddInt32(9, 25);
    }));
    ASSERT_EQ(events.size(), 3u);
    auto st = Rec<TFriendStatusRec>(events[0]);
    EXPECT_EQ(+st.Number, 10002);
    EXPECT_EQ(+st.State, 5);
    // Byte attribute 45 becomes ReplyWanted.
    EXPECT_EQ(+st.ReplyWanted, 1);
    auto rq = Rec<TAddFriendRequestRec>(events[1]);
    EXPECT_EQ(+rq.Asker, 10002);
    EXPECT_EQ(std::u16string(rq.Text), u"hi there");
    auto rs = Rec<TAddFriendResultRec>(events[2]);
    EXPECT_EQ(+rs.Result, 25);
    EXPECT_EQ(+rs.Number, 10003);

    // Answers: accepted is 79 (asker, own); refused is 80 with 25.
    mgmt.AnswerAddAsFriendReq(true, 10002);
    mgmt.AnswerAddAsFriendReq(false, 10002);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][0], PKT_ADD_FRIEND_ACK);
    EXPECT_EQ(Types(sent[0]), (std::vector<uint8_t>{35, 36}));
    EXPECT_EQ(testing::Find(Parse(sent[0]), 35)->AsInt32(), 10002);
    EXPECT_EQ(testing::Find(Parse(sent[0]), 36)->AsInt32(), kOwn);
    EXPECT_EQ(sent[1][0], PKT_ADD_FRIEND_NAK);
    EXPECT_EQ(testing::Find(Parse(sent[1]), 9)->AsInt32(), 25);
}

// Two sessions are established so that SecedeAll has two to leave.
TEST_F(ChatMgmtTest, SecedeAllLeavesEverySessionLastFirst) {
    auto a = Create(1);
    auto b = Create(2);
    sent.clear();
    mgmt.SecedeAll();
    // One secede per session, after which the table is empty and both ids answer 80.
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& p : sent) EXPECT_EQ(p[0], PKT_CHAT_SECEDE);
    EXPECT_EQ(mgmt.SessionCount(), 0);
    EXPECT_EQ(mgmt.SecedeSession(a.data()), 80);
    EXPECT_EQ(mgmt.SecedeSession(b.data()), 80);
}

// Start runs the manager's own loop; packets queued with AddPacket are handled there, not on the
// test thread.
TEST_F(ChatMgmtTest, ThreadHandlesQueuedPacketsAndStops) {
    mgmt.Start();
    for (int i = 0; i < 50; ++i) {
        Bytes p = Build(PKT_ONLINE_STATUS, 0, [&](jx::PacketWriter& w) {
            w.AddInt32(35, uint32_t(20000 + i)).AddByte(44, 1);
        });
        mgmt.AddPacket(p.data(), p.size());
    }
    {
        std::unique_lock lk(mu);
        // The 30 second wait is under `mu`, which the event hook also takes, so `events` is read
        // consistently.
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return events.size() == 50; }));
        // Numbers 20000 to 20049 come out in the order they were queued.
        for (int i = 0; i < 50; ++i) EXPECT_EQ(+Rec<TFriendStatusRec>(events[i]).Number, 20000 + i);
    }
    // Stop ends the loop, after which Finished reports true.
    mgmt.Stop();
    EXPECT_TRUE(mgmt.Finished());
}

// A separate manager with its own state: its event hook throws for state 9 to check that the loop
// survives a failing host.
TEST(ChatMgmtThread, AFailingHandlerIsLoggedAndTheLoopGoesOn) {
    TChatMgmt m;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> logs;
    std::vector<int32_t> states;
    m.SetLogMethod([&](uint8_t, const std::string& text) {
        std::lock_guard lk(mu);
        logs.push_back(text);
    });
    m.SetKey(TestKey());
    m.SetEventMethod([&](int32_t, const void* d, int32_t) {
        TFriendStatusRec r;
        std::memcpy(&r, d, sizeof r);
        // The throw happens before the lock is taken, so `mu` is not held when the exception
        // leaves the hook.
        if (r.State == 9) throw std::runtime_error("host failed");
        std::lock_guard lk(mu);
        states.push_back(r.State);
        cv.notify_all();
    });
    m.Start();
    // State 9 fails first; state 4, queued after it, must still be handled.
    for (uint8_t state : {9, 4}) {
        Bytes p = Build(PKT_ONLINE_STATUS, 0,
                        [&](jx::PacketWriter& w) { w.AddInt32(35, 10002).AddByte(44, state); });
        m.AddPacket(p.data(), p.size());
    }
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return !states.empty(); }));
    // Only state 4 was recorded, so the failed packet raised nothing and the next one was handled.
    EXPECT_EQ(states, std::vector<int32_t>{4});
    bool logged = false;
    for (const auto& l : logs)
        logged |= l.find("ProceedMessage Error: host failed") != std::string::npos;
    EXPECT_TRUE(logged);
    // `mu` is released before Stop; the log and event hooks both lock it.
    lk.unlock();
    m.Stop();
}

// ---------------------------------------------------------------- acknowledgements kept

struct Wire {
    // Packets handed to this wire's send method, in order.
    std::vector<Bytes> packets;
    TAckLedger::SendMethod Send() {
        return [this](const uint8_t* p, size_t n) { packets.emplace_back(p, p + n); };
    }
};

// The receiver's program went on after its link dropped: what it stored meanwhile, and
// what it acknowledged into the dead link shortly before its manager stopped, goes out
// at the same user's next registration, byte for byte; never for another user.
TEST(AckLedgerTest, WhatWasNotDeliveredGoesOutAtTheUsersNextRegistration) {
    auto now = std::chrono::steady_clock::time_point{};
    // The clock is the test's `now`, moved by hand; 120 seconds is the window used below.
    TAckLedger ledger([&] { return now; }, std::chrono::seconds(120));
    TAckLedger::Key key{}, otherKey{};
    std::copy_n(TestKey(), 16, key.begin());
    otherKey.fill(7);
    // Four acknowledgement byte strings told apart by byte 1, so the checks can follow each one.
    const Bytes ack1{67, 1, 0, 4}, ack2{67, 2, 0, 4}, ack3{67, 3, 0, 4}, old{67, 9, 0, 4};

    Wire first;
    const uint64_t link1 = ledger.Attach(kOwn, key, first.Send());
    const uint32_t rOld = ledger.Hold(kOwn, key, old);
    // Stored with the link live, `old` goes out at once at time 0.
    EXPECT_EQ(ledger.Stored(rOld, true), 0);
    // With the detach at 230 seconds, `old` was sent 230 seconds before it, beyond the 120 second
    // window, so it is not sent again.
    now += std::chrono::seconds(200);  // long before the link dropped: it arrived
    const uint32_t r1 = ledger.Hold(kOwn, key, ack1);
    const uint32_t r2 = ledger.Hold(kOwn, key, ack2);
    const uint32_t r3 = ledger.Hold(kOwn, key, ack3);
    // ack1 goes out at 200 seconds, 30 seconds before the detach and inside the window, so it is
    // sent again at the next registration.
    EXPECT_EQ(ledger.Stored(r1, true), 0);  // into the link the service already closed
    EXPECT_EQ((std::vector<Bytes>{old, ack1}), first.packets);
    now += std::chrono::seconds(30);
    ledger.Detach(link1);
    EXPECT_EQ(ledger.Stored(r2, true), 0);   // logged out
    EXPECT_EQ(ledger.Stored(r3, false), 0);  // could not be stored: never acknowledged
    // Two wait: ack1 and ack2. ack3 was dropped by the false report.
    EXPECT_EQ(ledger.Waiting(kOwn), 2u);

    // Another user, or the same number with another key, gets none of it.
    Wire other, otherUser;
    // Matching needs both the number and the key; each wrong one attaches and detaches and
    // receives nothing.
    ledger.Detach(ledger.Attach(kOwn, otherKey, other.Send()));
    ledger.Detach(ledger.Attach(10002, key, otherUser.Send()));
    EXPECT_TRUE(other.packets.empty());
    EXPECT_TRUE(otherUser.packets.empty());

    Wire second;
    ledger.Attach(kOwn, key, second.Send());
    // The same number with the same key receives ack1 then ack2, byte for byte, and nothing is
    // left waiting.
    EXPECT_EQ((std::vector<Bytes>{ack1, ack2}), second.packets);
    EXPECT_EQ(ledger.Waiting(kOwn), 0u);
    // Each receipt counts once.
    EXPECT_EQ(ledger.Stored(r2, true), 80);
    EXPECT_EQ(ledger.Stored(r3, true), 80);
    EXPECT_EQ(second.packets.size(), 2u);
}

// A reconnect sends again only the acknowledgements the old link is not known to have
// carried: those sent before a keep-alive that the service answered arrived (the link is
// one ordered stream), those after it, or after an unanswered one, may not have.
TEST(AckLedgerTest, AReconnectSendsAgainOnlyWhatNoAnsweredKeepAliveFollowed) {
    auto now = std::chrono::steady_clock::time_point{};
    TAckLedger ledger([&] { return now; }, std::chrono::seconds(120));
    TAckLedger::Key key{};
    // Distinct acknowledgements differ only in byte 1.
    auto ack = [](uint8_t n) { return Bytes{67, n, 0, 4}; };

    Wire first;
    const uint64_t link = ledger.Attach(kOwn, key, first.Send());
    // 4000 % 251 is 235, so acks 1 to 235 are sent before the first keep-alive.
    for (uint8_t i = 1; i <= 4000 % 251; ++i)
        ASSERT_EQ(ledger.Stored(ledger.Hold(kOwn, key, ack(i)), true), 0);
    // Probe marks the point a keep-alive went out on this link.
    ledger.Probe(link);  // keep-alive after the first batch
    for (uint8_t i = 200; i < 203; ++i)
        ASSERT_EQ(ledger.Stored(ledger.Hold(kOwn, key, ack(i)), true), 0);
    ledger.Probe(link);  // a second keep-alive, never answered: the link died
    ASSERT_EQ(ledger.Stored(ledger.Hold(kOwn, key, ack(250)), true), 0);
    // Answering the first keep-alive proves acks 1 to 235 arrived; the later 200 to 202 and 250
    // remain unproven.
    ledger.Answered(link);                                         // the first keep-alive's answer
    // Answered on a link of another key leaves `link` untouched.
    ledger.Answered(ledger.Attach(kOwn, TAckLedger::Key{1}, {}));  // another link's: nothing
    // Only 10 seconds pass, all inside the window, so the keep-alive answer alone decides what is
    // sent again.
    now += std::chrono::seconds(10);
    ledger.Detach(link);

    Wire second;
    ledger.Attach(kOwn, key, second.Send());
    // Byte strings 200 to 202 also occur in the first batch, but only the later holds are unproven
    // and sent again.
    EXPECT_EQ(second.packets, (std::vector<Bytes>{ack(200), ack(201), ack(202), ack(250)}));
    // The first link carried all 235 + 4 = 239 acknowledgements.
    EXPECT_EQ(first.packets.size(), size_t(4000 % 251 + 4));
}

// A host that never says it stored anything cannot make the ledger grow without end.
TEST(AckLedgerTest, KeepsAtMostItsCapacitySentOnesGoingFirst) {
    // Default ledger, with its built-in capacity.
    TAckLedger ledger;
    TAckLedger::Key key{};
    Wire wire;
    ledger.Attach(kOwn, key, wire.Send());
    // One acknowledgement is sent at once, so it is the first entry that may be evicted.
    const uint32_t sent = ledger.Hold(kOwn, key, {67});
    ASSERT_EQ(ledger.Stored(sent, true), 0);
    const uint32_t oldest = ledger.Hold(kOwn, key, {67});
    uint32_t last = 0;
    // `oldest` plus kCapacity - 1 more makes kCapacity unsent entries, plus the sent one.
    for (size_t i = 0; i < TAckLedger::kCapacity - 1; ++i) last = ledger.Hold(kOwn, key, {67});
    // The sent one made room; the oldest still held is there.
    EXPECT_EQ(ledger.Stored(oldest, true), 0);
    last = ledger.Hold(kOwn, key, {67});
    for (size_t i = 0; i < 3; ++i) last = ledger.Hold(kOwn, key, {67});
    // Four more holds evict the now sent `oldest`, then the three oldest unsent ones. Receipts are
    // taken as consecutive, so oldest + 1, the first of them, is gone.
    EXPECT_EQ(ledger.Stored(oldest + 1, true), 80);  // made room at last
    EXPECT_EQ(ledger.Stored(last, true), 0);
}

// The chat manager is made anew at each login: a receipt taken from the old one still
// names its own message, never one the new manager received.
TEST(AckLedgerTest, AReceiptOutlivesTheManagerThatMadeIt) {
    // One ledger is shared by both managers, so receipts outlive the manager that issued them.
    auto ledger = std::make_shared<TAckLedger>();
    std::array<uint8_t, 16> id{};
    id[0] = 5;
    auto message = [&](int32_t seq) {
        TChatMessageReqCtrl peer;
        peer.SetSecret(TestKey());
        peer.Sender = 10002;
        peer.Text8 = "hello";
        peer.GetData()->SessionId = id;
        peer.GetData()->MessageCount = uint32_t(seq);
        const int n = peer.BuildRequest(uint8_t(seq));
        return Bytes(peer.GetSendBuffer(), peer.GetSendBuffer() + n);
    };
    auto invite = Build(PKT_CHAT_INVITE_REQ, 4, [&](jx::PacketWriter& w) {
        w.AddInt32(33, 900).Add(34, id.data(), 16).AddInt32(35, 10002).AddInt32(36, kOwn);
        w.BeginVendor(46);
        w.AddVendorInt32(47, 10002);
        w.AddVendorInt32(47, kOwn);
        w.EndVendor();
    });
    // Configures a manager on the shared ledger, feeds the invitation and one message, and returns
    // the receipt the host took.
    auto receive = [&](TChatMgmt& m, Wire& wire, int32_t seq) {
        uint32_t receipt = 0;
        m.SetTerminalId(kOwn);
        m.SetKey(TestKey());
        m.SetAckLedger(ledger);
        m.SetSendMethod(wire.Send());
        m.SetMessageMethod([&](const void*, int32_t, uint32_t r) {
            receipt = r;
            return true;
        });
        m.AttachAcks();
        m.HandlePacket(invite.data(), invite.size());
        const Bytes p = message(seq);
        m.HandlePacket(p.data(), p.size());
        return receipt;
    };
    Wire oldWire, newWire;
    auto before = std::make_unique<TChatMgmt>();
    // The old manager's packets, including its invitation answer, go to oldWire, which is never
    // read.
    const uint32_t r1 = receive(*before, oldWire, 1);
    before->Stop();
    before.reset();
    TChatMgmt after;
    const uint32_t r2 = receive(after, newWire, 2);
    ASSERT_NE(r1, 0u);
    // Receipts from different managers must not collide, or r1 could name the new manager's
    // message.
    EXPECT_NE(r1, r2);
    newWire.packets.clear();  // the invitation's answer
    // The new manager sends the old receipt's acknowledgement: sequence 1, on the new wire.
    EXPECT_EQ(after.MessageStored(r1, true), kResultDone);
    ASSERT_EQ(newWire.packets.size(), 1u);
    EXPECT_EQ(testing::Find(Parse(newWire.packets[0]), 38)->AsInt32(), 1);
    // Its own receipt then gives sequence 2, a separate acknowledgement.
    EXPECT_EQ(after.MessageStored(r2, true), kResultDone);
    ASSERT_EQ(newWire.packets.size(), 2u);
    EXPECT_EQ(testing::Find(Parse(newWire.packets[1]), 38)->AsInt32(), 2);
}

}  // namespace
}  // namespace morvandel::chat
