// Two (or three) clients chatting through the local service on loopback.
#include <gtest/gtest.h>

#include <set>

#include "TwoClients.h"

namespace morvandel::chat {
namespace {

using testing::ChatWorld;
using testing::HostEvent;
using Id = std::array<uint8_t, 16>;

constexpr int A = 0, B = 1, C = 2;

// Latin, CJK and characters outside the Basic Multilingual Plane: 2,000 characters.
std::u16string MixedText() {
    const std::u16string pieces[] = {u"Hello, ", u"\u4F60\u597D\u4E16\u754C", u" \U0001F600",
                                     u"\U00020BB7\u6F22\u5B57", u" caf\u00E9 "};
    std::u16string text;
    size_t chars = 0;
    for (size_t i = 0; chars < 2000; ++i) {
        for (char16_t u : pieces[i % 5]) {
            if (chars >= 2000) break;
            text.push_back(u);
            // a high surrogate starts a character, its low half does not count again
            if ((u & 0xFC00) != 0xDC00) ++chars;
        }
    }
    if (!text.empty() && (text.back() & 0xFC00) == 0xD800) text.pop_back();
    return text;
}

Id Create(ChatWorld& w, int who) {
    Id id{};
    size_t from = w.HostFor(who).Size();
    EXPECT_EQ(w.Client(who).Chat()->CreateSession(id.data()), 0);
    auto e = w.HostFor(who).Wait(CE_SessionCreated, &from);
    EXPECT_TRUE(e.has_value());
    if (e) {
        EXPECT_EQ(+e->As<TSessionCreatedRec>().Result, 0);
    }
    return id;
}

// Invites and waits for the inviter's result; returns it.
int32_t Invite(ChatWorld& w, int from, const Id& id, int to) {
    size_t mark = w.HostFor(from).Size();
    EXPECT_EQ(w.Client(from).Chat()->InviteFriend(id.data(), ChatWorld::NumberOf(to)), 0);
    auto e = w.HostFor(from).Wait(CE_InviteResult, &mark);
    EXPECT_TRUE(e.has_value());
    return e ? e->As<TInviteResultRec>().Result : -1;
}

TEST(ChatEndToEnd, SessionMessagesInvitationsLeavingAndLogout) {
    ChatWorld w;
    ASSERT_TRUE(w.Login(A));
    ASSERT_TRUE(w.Login(B));
    Id id = Create(w, A);

    size_t bMark = 0;
    ASSERT_EQ(Invite(w, A, id, B), 0);
    auto invited = w.HostFor(B).Wait(CE_SessionInvited, &bMark);
    ASSERT_TRUE(invited);
    auto inv = invited->As<TSessionInvitedRec>();
    EXPECT_EQ(+inv.Inviter, 10001);
    EXPECT_EQ(std::memcmp(inv.SessionId, id.data(), 16), 0);
    ASSERT_EQ(+inv.MemberCount, 2);
    EXPECT_EQ(+inv.Members[0], 10001);
    EXPECT_EQ(+inv.Members[1], 10002);

    // A short message arrives as one event 51 with its font.
    ASSERT_EQ(w.Client(A).Chat()->SendChatMessage(id.data(), 1, 2052, true, "SimSun", 11, 0xFF, 1,
                                                  "", u"hi \u4F60\u597D", 0),
              0);
    auto first = w.HostFor(B).Wait(CE_ChatMessage, &bMark);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text16, u"hi \u4F60\u597D");
    EXPECT_EQ(first->font, "SimSun");
    auto info = first->As<TChatMessageInfo>();
    EXPECT_EQ(+info.Sender, 10001);
    EXPECT_EQ(+info.LanguageId, 2052);
    EXPECT_EQ(+info.FontSize, 11);
    EXPECT_EQ(+info.FontColor, 0xFF);
    EXPECT_EQ(+info.FontStyle, 1);

    // The 2,000-character text is more than one packet holds: it arrives whole,
    // in order, over consecutive events 51, each with the font.
    const std::u16string text = MixedText();
    ASSERT_EQ(w.Client(A).Chat()->SendChatMessage(id.data(), 1, 936, true, "Noto Sans CJK SC", 12,
                                                  0, 0, "", text, 0),
              0);
    std::u16string got;
    while (got.size() < text.size()) {
        auto e = w.HostFor(B).Wait(CE_ChatMessage, &bMark);
        ASSERT_TRUE(e) << "got " << got.size() << " of " << text.size() << " units";
        EXPECT_EQ(e->font, "Noto Sans CJK SC");
        got += e->text16;
    }
    EXPECT_EQ(got, text);
    // Each message was accepted: results 0 with sequence numbers 1, 2, ...
    size_t aMark = 0;
    for (int32_t seq = 1; seq <= 2; ++seq) {
        auto r = w.HostFor(A).Wait(CE_MessageResult, &aMark);
        ASSERT_TRUE(r);
        EXPECT_EQ(+r->As<TMessageResultRec>().Result, 0);
        EXPECT_EQ(+r->As<TMessageResultRec>().Sequence, seq);
    }

    // 8-bit text the other way.
    size_t aMsg = w.HostFor(A).Size();
    ASSERT_EQ(w.Client(B).Chat()->SendChatMessage(id.data(), 1, 1252, false, "Arial", 9, 0, 0,
                                                  "plain reply", u"", 0),
              0);
    auto reply = w.HostFor(A).Wait(CE_ChatMessage, &aMsg);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text8, "plain reply");
    EXPECT_EQ(+reply->As<TChatMessageInfo>().IsWide, 0);

    // B leaves: A sees member 10002 go; B's session is gone.
    size_t aLeft = w.HostFor(A).Size();
    ASSERT_EQ(w.Client(B).Chat()->SecedeSession(id.data()), 0);
    auto left = w.HostFor(A).Wait(CE_MemberLeft, &aLeft);
    ASSERT_TRUE(left);
    EXPECT_EQ(+left->As<TMemberLeftRec>().Number, 10002);
    EXPECT_EQ(w.Client(B).Chat()->SecedeSession(id.data()), 80);

    // Re-invited, B joins again and gets messages.
    ASSERT_EQ(Invite(w, A, id, B), 0);
    ASSERT_TRUE(w.HostFor(B).Wait(CE_SessionInvited, &bMark));
    ASSERT_EQ(w.Client(A).Chat()->SendChatMessage(id.data(), 1, 936, false, "Arial", 9, 0, 0,
                                                  "again", u"", 0),
              0);
    auto again = w.HostFor(B).Wait(CE_ChatMessage, &bMark);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text8, "again");

    // A logs out: its session is seceded, B sees A leave; A's chat manager is gone.
    size_t bLeft = w.HostFor(B).Size();
    ASSERT_TRUE(w.Logout(A));
    auto aWent = w.HostFor(B).Wait(CE_MemberLeft, &bLeft);
    ASSERT_TRUE(aWent);
    EXPECT_EQ(+aWent->As<TMemberLeftRec>().Number, 10001);
    EXPECT_EQ(w.Client(A).Chat(), nullptr);
}

// The receiver froze past the service's keep-alive time: the service dropped its link and
// the sender was told its messages were not confirmed. The receiver goes on, stores them and
// logs in again: the sender learns each arrived after all, whether the receiver stored it
// before it noticed the dead link (its acknowledgement went into that link), while it was
// logged out, or after its new login.
TEST(ChatEndToEnd, AReceiverFrozenPastTheKeepAliveTimeConfirmsAfterItsNewLogin) {
    ChatWorld w(std::chrono::milliseconds(1000));
    ASSERT_TRUE(w.Login(A));
    ASSERT_TRUE(w.Login(B));
    Id id = Create(w, A);
    size_t bMark = 0, aMark = w.HostFor(A).Size();
    ASSERT_EQ(Invite(w, A, id, B), 0);
    ASSERT_TRUE(w.HostFor(B).Wait(CE_SessionInvited, &bMark));

    // B is frozen: what arrives is not stored yet.
    w.TakeReceipts(B);
    std::vector<uint32_t> receipts;
    for (const char* text : {"before the drop", "while logged out", "after the new login"}) {
        ASSERT_EQ(w.Client(A).Chat()->SendChatMessage(id.data(), 1, 936, false, "Arial", 9, 0, 0,
                                                      text, u"", 0),
                  0);
        auto got = w.HostFor(B).Wait(CE_ChatMessage, &bMark);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->text8, text);
        ASSERT_NE(got->receipt, 0u);
        receipts.push_back(got->receipt);
    }
    // The sender hears nobody confirmed them.
    for (int32_t seq = 1; seq <= 3; ++seq) {
        auto r = w.HostFor(A).Wait(CE_MessageResult, &aMark);
        ASSERT_TRUE(r);
        EXPECT_EQ(+r->As<TMessageResultRec>().Result, 17);
    }

    // B stores the first while its link is already dead on the service's side: the
    // acknowledgement goes out and is never read.
    w.svc->Faults().Silence(true);
    EXPECT_EQ(ChatMessageStored(receipts[0], true), 0);
    w.DropLink(B);
    w.svc->Faults().Silence(false);
    size_t bGone = 0;
    ASSERT_TRUE(w.HostFor(B).Wait(3, &bGone));
    EXPECT_EQ(w.Client(B).Chat(), nullptr);
    EXPECT_EQ(ChatMessageStored(receipts[1], true), 0);

    ASSERT_TRUE(w.Login(B));
    EXPECT_EQ(ChatMessageStored(receipts[2], true), 0);
    std::set<int32_t> confirmed;
    while (confirmed.size() < 3) {
        auto r = w.HostFor(A).Wait(CE_MessageResult, &aMark);
        ASSERT_TRUE(r) << confirmed.size() << " of 3 confirmed after all";
        EXPECT_EQ(+r->As<TMessageResultRec>().Result, 0);
        confirmed.insert(r->As<TMessageResultRec>().Sequence);
    }
    EXPECT_EQ(confirmed, (std::set<int32_t>{1, 2, 3}));
    // Each receipt counts once.
    EXPECT_EQ(ChatMessageStored(receipts[2], true), 80);
}

TEST(ChatEndToEnd, InvitationsToAFullTableOrAnOfflineUserAreRefused) {
    ChatWorld w;
    ASSERT_TRUE(w.Login(A));
    ASSERT_TRUE(w.Login(B));
    Id id = Create(w, A);
    EXPECT_EQ(Invite(w, A, id, C), 17);  // carol is not logged in

    // B fills its table with 255 sessions of its own.
    size_t bMark = w.HostFor(B).Size();
    for (int i = 0; i < 255; ++i) {
        Id mine{};
        ASSERT_EQ(w.Client(B).Chat()->CreateSession(mine.data()), 0);
    }
    for (int i = 0; i < 255; ++i) ASSERT_TRUE(w.HostFor(B).Wait(CE_SessionCreated, &bMark));
    EXPECT_EQ(Invite(w, A, id, B), 34);
    EXPECT_EQ(w.HostFor(B).Count(CE_SessionInvited), 0u);
}

TEST(ChatEndToEnd, PresenceReachesTheFriendForEachState) {
    ChatWorld w;
    ASSERT_TRUE(w.Login(A));
    ASSERT_TRUE(w.Login(B));
    size_t mark = 0;
    for (uint8_t state = 0; state <= 9; ++state) {
        ASSERT_EQ(w.Client(A).Chat()->StatusNotify(state, state % 2 ? 10002 : -1, state == 3), 0);
        auto e = w.HostFor(B).Wait(CE_FriendStatus, &mark);
        ASSERT_TRUE(e) << int(state);
        auto st = e->As<TFriendStatusRec>();
        EXPECT_EQ(+st.Number, 10001);
        EXPECT_EQ(+st.State, state);
        EXPECT_EQ(+st.ReplyWanted, state == 3 ? 1 : 0);
    }
}

TEST(ChatEndToEnd, FriendRequestsAreAnsweredAndKeptForOfflineUsers) {
    ChatWorld w;
    ASSERT_TRUE(w.Login(A));
    ASSERT_TRUE(w.Login(B));

    size_t bMark = 0, aMark = 0;
    ASSERT_EQ(w.Client(A).Chat()->AddAsFriendReq(10002, u"hello \u4F60\u597D"), 0);
    auto req = w.HostFor(B).Wait(CE_AddFriendRequest, &bMark);
    ASSERT_TRUE(req);
    auto r = req->As<TAddFriendRequestRec>();
    EXPECT_EQ(+r.Asker, 10001);
    EXPECT_EQ(std::u16string(r.Text), u"hello \u4F60\u597D");
    ASSERT_EQ(w.Client(B).Chat()->AnswerAddAsFriendReq(true, 10001), 0);
    auto ans = w.HostFor(A).Wait(CE_AddFriendResult, &aMark);
    ASSERT_TRUE(ans);
    EXPECT_EQ(+ans->As<TAddFriendResultRec>().Result, 0);
    EXPECT_EQ(+ans->As<TAddFriendResultRec>().Number, 10002);

    // Refused: 25.
    ASSERT_EQ(w.Client(A).Chat()->AddAsFriendReq(10002, u""), 0);
    ASSERT_TRUE(w.HostFor(B).Wait(CE_AddFriendRequest, &bMark));
    ASSERT_EQ(w.Client(B).Chat()->AnswerAddAsFriendReq(false, 10001), 0);
    ans = w.HostFor(A).Wait(CE_AddFriendResult, &aMark);
    ASSERT_TRUE(ans);
    EXPECT_EQ(+ans->As<TAddFriendResultRec>().Result, 25);

    // Carol is offline: A hears 17 now, carol gets the request at her next login.
    ASSERT_EQ(w.Client(A).Chat()->AddAsFriendReq(10003, u"are you there?"), 0);
    ans = w.HostFor(A).Wait(CE_AddFriendResult, &aMark);
    ASSERT_TRUE(ans);
    EXPECT_EQ(+ans->As<TAddFriendResultRec>().Result, 17);
    EXPECT_EQ(+ans->As<TAddFriendResultRec>().Number, 10003);

    ASSERT_TRUE(w.Login(C));
    size_t cMark = 0;
    auto late = w.HostFor(C).Wait(CE_AddFriendRequest, &cMark);
    ASSERT_TRUE(late);
    EXPECT_EQ(+late->As<TAddFriendRequestRec>().Asker, 10001);
    EXPECT_EQ(std::u16string(late->As<TAddFriendRequestRec>().Text), u"are you there?");
    ASSERT_EQ(w.Client(C).Chat()->AnswerAddAsFriendReq(true, 10001), 0);
    ans = w.HostFor(A).Wait(CE_AddFriendResult, &aMark);
    ASSERT_TRUE(ans);
    EXPECT_EQ(+ans->As<TAddFriendResultRec>().Result, 0);
    EXPECT_EQ(+ans->As<TAddFriendResultRec>().Number, 10003);
}

// Through the exported functions: chat works from login to logout only.
TEST(ChatApi, ChatFunctionsAnswer257OutsideARegistration) {
    ChatWorld w;
    const std::string dir = morvandel::testing::MakeTempDir();
    SetSettings(morvandel::testing::TestSettings(w.svc->LocatorPort(), dir));
    auto& rec = morvandel::testing::Recorder::Get();
    rec.Clear();
    ASSERT_EQ(JX_ClientCallInit(&morvandel::testing::Recorder::OnEvent,
                                &morvandel::testing::Recorder::OnLog),
              0);
    uint8_t sid[16] = {};
    EXPECT_EQ(JX_CreateSession(sid), 257);
    EXPECT_EQ(JX_StatusNotify(1, 0, 0), 257);

    auto key = morvandel::testing::KeyOf("alice");
    ASSERT_EQ(JX_RASLogin2(0, nullptr, 0, 60, 10001, key.data(), nullptr), 0);
    auto login = rec.WaitEvent(0);
    ASSERT_TRUE(login);
    ASSERT_EQ(login->id, 1);
    EXPECT_EQ(JX_CreateSession(sid), 0);
    auto created = rec.WaitEvent(1);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->id, CE_SessionCreated);
    EXPECT_EQ(JX_SendChatMessage(sid, 1, 936, 1, "Arial", 10, 0, 0, u"hi"), 0);
    uint8_t unknown[16] = {1};
    EXPECT_EQ(JX_SendChatMessage(unknown, 1, 936, 0, "Arial", 10, 0, 0, "hi"), 80);
    EXPECT_EQ(JX_InviteFriend(unknown, 10002), 80);

    ASSERT_EQ(JX_RASLogout(), 0);
    bool loggedOut = false;
    for (size_t i = 2; !loggedOut; ++i) {
        auto e = rec.WaitEvent(i);
        ASSERT_TRUE(e);
        loggedOut = e->id == 3;
    }
    EXPECT_EQ(JX_CreateSession(sid), 257);
    EXPECT_EQ(JX_SecedeSession(sid), 257);
    EXPECT_EQ(JX_AddAsFriendReq(10002, u"x"), 257);
    JX_ClientCallUninit();
    morvandel::testing::RemoveTempDir(dir);
}

}  // namespace
}  // namespace morvandel::chat
