// A chat session without its window: the order messages leave in, what waits for an
// invitation's answer, and what is marked as not delivered, in notices and history.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "foundation/Funbase.h"
#include "parlovine_model/ChatOutbox.h"
#include "parlovine_model/ChatSession.h"
#include "parlovine_model/TextUtil.h"
#include "platform/main_loop.h"
#include "testsupport/WaitFor.h"

namespace parlovine {
namespace {

namespace fs = std::filesystem;

// The window as the session sees it: notices and the time-out, recorded.
struct FakeView : IChatView {
    void AppendNotice(const std::u16string& t) override { notices.push_back(t); }
    void ReplaceNotice(const std::u16string& was, const std::u16string& now) override {
        std::replace(notices.begin(), notices.end(), was, now);
    }
    void StartReplyTimeout(int32_t id) override { timeout = id; }
    void CancelReplyTimeout() override { timeout = 0; }
    std::u16string DisplayName(int32_t n) const override {
        return n == 1001 ? std::u16string(u"me") : u"bob";
    }
    std::vector<std::u16string> notices;
    int32_t timeout = 0;
};

// The call client behind the host's slots, which carry no context: the running test's.
struct FakeCalls {
    std::vector<int32_t> invites;
    std::vector<std::u16string> sent;
    std::vector<uint32_t> stamps;  // of what went through slot 31
    int32_t inviteResult = 0;
};
FakeCalls* gCalls = nullptr;

int32_t FakeInvite(const uint8_t*, int32_t number) {
    gCalls->invites.push_back(number);
    return gCalls->inviteResult;
}
int32_t FakeSend(const uint8_t*, uint8_t, int32_t, uint8_t, const char*, uint16_t, int32_t, uint8_t,
                 const void* text) {
    gCalls->sent.emplace_back(static_cast<const char16_t*>(text));
    return 0;
}
int32_t FakeSendAs(const uint8_t*, uint8_t, int32_t, uint8_t, const char*, uint16_t, int32_t,
                   uint8_t, const void* text, uint32_t tick) {
    gCalls->sent.emplace_back(static_cast<const char16_t*>(text));
    gCalls->stamps.push_back(tick);
    return 0;
}
int32_t FakeText(int32_t id, char16_t* buf, int32_t chars) {
    std::u16string t = u"text " + ToText(id);
    if (id == 4095) t = u"not delivered:%s%s";
    if (id == 4093) t = u"failed";
    if (id == 4091) t = u"The user does not accept messages.";
    if (id == 4113) t = u"confirmed:%s%s";
    if (id == 4115) t = u"not stored:%s%s";
    const auto n = std::min<size_t>(t.size(), static_cast<size_t>(chars - 1));
    std::copy_n(t.begin(), n, buf);
    buf[n] = 0;
    return static_cast<int32_t>(t.size());
}

class ChatSessionModel : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("parlovine-session-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        gCalls = &calls_;
        host_.SetFunc(kSlotInviteFriend, reinterpret_cast<void*>(&FakeInvite));
        host_.SetFunc(kSlotSendChatMessage, reinterpret_cast<void*>(&FakeSend));
        host_.SetParam(kParamLangStr, reinterpret_cast<const void*>(&FakeText), true);
        model_ = std::make_unique<TChatSession>(1001, host_, view_);
        model_->SetHistoryFolder(dir_);
        model_->SetSession(Record(1));
    }
    void TearDown() override {
        model_.reset();
        gCalls = nullptr;
        fs::remove_all(dir_);
    }
    static TSessionPtr Record(uint8_t id) {
        auto s = std::make_shared<TSessionInfo>();
        s->SessionId[0] = id;
        s->State = 1;
        s->AddMember(1001, kMemberIn);
        s->AddMember(1002, kMemberIn);
        return s;
    }
    // Types, shows (records) and sends, as the window does.
    void Type(const std::u16string& text) {
        model_->Record(1001, text, "Sans", 0, 0, 9);
        TOutgoing m;
        m.Text = text;
        m.FontName = "Sans";
        model_->Send(m);
    }
    static bool XmlLintPasses(const fs::path& p) {
        return std::system(("xmllint --noout '" + p.string() + "' 2>/dev/null").c_str()) == 0;
    }
    std::vector<std::u16string> Marked() {
        std::vector<std::u16string> out;
        for (const auto& e : TChathistory::ReadLast(dir_ / "1002.xml", 100))
            if (e.Undelivered) out.push_back(e.Text);
        return out;
    }

    fs::path dir_;
    TParlovineHost host_;
    FakeView view_;
    FakeCalls calls_;
    std::unique_ptr<TChatSession> model_;
    std::vector<int32_t>& invites_ = calls_.invites;
    std::vector<std::u16string>& sent_ = calls_.sent;
    std::vector<std::u16string>& notices_ = view_.notices;
    int32_t& timeout_ = view_.timeout;
    int32_t& inviteResult_ = calls_.inviteResult;
};

// After the peer left, everything typed waits for the one invitation, then leaves in
// the order typed, also the second time round.
TEST_F(ChatSessionModel, HeldWhileThePeerIsInvitedAgainThenSentInTypingOrder) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        model_->Session()->Members[1].Flag = kMemberGone;
        invites_.clear();
        sent_.clear();
        for (const char16_t* t : {u"first", u"second", u"third"}) Type(t);
        EXPECT_EQ(invites_, std::vector<int32_t>{1002});
        EXPECT_TRUE(sent_.empty());
        EXPECT_EQ(model_->Held(), 3u);
        EXPECT_EQ(timeout_, 53);
        model_->Session()->Members[1].Flag = kMemberIn;
        model_->InviteAnswered(1002, 0);
        EXPECT_EQ(sent_, (std::vector<std::u16string>{u"first", u"second", u"third"}));
        EXPECT_EQ(timeout_, 51);
        for (int32_t seq = 1; seq <= 3; ++seq) model_->MessageAnswered(seq + round * 3, 0);
        EXPECT_EQ(model_->Unanswered(), 0u);
    }
    EXPECT_TRUE(notices_.empty());
    EXPECT_TRUE(Marked().empty());
}

// A refused, failed or unanswered invitation marks every message that waited for it,
// in the transcript and in the history, and sends none.
TEST_F(ChatSessionModel, HeldMessagesOfAFailedInvitationAreMarked) {
    enum class End { Refused, CallFails, TimedOut };
    for (End end : {End::Refused, End::CallFails, End::TimedOut}) {
        SCOPED_TRACE(static_cast<int>(end));
        model_ = nullptr;
        notices_.clear();
        SetUp();
        inviteResult_ = end == End::CallFails ? 80 : 0;
        model_->Session()->Members[1].Flag = kMemberGone;
        Type(u"one");
        Type(u"two");
        if (end == End::Refused) model_->InviteAnswered(1002, 17);
        if (end == End::TimedOut) model_->TimedOut(53);
        EXPECT_TRUE(sent_.empty());
        EXPECT_EQ(model_->Held(), 0u);
        EXPECT_EQ(Marked(), (std::vector<std::u16string>{u"failed\none", u"failed\ntwo"}));
        EXPECT_NE(std::find(notices_.begin(), notices_.end(), u"failed\ntwo"), notices_.end());
        EXPECT_EQ(model_->Session()->Members[1].Flag, kMemberGone)
            << "the next message invites again";
    }
}

// Answers mark only the refused message; what is not answered in time, or what the
// server gave up waiting for, is not confirmed yet, never failed, and marked so in the
// history as the notice shows (a program that dies now leaves the mark): a late answer
// takes the notice's place and the mark goes. A new session record starts its numbers
// again.
TEST_F(ChatSessionModel, AnswersAndTheTimeoutMarkOnlyWhatNobodyGot) {
    Type(u"a");
    Type(u"b");
    Type(u"c");
    Type(u"e");
    Type(u"f");
    model_->MessageAnswered(2, 82);
    model_->MessageAnswered(1, 0);
    model_->MessageAnswered(5, 17);
    EXPECT_EQ(Marked(), (std::vector<std::u16string>{u"failed\nb", u"text 4114\nf"}));
    model_->TimedOut(51);
    EXPECT_EQ(Marked(), (std::vector<std::u16string>{u"failed\nb", u"text 4114\nf", u"text 4114\nc",
                                                     u"text 4114\ne"}))
        << "not failed, not confirmed, and written as shown";
    EXPECT_EQ(model_->Unconfirmed(), 3u);
    for (const char16_t* t : {u"not delivered:\nc", u"not delivered:\ne", u"not delivered:\nf"})
        EXPECT_NE(std::find(notices_.begin(), notices_.end(), t), notices_.end())
            << jx::Utf16ToUtf8(t);
    // The receiver was only slow: e and f arrive after all (f after the server gave up).
    model_->MessageAnswered(4, 0);
    model_->MessageAnswered(5, 0);
    EXPECT_NE(std::find(notices_.begin(), notices_.end(), u"confirmed:\ne"), notices_.end());
    EXPECT_NE(std::find(notices_.begin(), notices_.end(), u"confirmed:\nf"), notices_.end());
    EXPECT_EQ(std::find(notices_.begin(), notices_.end(), u"not delivered:\ne"), notices_.end());
    EXPECT_EQ(std::find(notices_.begin(), notices_.end(), u"not delivered:\nf"), notices_.end());
    EXPECT_EQ(model_->Unconfirmed(), 1u);
    EXPECT_EQ(Marked(), (std::vector<std::u16string>{u"failed\nb", u"text 4114\nc"}));
    EXPECT_TRUE(XmlLintPasses(dir_ / "1002.xml"));

    model_->SetSession(Record(2));
    Type(u"d");
    model_->MessageAnswered(1, 0);
    EXPECT_EQ(model_->Unanswered(), 0u);
    // Every shown message reads back once: a marked one as its mark.
    std::vector<std::u16string> all;
    for (const auto& e : TChathistory::ReadLast(dir_ / "1002.xml", 100)) all.push_back(e.Text);
    EXPECT_EQ(all,
              (std::vector<std::u16string>{u"a", u"e", u"f", u"failed\nb", u"text 4114\nc", u"d"}));
}

// A refusal that comes after the "not confirmed" mark takes its place, in the window and
// in the history, however much longer its words are: one mark per message.
TEST_F(ChatSessionModel, ALateRefusalReplacesTheNotConfirmedMark) {
    Type(u"g");
    model_->TimedOut(51);
    ASSERT_EQ(Marked(), std::vector<std::u16string>{u"text 4114\ng"});
    model_->MessageAnswered(1, 82);
    EXPECT_EQ(Marked(), std::vector<std::u16string>{u"The user does not accept messages.\ng"});
    EXPECT_EQ(notices_, std::vector<std::u16string>{u"The user does not accept messages.\ng"});
    EXPECT_EQ(model_->Unconfirmed(), 0u);
    EXPECT_TRUE(XmlLintPasses(dir_ / "1002.xml"));
}

// A new session starts on its event 49: every other member is invited, each with its
// reply time-out, and what is typed waits for the peer; a failed start invites nobody.
TEST_F(ChatSessionModel, AStartedSessionInvitesAndHoldsWhatIsTyped) {
    auto fresh = [this](int32_t extra) {
        auto s = std::make_shared<TSessionInfo>();
        s->SessionId[0] = 7;
        s->AddMember(1001, kMemberIn);
        s->AddMember(1002, kMemberPending);
        if (extra) s->AddMember(extra, kMemberPending);
        model_->SetSession(s);
        invites_.clear();
        timeout_ = 0;
        return s;
    };
    auto s = fresh(0);
    EXPECT_FALSE(model_->SessionCreated(5));
    EXPECT_EQ(s->State, 0);
    EXPECT_TRUE(invites_.empty());

    EXPECT_TRUE(model_->SessionCreated(0));
    EXPECT_EQ(s->State, 1);
    EXPECT_EQ(invites_, std::vector<int32_t>{1002});
    EXPECT_EQ(timeout_, 53);
    Type(u"early");
    EXPECT_TRUE(sent_.empty()) << "held until the peer answers";
    EXPECT_EQ(model_->InviteResult(1002, 0, 1), 0);
    EXPECT_EQ(s->Members[1].Flag, kMemberIn);
    model_->InviteAnswered(1002, 0);
    EXPECT_EQ(sent_, std::vector<std::u16string>{u"early"});

    // A group invites everyone and holds nothing.
    s = fresh(1003);
    EXPECT_TRUE(model_->SessionCreated(0));
    EXPECT_EQ(invites_, (std::vector<int32_t>{1002, 1003}));
    EXPECT_EQ(model_->Held(), 0u);
}

// Answers to an invitation set the invitee's flag; "accepted but not online" counts as
// refused, and an invitee the record did not know is added.
TEST_F(ChatSessionModel, InviteResultsSetTheMembersFlags) {
    struct Case {
        int32_t invitee, result;
        uint8_t kind;
        int32_t counted;
        uint8_t flag;
    } cases[] = {
        {1002, 0, 1, 0, kMemberIn},
        {1002, 0, 2, 17, kMemberGone},
        {1002, 34, 1, 34, kMemberGone},
        {1004, 0, 1, 0, kMemberIn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.invitee) + "/" + std::to_string(c.result));
        EXPECT_EQ(model_->InviteResult(c.invitee, c.result, c.kind), c.counted);
        const int index = model_->Session()->FindMember(c.invitee);
        ASSERT_GE(index, 0);
        EXPECT_EQ(model_->Session()->Members[static_cast<size_t>(index)].Flag, c.flag);
    }
    EXPECT_EQ(model_->Session()->MemberCount, 3);
}

// The peer of a two-member chat stays listed as gone (the next message invites it
// again); a group member leaves the list; the count says who is still in.
TEST_F(ChatSessionModel, MembersLeaving) {
    EXPECT_EQ(model_->MemberLeft(4242), -1) << "no member";
    EXPECT_EQ(model_->MemberLeft(1002), 0);
    EXPECT_EQ(model_->Session()->MemberCount, 2);
    EXPECT_EQ(model_->Session()->Members[1].Flag, kMemberGone);
    invites_.clear();
    Type(u"back?");
    EXPECT_EQ(invites_, std::vector<int32_t>{1002});
    EXPECT_TRUE(sent_.empty());

    auto group = Record(3);
    group->AddMember(1003, kMemberIn);
    model_->SetSession(group);
    EXPECT_EQ(model_->MemberLeft(1003), 1);
    EXPECT_EQ(group->MemberCount, 2);
    EXPECT_EQ(group->FindMember(1003), -1);
}

// The history's disk fills up: what arrives is not acknowledged and what is typed is
// not lost silently; each is said in the window. Once there is room again storing goes
// on, and everything stored before is still there.
TEST_F(ChatSessionModel, AFullDiskIsSaidAndNothingUnstoredIsAcknowledged) {
    platform::MainLoop().BindToCurrentThread();
    const uint8_t* session = model_->Session()->SessionId.data();
    // Told on the thread that syncs the file, once the disk has it.
    std::mutex mu;
    std::vector<std::pair<std::u16string, bool>> told;
    auto receive = [&](const std::u16string& text) {
        TIncomingRecorder::Receive(session, 1002, text, "Sans", 0, [&, text](bool ok) {
            std::lock_guard lock(mu);
            told.emplace_back(text, ok);
        });
    };
    auto toldNow = [&] {
        std::lock_guard lock(mu);
        return told;
    };
    auto toldCount = [&](size_t n) {
        return ombrix::testsupport::WaitFor([&] { return toldNow().size() >= n; });
    };
    receive(u"before");
    Type(u"typed before");
    ASSERT_TRUE(toldCount(1));
    EXPECT_TRUE(toldNow()[0].second);

    // The file system takes no more bytes (as a full disk would refuse them).
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit full = old;
    full.rlim_cur = static_cast<rlim_t>(fs::file_size(dir_ / "1002.xml"));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    receive(u"while full");
    Type(u"typed while full");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, previous);
    ASSERT_TRUE(toldCount(2));
    EXPECT_FALSE(toldNow()[1].second) << "acknowledged though not stored";
    // The typed one is said here; a received one by its window, told by the recorder.
    platform::MainLoop().ProcessPending();
    EXPECT_EQ(notices_, std::vector<std::u16string>{u"not stored:\ntyped while full"});

    // Room again.
    receive(u"after");
    Type(u"typed after");
    ASSERT_TRUE(toldCount(3));
    EXPECT_TRUE(toldNow()[2].second);
    std::vector<std::u16string> texts;
    for (const auto& e : TChathistory::ReadLast(dir_ / "1002.xml", 100)) texts.push_back(e.Text);
    EXPECT_EQ(texts,
              (std::vector<std::u16string>{u"before", u"typed before", u"after", u"typed after"}));
}

// ---------------------------------------------------------------- sent again

// The program whose call client takes a message's stamp (slot 31) and keeps what was not
// confirmed in an outbox that outlives the window, on a clock of the test's.
class ChatResend : public ChatSessionModel {
protected:
    void SetUp() override {
        ChatSessionModel::SetUp();
        host_.SetFunc(kSlotSendChatMessageAs, reinterpret_cast<void*>(&FakeSendAs));
        outbox_ = std::make_shared<TOutbox>([this] { return now_; }, std::chrono::hours(24));
        model_->SetOutbox(outbox_);
    }
    void Answer(int32_t sequence, int32_t result) { model_->MessageAnswered(sequence, result); }
    std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
    std::shared_ptr<TOutbox> outbox_;
    std::vector<uint32_t>& stamps_ = calls_.stamps;
};

// The peer's link was cut: the service gave up waiting (17) and the peer left. When it is
// online again the message goes again, with its first stamp, as often as it takes; its
// "not confirmed" notice and mark are written once and give way when it is confirmed.
TEST_F(ChatResend, ANotConfirmedMessageGoesAgainWithItsStampUntilConfirmed) {
    Type(u"a");
    Type(u"b");
    ASSERT_EQ(stamps_.size(), 2u);
    EXPECT_NE(stamps_[0], 0u);
    EXPECT_LT(stamps_[0], stamps_[1]);
    const std::vector<uint32_t> first = stamps_;
    Answer(1, 17);
    model_->TimedOut(::CE_ChatMessage);  // b: no answer at all
    EXPECT_EQ(notices_, (std::vector<std::u16string>{u"not delivered:\na", u"not delivered:\nb"}));
    EXPECT_EQ(Marked(), (std::vector<std::u16string>{u"text 4114\na", u"text 4114\nb"}));
    EXPECT_EQ(outbox_->Size(), 2u);

    // The peer left and comes back: invited again, then both go with their stamps.
    model_->MemberLeft(1002);
    sent_.clear();
    stamps_.clear();
    model_->ResendWaiting();
    EXPECT_EQ(invites_, std::vector<int32_t>{1002});
    EXPECT_TRUE(sent_.empty());
    model_->ResendWaiting();  // a second presence notice meanwhile sends nothing twice
    model_->InviteResult(1002, 0, 1);
    model_->InviteAnswered(1002, 0);
    EXPECT_EQ(sent_, (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(stamps_, first);
    // Not confirmed this time either: nothing new is said or marked.
    Answer(3, 17);
    model_->TimedOut(::CE_ChatMessage);
    EXPECT_EQ(notices_.size(), 2u);
    EXPECT_EQ(Marked().size(), 2u);
    model_->ResendWaiting();
    EXPECT_EQ(stamps_, (std::vector<uint32_t>{first[0], first[1], first[0], first[1]}));
    Answer(5, 0);
    // The late answer of the first time it went counts too.
    Answer(2, 0);
    EXPECT_EQ(outbox_->Size(), 0u);
    EXPECT_TRUE(Marked().empty());
    EXPECT_EQ(notices_, (std::vector<std::u16string>{u"confirmed:\na", u"confirmed:\nb"}));
    std::vector<std::u16string> texts;
    for (const auto& e : TChathistory::ReadLast(dir_ / "1002.xml", 100)) texts.push_back(e.Text);
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"a", u"b"})) << "each once";
    // A refusal ends it too, said in the mark's place.
    Type(u"c");
    Answer(7, 17);
    model_->ResendWaiting();
    Answer(8, 82);
    EXPECT_EQ(outbox_->Size(), 0u);
    EXPECT_EQ(Marked(), std::vector<std::u16string>{u"The user does not accept messages.\nc"});
}

// The window closes (or the own link drops and every window with it) before an answer
// came: what it sent is kept and marked, and goes again from the next window.
TEST_F(ChatResend, WhatAClosedWindowSentGoesAgainFromTheNextOne) {
    Type(u"unanswered");
    const uint32_t stamp = stamps_.at(0);
    model_->Session()->Members[1].Flag = kMemberGone;
    model_->ResendWaiting();
    model_.reset();
    EXPECT_EQ(outbox_->Size(), 1u);
    EXPECT_EQ(Marked(), std::vector<std::u16string>{u"text 4114\nunanswered"});

    model_ = std::make_unique<TChatSession>(1001, host_, view_);
    model_->SetOutbox(outbox_);
    model_->SetHistoryFolder(dir_);
    auto fresh = Record(2);
    fresh->State = 0;  // the new session is not up yet
    model_->SetSession(fresh);
    stamps_.clear();
    model_->ResendWaiting();
    EXPECT_TRUE(stamps_.empty()) << "sent before the session was up";
    ASSERT_TRUE(model_->SessionCreated(0));
    model_->InviteResult(1002, 0, 1);
    model_->InviteAnswered(1002, 0);
    EXPECT_EQ(stamps_, std::vector<uint32_t>{stamp});
    Answer(1, 0);
    EXPECT_EQ(outbox_->Size(), 0u);
    EXPECT_TRUE(Marked().empty());
}

// The late answer of an earlier try confirms a message while it is on its way again (held
// for the peer's invitation, or sent and not answered yet). That copy's fate says nothing
// more: it does not go out, its time-out, its "not online", a refusal or the window
// closing neither marks it again nor says it was not confirmed; the window says once that
// it was confirmed, and the history keeps no mark.
TEST_F(ChatResend, AnEarlierTrysLateConfirmationEndsTheCopyOnItsWay) {
    enum class Then { TimeOut, NotOnline, Refused, WindowCloses, InviteUnanswered };
    const struct {
        const char* name;
        bool copySent;
        Then then;
    } cases[] = {
        {"copy sent, its time-out runs out", true, Then::TimeOut},
        {"copy sent, the service says not online", true, Then::NotOnline},
        {"copy sent, then refused", true, Then::Refused},
        {"copy sent, the window closes", true, Then::WindowCloses},
        {"copy held, the invitation is accepted, the window closes", false, Then::WindowCloses},
        {"copy held, the invitation goes unanswered", false, Then::InviteUnanswered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model_ = std::make_unique<TChatSession>(1001, host_, view_);
        outbox_ = std::make_shared<TOutbox>([this] { return now_; }, std::chrono::hours(24));
        model_->SetOutbox(outbox_);
        fs::remove_all(dir_);
        model_->SetHistoryFolder(dir_);
        model_->SetSession(Record(1));
        notices_.clear();
        stamps_.clear();
        Type(u"a");
        Answer(1, 17);
        ASSERT_EQ(Marked(), std::vector<std::u16string>{u"text 4114\na"});
        // The peer left and is online again: the message goes again, after an invitation.
        model_->MemberLeft(1002);
        model_->ResendWaiting();
        if (c.copySent) {
            model_->InviteResult(1002, 0, 1);
            model_->InviteAnswered(1002, 0);
            ASSERT_EQ(stamps_.size(), 2u);
        }
        // The receiver stored the first try: its confirmation comes now.
        Answer(1, 0);
        EXPECT_EQ(outbox_->Size(), 0u);
        switch (c.then) {
            case Then::TimeOut:
                model_->TimedOut(::CE_ChatMessage);
                break;
            case Then::NotOnline:
                Answer(2, 17);
                break;
            case Then::Refused:
                Answer(2, 82);
                break;
            case Then::WindowCloses:
                if (!c.copySent) {
                    model_->InviteResult(1002, 0, 1);
                    model_->InviteAnswered(1002, 0);
                }
                model_.reset();
                break;
            case Then::InviteUnanswered:
                model_->TimedOut(::CE_SessionInvited);
                break;
        }
        EXPECT_EQ(stamps_.size(), c.copySent ? 2u : 1u) << "a confirmed message went again";
        EXPECT_EQ(outbox_->Size(), 0u);
        EXPECT_TRUE(Marked().empty());
        EXPECT_EQ(std::count(notices_.begin(), notices_.end(), u"confirmed:\na"), 1);
        for (const auto& n : notices_)
            EXPECT_TRUE(n == u"confirmed:\na" || n == u"text 4096") << jx::Utf16ToUtf8(n);
    }
}

// The program ends while messages wait for their confirmation: the next run finds them in
// the history, as they went (stamp, text, font), sends them again with their stamps, and
// their marks give way as this run's do. What is settled or given up is not found again.
TEST_F(ChatResend, WhatWaitedWhenTheProgramEndedGoesAgainFromTheNextRun) {
    model_->Record(1001, u"a <b> & \"c\"\nsecond line", "Sans", 0x0000FF, 0, 9);
    TOutgoing styled;
    styled.Text = u"a <b> & \"c\"\nsecond line";
    styled.FontName = "Sans";
    styled.FontSize = 11;
    styled.Colour = 0x0000FF;
    styled.Style = 1;
    model_->Send(styled);
    Type(u"plain");
    Type(u"refused");
    const std::vector<uint32_t> first = stamps_;
    Answer(1, 17);
    Answer(3, 82);
    // "plain" has no answer yet when the program ends: the window closing marks it.
    model_.reset();
    outbox_.reset();
    ASSERT_EQ(Marked().size(), 3u);

    // The next run: a new outbox, and the history read back by a new writer.
    const auto restart = now_ + std::chrono::hours(1);
    outbox_ = std::make_shared<TOutbox>([&] { return restart; }, std::chrono::hours(24));
    auto found = FindWaiting(dir_, 1001, restart - std::chrono::hours(24));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].Peer, 1002);
    EXPECT_EQ(found[0].Message.Text, styled.Text);
    EXPECT_EQ(found[0].Message.FontName, "Sans");
    EXPECT_EQ(found[0].Message.FontSize, 11);
    EXPECT_EQ(found[0].Message.Colour, 0x0000FF);
    EXPECT_EQ(found[0].Message.Style, 1);
    EXPECT_FALSE(found[0].Message.IsSms);
    EXPECT_EQ(found[1].Message.Text, u"plain");
    EXPECT_LE(now_ - found[0].Message.First, std::chrono::seconds(1));
    EXPECT_EQ(outbox_->Restore(std::move(found)), 2u);
    EXPECT_GT(static_cast<int32_t>(NextMessageStamp() - first[1]), 0) << "a stamp came again";

    model_ = std::make_unique<TChatSession>(1001, host_, view_);
    model_->SetOutbox(outbox_);
    model_->SetHistoryFolder(dir_);
    model_->SetSession(Record(2));
    stamps_.clear();
    model_->ResendWaiting();
    EXPECT_EQ(stamps_, (std::vector<uint32_t>{first[0], first[1]}));
    EXPECT_EQ(calls_.sent.back(), u"plain");
    // A second look (a login again) adds nothing this run holds already.
    EXPECT_EQ(outbox_->Restore(FindWaiting(dir_, 1001, restart - std::chrono::hours(24))), 0u);
    Answer(1, 0);
    Answer(2, 0);
    EXPECT_EQ(outbox_->Size(), 0u);
    EXPECT_EQ(Marked(), std::vector<std::u16string>{u"failed\nrefused"});
    std::vector<std::u16string> texts;
    for (const auto& e : TChathistory::ReadLast(dir_ / "1002.xml", 100)) texts.push_back(e.Text);
    EXPECT_EQ(texts, (std::vector<std::u16string>{styled.Text, u"plain", u"failed\nrefused"}))
        << "each once";
    EXPECT_TRUE(FindWaiting(dir_, 1001, restart - std::chrono::hours(24)).empty());
    EXPECT_TRUE(XmlLintPasses(dir_ / "1002.xml"));
}

// A kept message the next run finds within the give-up time goes on waiting for it, and is
// given up a day after it was marked; given up, it is found no more.
TEST_F(ChatResend, WhatANextRunFindsIsGivenUpADayAfterItWasMarked) {
    Type(u"never");
    Answer(1, 17);
    model_.reset();
    outbox_.reset();
    auto at = now_ + std::chrono::hours(20);
    outbox_ = std::make_shared<TOutbox>([&] { return at; }, std::chrono::hours(24));
    EXPECT_EQ(outbox_->Restore(FindWaiting(dir_, 1001, at - std::chrono::hours(24))), 1u);
    EXPECT_TRUE(outbox_->Expired().empty());
    at += std::chrono::hours(4) + std::chrono::minutes(1);  // the mark came after now_
    const auto expired = outbox_->Expired();
    ASSERT_EQ(expired.size(), 1u);
    TChatSession::GiveUp(host_, expired[0]);
    EXPECT_EQ(Marked(), std::vector<std::u16string>{u"text 4117\nnever"});
    EXPECT_TRUE(FindWaiting(dir_, 1001, at - std::chrono::hours(24)).empty());
    EXPECT_TRUE(XmlLintPasses(dir_ / "1002.xml"));
}

// Histories written before marks kept their stamp (an older version, or a program without
// the stamping slot) have nothing to send again, and reading them changes nothing; nor is a
// history read that was not written within the give-up time.
TEST_F(ChatResend, OlderHistoriesHaveNothingToSendAgainAndStayAsTheyAre) {
    model_.reset();
    {
        TChathistory old(dir_, 1002, 1001);
        ASSERT_TRUE(old.Open());
        old.AddMessage(0, 0, 0, u"Sans", u"sent", u"bob", u"me");
        old.AddMark(0, u"Sans", u"text 4114", u"sent", u"bob", u"me", 40);
        old.AddUndelivered(0, u"Sans", u"failed", u"lost", u"bob", u"me");
    }
    const auto bytes = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = bytes(dir_ / "1002.xml");
    EXPECT_TRUE(FindWaiting(dir_, 1001, now_ - std::chrono::hours(24)).empty());
    EXPECT_EQ(bytes(dir_ / "1002.xml"), before);
    EXPECT_EQ(Marked(), (std::vector<std::u16string>{u"text 4114\nsent", u"failed\nlost"}));

    // A stamped mark in a file last written more than a day ago is not looked for.
    model_ = std::make_unique<TChatSession>(1001, host_, view_);
    model_->SetOutbox(outbox_);
    model_->SetHistoryFolder(dir_);
    model_->SetSession(Record(1));
    Type(u"kept");
    Answer(1, 17);
    model_.reset();
    outbox_.reset();
    fs::last_write_time(dir_ / "1002.xml",
                        fs::file_time_type::clock::now() - std::chrono::hours(25));
    EXPECT_TRUE(
        FindWaiting(dir_, 1001, std::chrono::system_clock::now() - std::chrono::hours(24)).empty());
    EXPECT_EQ(
        FindWaiting(dir_, 1001, std::chrono::system_clock::now() - std::chrono::hours(26)).size(),
        1u);
    // Other files of the folder are no histories of a friend.
    std::ofstream(dir_ / "MessageLog.xsl") << "<x/>";
    std::ofstream(dir_ / "../1002.xml.damaged-end-1") << "x";
    std::ofstream(dir_ / "12ab.xml") << "x";
    // One that is no history is left for its window to set aside, and to say so.
    std::ofstream(dir_ / "1003.xml") << "not a history";
    EXPECT_EQ(
        FindWaiting(dir_, 1001, std::chrono::system_clock::now() - std::chrono::hours(26)).size(),
        1u);
    EXPECT_EQ(bytes(dir_ / "1003.xml"), "not a history");
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find("damaged"), std::string::npos) << e.path();
}

// Kept a day without a confirmation, a message is given up, in words; before, it waits.
TEST_F(ChatResend, GivenUpAfterADayOnTheOutboxClock) {
    Type(u"never");
    Answer(1, 17);
    now_ += std::chrono::hours(23);
    EXPECT_TRUE(outbox_->Expired().empty());
    now_ += std::chrono::hours(1);
    const auto expired = outbox_->Expired();
    ASSERT_EQ(expired.size(), 1u);
    TChatSession::GiveUp(host_, expired[0]);
    EXPECT_EQ(Marked(), std::vector<std::u16string>{u"text 4117\nnever"});
    EXPECT_EQ(TChatSession::GivenUpText(host_, u"never"), u"text 4117\nnever");
    EXPECT_EQ(outbox_->Size(), 0u);
    model_->ResendWaiting();
    EXPECT_EQ(stamps_.size(), 1u) << "a message given up went again";
}

// The receiver: a message that comes again (its confirmation was lost) is stored once and
// confirmed again, also after the receiver's program started anew; another text under
// the same stamp (the sender's machine restarted) is a message of its own.
TEST_F(ChatResend, AMessageThatComesAgainIsStoredOnceAndConfirmedAgain) {
    platform::MainLoop().BindToCurrentThread();
    model_->SetHistoryFolder(dir_);  // the window has its history open, as a shown one does
    std::mutex mu;
    std::vector<bool> told;
    auto receive = [&](const std::u16string& text, uint32_t stamp) {
        bool duplicate = false;
        const uint32_t serial = TIncomingRecorder::Receive(
            model_->Session()->SessionId.data(), 1002, text, "Sans", 0,
            [&](bool ok) {
                std::lock_guard lock(mu);
                told.push_back(ok);
            },
            stamp);
        TIncomingRecorder::Settle(model_->Session()->SessionId.data(), serial, &duplicate);
        return duplicate;
    };
    auto toldAll = [&](size_t n) {
        return ombrix::testsupport::WaitFor([&] {
            std::lock_guard lock(mu);
            return told.size() >= n;
        });
    };
    EXPECT_FALSE(receive(u"hello", 777));
    EXPECT_TRUE(receive(u"hello", 777));
    EXPECT_FALSE(receive(u"hello", 778));
    EXPECT_FALSE(receive(u"unstamped", 0));
    EXPECT_FALSE(receive(u"unstamped", 0));
    ASSERT_TRUE(toldAll(5));

    // The receiver's program starts anew: its history holds what it stored.
    model_.reset();
    model_ = std::make_unique<TChatSession>(1001, host_, view_);
    model_->SetSession(Record(9));
    model_->SetHistoryFolder(dir_);
    EXPECT_TRUE(receive(u"hello", 777));
    EXPECT_TRUE(model_->Record(1002, u"hello", "Sans", 0, 0, 9, {}, 778));
    EXPECT_FALSE(receive(u"other", 777));
    ASSERT_TRUE(toldAll(7));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(std::count(told.begin(), told.end(), true), 7) << "each confirmed";
    }
    std::vector<std::u16string> texts;
    for (const auto& e : TChathistory::ReadLast(dir_ / "1002.xml", 100)) texts.push_back(e.Text);
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"hello", u"hello", u"unstamped", u"unstamped",
                                                  u"other"}));
    EXPECT_TRUE(XmlLintPasses(dir_ / "1002.xml"));
}

// The receiver's window opens while its long history is still checked on a worker, and
// the sender's messages come again meanwhile: each is stored once and confirmed, one the
// history held already is not shown again, and what is new shows once the history is
// open, in the order received; written by the receiving thread or by the window alike.
TEST_F(ChatResend, AMessageThatComesAgainWhileTheHistoryOpensShowsOnce) {
    platform::MainLoop().BindToCurrentThread();
    model_.reset();
    fs::remove_all(dir_);
    {
        TChathistory before(dir_, 1002, 1001);
        ASSERT_TRUE(before.Open());
        const std::u16string filler(1000, u'm');
        for (int i = 0; i < 1200; ++i)
            ASSERT_TRUE(before.AddMessage(0, 9, 0, u"Sans", filler, u"me", u"bob"));
        for (const auto& [text, stamp] : {std::pair{u"hello", 777u}, std::pair{u"again", 779u}})
            ASSERT_TRUE(before.AddMessage(0, 9, 0, u"Sans", text, u"me", u"bob", {},
                                          TChathistory::MessageId(1002, stamp, text)));
    }
    model_ = std::make_unique<TChatSession>(1001, host_, view_);
    model_->SetSession(Record(9));
    model_->SetHistoryFolder(dir_);
    std::vector<std::u16string> shown;
    std::atomic<int> confirmed{0};
    auto arrive = [&](const std::u16string& text, uint32_t stamp, bool byWindow) {
        auto stored = [&confirmed](bool ok) { confirmed += ok ? 1 : 0; };
        std::shared_ptr<std::atomic<bool>> duplicate;
        if (byWindow) {
            model_->Record(1002, text, "Sans", 0, 0, 9, stored, stamp, &duplicate);
        } else {
            const uint8_t* id = model_->Session()->SessionId.data();
            const uint32_t serial =
                TIncomingRecorder::Receive(id, 1002, text, "Sans", 0, stored, stamp);
            EXPECT_TRUE(TIncomingRecorder::Settle(id, serial, &duplicate));
        }
        model_->ShowOnce(duplicate, [&shown, text] { shown.push_back(text); });
    };
    arrive(u"hello", 777, false);
    arrive(u"new", 778, false);
    arrive(u"again", 779, true);
    ASSERT_TRUE(model_->History()->Opening()) << "the file opened before the messages came";
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(ombrix::testsupport::WaitFor([&] {
        platform::MainLoop().ProcessPending();
        return !shown.empty() && confirmed == 3;
    }));
    EXPECT_EQ(shown, std::vector<std::u16string>{u"new"});
    // Open now: a repeat is known at once.
    arrive(u"hello", 777, false);
    arrive(u"later", 780, true);
    EXPECT_EQ(shown, (std::vector<std::u16string>{u"new", u"later"}));
    EXPECT_TRUE(ombrix::testsupport::WaitFor([&] { return confirmed == 5; }));
    std::vector<std::u16string> texts;
    for (const auto& e : TChathistory::ReadLast(dir_ / "1002.xml", 5)) texts.push_back(e.Text);
    EXPECT_EQ(texts, (std::vector<std::u16string>{std::u16string(1000, u'm'), u"hello", u"again",
                                                  u"new", u"later"}));
}

}  // namespace
}  // namespace parlovine
