// The call client's events read once into typed records: what is taken, what
// is refused (with a log line) and that nothing is read past the record.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parlovine/Parlovine.h"
#include "parlovine_model/ChatEventRecords.h"

namespace parlovine {
namespace {

// What one decode produced: the event when it was taken, and every log line the decoder wrote, in
// the order written.
struct Decoded {
    std::optional<TChatEvent> event;
    std::vector<std::string> logs;
};

// Decodes from a heap copy of exactly `len` bytes, so that AddressSanitizer sees
// any read past the record.
Decoded Decode(int32_t type, const void* data, size_t len) {
    Decoded out;
    // With null data or a zero length nothing is copied, so the decoder gets a null pointer just
    // as it would from the call client; the copy lives until the decode returns.
    std::unique_ptr<uint8_t[]> copy;
    if (data != nullptr && len > 0) {
        copy = std::make_unique<uint8_t[]>(len);
        std::memcpy(copy.get(), data, len);
    }
    // The log callback only collects lines, so a refusal can be checked by its text; the length is
    // cast to the int32_t the decoder takes.
    out.event =
        DecodeChatEvent(type, copy.get(), static_cast<int32_t>(len),
                        [&](int32_t, const std::string& line) { out.logs.push_back(line); });
    return out;
}

// A fixed-size record must arrive at exactly its size: one byte short or one over is refused with
// a log line. Events whose data is never read, or that this decoder does not handle, are decided
// by their type alone.
TEST(ChatEvents, FixedRecordsAreTakenAtTheirSizeOnly) {
    // The checks below expect ReplyWanted 1, Number 1234 and State 3 from these three values.
    const ::TFriendStatusRec status{1, 1234, 3};
    ::TMemberLeftRec left{};
    std::memset(left.SessionId, 9, 16);
    left.Number = 77;
    const ::TAddFriendResultRec result{17, 99};
    // Zero bytes, enough for every oversized case; their content is never what a case checks.
    const uint8_t junk[2000] = {};
    struct Case {
        const char* what;
        int32_t type;
        const void* data;
        size_t len;
        bool taken;
        bool logged;
    } cases[] = {
        {"status", ::CE_FriendStatus, &status, sizeof status, true, false},
        {"status one short", ::CE_FriendStatus, &status, sizeof status - 1, false, true},
        {"status one over", ::CE_FriendStatus, junk, sizeof status + 1, false, true},
        {"status without data", ::CE_FriendStatus, nullptr, 0, false, true},
        {"member left", ::CE_MemberLeft, &left, sizeof left, true, false},
        {"friend answer", ::CE_AddFriendResult, &result, sizeof result, true, false},
        {"login short", ::LE_LoginSuccess, junk, sizeof(::TLoginInfo) - 1, false, true},
        {"login oversized", ::LE_LoginSuccess, junk, sizeof junk, false, true},
        {"login", ::LE_LoginSuccess, junk, sizeof(::TLoginInfo), true, false},
        // Data never read: taken whatever comes with them.
        {"logout", ::LE_Logout, junk, 3, true, false},
        {"call ended", ::LE_TalkEnd, nullptr, 0, true, false},
        {"call admitted", ::LE_CallAdmitted, junk, 8, true, false},
        // Not handled here: dropped quietly.
        {"login failed", ::LE_LoginFail, junk, 4, false, false},
        {"call in", ::LE_NotifyCallin, junk, 8, false, false},
        {"unknown", 60, junk, 8, false, false},
    };
    // Each case reports its name through SCOPED_TRACE, so a failing row is named in the output.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = Decode(c.type, c.data, c.len);
        EXPECT_EQ(d.event.has_value(), c.taken);
        EXPECT_EQ(!d.logs.empty(), c.logged);
        if (c.logged && !d.logs.empty()) {
            // A refusal's first line starts with "Event <type> dropped: ", for example "Event 51
            // dropped: " for a chat message further down; rfind at position 0 checks only the
            // prefix.
            EXPECT_EQ(d.logs[0].rfind("Event " + std::to_string(c.type) + " dropped: ", 0), 0u)
                << d.logs[0];
        }
        if (d.event) {
            EXPECT_EQ(d.event->Type, c.type);
        }
    }

    // A negative length is refused before any byte is read, here with no log callback passed, so
    // the refusal must not need one.
    EXPECT_FALSE(DecodeChatEvent(::CE_FriendStatus, &status, -1));

    const auto s = Decode(::CE_FriendStatus, &status, sizeof status).event;
    // std::get throws when the variant holds another alternative, so a record decoded into the
    // wrong type fails here.
    const auto& rec = std::get<TFriendStatusEvent>(s->Data);
    EXPECT_EQ(rec.Number, 1234);
    EXPECT_EQ(rec.State, 3);
    EXPECT_EQ(rec.ReplyWanted, 1);
    // A status event carries no session, so SessionId() is null; the member-left record below has
    // one.
    EXPECT_EQ(s->SessionId(), nullptr);
    const auto l = Decode(::CE_MemberLeft, &left, sizeof left).event;
    ASSERT_NE(l->SessionId(), nullptr);
    // Byte 15 is the last of the 16 set to 9, so the whole id was taken.
    EXPECT_EQ(l->SessionId()[15], 9);
    EXPECT_EQ(std::get<TMemberLeftEvent>(l->Data).Number, 77);
}

// Members are read only as far as MemberCount says, and only when every counted member arrived;
// each case sets the count and the byte length handed over.
TEST(ChatEvents, InvitationTakesOnlyTheMembersThatArrived) {
    ::TSessionInvitedRec rec{};
    rec.Inviter = 10002;
    rec.Members[0] = 10001;
    rec.Members[1] = 10002;
    rec.Members[2] = 10003;
    // head is the number of bytes before the first member; each member takes 4 bytes, so head + 8
    // holds exactly two.
    constexpr size_t head = offsetof(::TSessionInvitedRec, Members);
    struct Case {
        uint8_t count;
        size_t len;
        std::optional<size_t> members;  // nullopt: refused
    } cases[] = {
        {2, head + 8, 2},
        {0, head, 0},
        {2, head + 12, 2},                  // more sent than counted: the count holds
        {3, head + 8, std::nullopt},        // counted more than sent
        {2, head + 7, std::nullopt},        // a member cut in two
        {255, sizeof rec, 255},             // every member of a full record
        {1, sizeof rec + 4, std::nullopt},  // longer than the type
        {0, head - 1, std::nullopt},        // no room for the head
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " in " + std::to_string(c.len));
        rec.MemberCount = c.count;
        std::vector<uint8_t> bytes(c.len, 0);
        // Copies as much of the record as fits; bytes past the record stay zero, so the longer
        // lengths hand over zero padding.
        std::memcpy(bytes.data(), &rec, std::min(c.len, sizeof rec));
        const Decoded d = Decode(::CE_SessionInvited, bytes.data(), bytes.size());
        // ASSERT rather than EXPECT, because the variant is read below.
        ASSERT_EQ(d.event.has_value(), c.members.has_value());
        if (!c.members) {
            EXPECT_FALSE(d.logs.empty());
            continue;
        }
        const auto& e = std::get<TSessionInvitedEvent>(d.event->Data);
        EXPECT_EQ(e.Inviter, 10002);
        ASSERT_EQ(e.Members.size(), *c.members);
        // Members[1] is read only when at least two were taken; with 255, members 0 to 2 keep
        // their values and the rest are zero.
        if (*c.members >= 2) {
            EXPECT_EQ(e.Members[1], 10002);
        }
    }
}

// The decoded message must own copies of its font name and text, because the caller's buffers are
// overwritten right after the decode. Wide text is UTF-16 with TextLen in bytes; narrow text is
// UTF-8.
TEST(ChatEvents, MessageOwnsItsTextsAndRefusesGarbledOnes) {
    std::string font = "Sans";
    std::u16string text = u"hello \U0001F600 wörld";
    ::TChatMessageInfo rec{};
    std::memset(rec.SessionId, 7, 16);
    rec.Sender = 4321;
    rec.Kind = 2;
    rec.IsWide = 1;
    rec.FontName = font.c_str();
    rec.FontSize = 10;
    rec.FontColor = 0x123456;
    // TextLen counts bytes, two per UTF-16 unit, so the emoji's surrogate pair adds 4.
    rec.TextLen = static_cast<uint16_t>(text.size() * 2);
    rec.Text = text.c_str();
    auto d = Decode(::CE_ChatMessage, &rec, sizeof rec);
    ASSERT_TRUE(d.event);
    // The caller's buffers go away.
    font.assign(font.size(), 'x');
    text.assign(text.size(), u'x');
    const auto& m = std::get<TChatMessageEvent>(d.event->Data);
    EXPECT_EQ(m.Sender, 4321);
    EXPECT_EQ(m.Kind, 2);
    EXPECT_EQ(m.FontName, "Sans");
    EXPECT_EQ(m.FontColor, 0x123456);
    EXPECT_EQ(m.Text, u"hello \U0001F600 wörld");
    EXPECT_EQ(d.event->SessionId()[0], 7);

    // Narrow texts are UTF-8.
    const std::string narrow = "caf\xC3\xA9";
    // With IsWide 0, TextLen is the UTF-8 byte count: 5 here for four characters.
    rec.IsWide = 0;
    rec.Text = narrow.c_str();
    rec.TextLen = static_cast<uint16_t>(narrow.size());
    d = Decode(::CE_ChatMessage, &rec, sizeof rec);
    ASSERT_TRUE(d.event);
    EXPECT_EQ(std::get<TChatMessageEvent>(d.event->Data).Text, u"café");

    // A font name without its end is cut where the call client cuts it.
    const std::string longFont(400, 'F');
    rec.FontName = longFont.c_str();
    d = Decode(::CE_ChatMessage, &rec, sizeof rec);
    ASSERT_TRUE(d.event);
    // The 400 'F's are cut to kMaxEventFontName characters rather than read up to their
    // terminator.
    EXPECT_EQ(std::get<TChatMessageEvent>(d.event->Data).FontName.size(), kMaxEventFontName);

    struct Bad {
        const char* what;
        uint8_t wide;
        uint16_t len;
        const void* text;
        size_t recordLen;
    } bad[] = {
        {"length without text", 1, 4, nullptr, sizeof rec},
        {"half a wide unit", 1, 3, u"ab", sizeof rec},
        {"record cut short", 1, 2, u"a", sizeof rec - 1},
        {"record too long", 1, 2, u"a", sizeof rec + 1},
    };
    // Each bad shape must be dropped with exactly one log line, prefixed with the chat message's
    // type.
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        // rec keeps the long font name from above; only the text fields and the record length
        // change from case to case.
        rec.IsWide = b.wide;
        rec.TextLen = b.len;
        rec.Text = b.text;
        std::vector<uint8_t> bytes(b.recordLen, 0);
        std::memcpy(bytes.data(), &rec, std::min(b.recordLen, sizeof rec));
        d = Decode(::CE_ChatMessage, bytes.data(), bytes.size());
        EXPECT_FALSE(d.event);
        ASSERT_EQ(d.logs.size(), 1u);
        EXPECT_EQ(d.logs[0].rfind("Event 51 dropped: ", 0), 0u) << d.logs[0];
    }

    // An empty message has no text pointer at all.
    rec.FontName = nullptr;
    rec.Text = nullptr;
    rec.TextLen = 0;
    d = Decode(::CE_ChatMessage, &rec, sizeof rec);
    ASSERT_TRUE(d.event);
    EXPECT_TRUE(std::get<TChatMessageEvent>(d.event->Data).Text.empty());
    // A bare TChatMessageInfo record carries no receipt, so Receipt stays 0.
    EXPECT_EQ(std::get<TChatMessageEvent>(d.event->Data).Receipt, 0u) << "nothing to confirm";
}

// The program hands a received message in with the call client's receipt; the receipt is
// read even from a record that is then dropped, so that it is still named.
TEST(ChatEvents, AMessageDeliveredWithItsReceiptKeepsIt) {
    const std::u16string text = u"stored?";
    // TChatMessageDelivery wraps the message record together with a receipt; the decoder tells the
    // two shapes apart by length, either sizeof the bare record or sizeof the delivery.
    TChatMessageDelivery delivery{};
    delivery.Message.IsWide = 1;
    delivery.Message.TextLen = static_cast<uint16_t>(text.size() * 2);
    delivery.Message.Text = text.c_str();
    delivery.Receipt = 0xC0FFEE;
    const auto d = Decode(::CE_ChatMessage, &delivery, sizeof delivery);
    ASSERT_TRUE(d.event);
    EXPECT_EQ(std::get<TChatMessageEvent>(d.event->Data).Receipt, 0xC0FFEEu);
    EXPECT_EQ(std::get<TChatMessageEvent>(d.event->Data).Text, text);
    EXPECT_EQ(ChatReceiptOf(::CE_ChatMessage, &delivery, sizeof delivery), 0xC0FFEEu);

    delivery.Message.TextLen = 3;  // half a wide unit: dropped
    EXPECT_FALSE(Decode(::CE_ChatMessage, &delivery, sizeof delivery).event);
    // ChatReceiptOf reads the receipt without judging the message, so a message that was refused
    // still has a receipt to report as not stored.
    EXPECT_EQ(ChatReceiptOf(::CE_ChatMessage, &delivery, sizeof delivery), 0xC0FFEEu);
    // Between the two shapes, or another event: no receipt, and not taken.
    std::vector<uint8_t> between(sizeof delivery - 1, 0);
    EXPECT_FALSE(Decode(::CE_ChatMessage, between.data(), between.size()).event);
    // A length between the two shapes matches neither, so no receipt is read.
    EXPECT_EQ(ChatReceiptOf(::CE_ChatMessage, between.data(), int32_t(between.size())), 0u);
    // Other event types never yield a receipt, even at the delivery's length.
    EXPECT_EQ(ChatReceiptOf(::CE_MessageResult, &delivery, sizeof delivery), 0u);
}

// Fixed text arrays filled to the end with no terminator are taken up to the array's size and no
// further: 64 units of Text, and every byte of FileName.
TEST(ChatEvents, TextsThatFillTheirArrayStayInside) {
    ::TAddFriendRequestRec req{};
    req.Asker = 55;
    for (char16_t& c : req.Text) c = u'q';  // no terminator
    auto d = Decode(::CE_AddFriendRequest, &req, sizeof req);
    ASSERT_TRUE(d.event);
    EXPECT_EQ(std::get<TAddFriendRequestEvent>(d.event->Data).Text, std::u16string(64, u'q'));

    ::TFileInviteRec file{};
    std::memset(file.FileName, 'n', sizeof file.FileName);
    d = Decode(::CE_FileInvite, &file, sizeof file);
    ASSERT_TRUE(d.event);
    EXPECT_EQ(std::get<TFileInviteEvent>(d.event->Data).FileName.size(), sizeof file.FileName);
}

// Put returns a distinct key for each event. Take hands the event out once, after which its key
// gives nothing; a key that names no waiting event also gives nothing.
TEST(ChatEvents, InboxHandsEachEventOutOnce) {
    TEventInbox inbox;
    const uint64_t a = inbox.Put({::LE_Logout, TLogoutEvent{}});
    const uint64_t b = inbox.Put({::CE_FriendStatus, TFriendStatusEvent{0, 5, 1}});
    EXPECT_NE(a, b);
    EXPECT_EQ(inbox.Size(), 2u);
    auto got = inbox.Take(b);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<TFriendStatusEvent>(got->Data).Number, 5);
    EXPECT_FALSE(inbox.Take(b));
    EXPECT_TRUE(inbox.Take(a));
    EXPECT_FALSE(inbox.Take(999));
}

// PutDoEvent runs on the call client's threads: events put at once from several
// threads are each handed out once, with what each thread put.
TEST(ChatEvents, InboxTakesEventsFromManyThreads) {
    // Each thread puts 500 events numbered t*500+i, so every Number is distinct and shows which
    // thread put it; Take by the returned key must give back that exact event.
    TEventInbox inbox;
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::vector<uint64_t>> keys(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // keys[t] is written only by thread t, so the vectors need no lock; join makes them
        // visible to the checks below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                keys[t].push_back(
                    inbox.Put({::CE_FriendStatus, TFriendStatusEvent{0, t * kEach + i, 1}}));
        });
    }
    for (auto& th : threads) th.join();
    // 2000 events waiting, so no put overwrote another under the same key.
    EXPECT_EQ(inbox.Size(), size_t{kThreads * kEach});
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            auto e = inbox.Take(keys[t][i]);
            ASSERT_TRUE(e);
            EXPECT_EQ(std::get<TFriendStatusEvent>(e->Data).Number, t * kEach + i);
        }
    }
    // Every event was taken, so none is left behind.
    EXPECT_EQ(inbox.Size(), 0u);
}

}  // namespace
}  // namespace parlovine
