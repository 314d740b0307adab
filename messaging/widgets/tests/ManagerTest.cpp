// The manager over a real User.dat: login, presence in and out, friend
// requests and their answers, logout.
#include <gtest/gtest.h>

#include <QWidget>

#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <cstring>
#include <thread>

#include "FakeHost.h"
#include "QtTestEnv.h"
#include "UserDataFixture.h"
#include "morvandel/Morvandel.h"
#include "parlovine_widgets/AddFriendReqMsgBoxs.h"
#include "parlovine_widgets/ParlovineMain.h"
#include "platform/main_loop.h"
#include "testsupport/WaitFor.h"

namespace parlovine {
namespace {

using test::FakeHost;
using test::FakeNode;

using test::gOpened;
using test::RecordOpen;

// This fixture runs the manager over the fixture's User.dat. It routes web page opens to
// RecordOpen, gives the record state labels and a caption slot that writes into them, sets the
// manager options, then inits and hands over the database connection. The pacing test repeats the
// options-then-Init pair to change the options.
class ParlovineManager : public test::UserDataFixture {
protected:
    void SetUp() override {
        TestApp();
        UserDataFixture::SetUp();
        platform::MainLoop().BindToCurrentThread();
        ModuleHost().Reset();
        FakeHost::Get().Reset();
        gOpened.clear();
        // Page opens are recorded in gOpened and not performed, so the guide page test can read
        // the URL.
        SetWebPageOpener(&RecordOpen);
        FakeHost::Get().Fill(rec_);
        treeStandIn_ = std::make_unique<QWidget>();
        rec_.Controls.FriendTree = treeStandIn_.get();
        stateLabel_ = std::make_unique<QLabel>();
        picture_ = std::make_unique<QLabel>();
        rec_.Controls.StateLabel = stateLabel_.get();
        rec_.Controls.StatePicture = picture_.get();
        rec_.Funcs[kSlotSetLabelCaption] =
            reinterpret_cast<void*>(+[](void* label, const char16_t* text) {
                static_cast<QLabel*>(label)->setText(QString::fromStdU16String(text));
            });
        TChatMgmt::Options options;
        // The manager reads the time only through this callback, so a friend's LastNotify can be
        // compared exactly with tick_.
        options.tick = [this] { return tick_.load(); };
        // A 1 ms pause between paced status sends keeps the tests fast; the pacing test leaves
        // this at its default.
        options.statusPause = std::chrono::milliseconds(1);
        // One refresh pass right after login, then none while a test runs.
        options.checkerPass = std::chrono::hours(1);
        // The registry lives under the fixture's directory, so settings written in one test are
        // not seen by another.
        registry_ = std::make_unique<platform::RegistryStore>(dir_ + "/reg");
        options.registry = registry_.get();
        SetManagerOptions(options);
        Init(nullptr, &rec_);
        // The connection is given after Init, on the manager that Init created.
        SetParams(kParamConnection, Db().handle(), 0);
    }
    void TearDown() override {
        Uninit();
        platform::MainLoop().ProcessPending();
        // The options and the page opener are cleared, so later tests start from the defaults.
        SetManagerOptions({});
        SetWebPageOpener(nullptr);
        ModuleHost().Reset();
        UserDataFixture::TearDown();
    }
    void Pump() { platform::MainLoop().ProcessPending(); }
    void Login(int32_t number = 1001) {
        // The login event is a 792-byte block of zeros with the own number in its first four
        // bytes, posted as type 1.
        std::vector<uint8_t> info(792, 0);
        std::memcpy(info.data(), &number, 4);
        PutDoEvent(1, info.data(), static_cast<int32_t>(info.size()));
        Pump();
        // The test waits for the checker's first pass, so the refresh from the login is done
        // before any check. It then flushes the sender, so every status call from the login is
        // already recorded.
        if (TStateChecker* c = Manager()->Checker()) {
            ASSERT_TRUE(ombrix::testsupport::WaitFor([c] { return c->Passes() > 0; }))
                << "the state checker never ran after the login";
        }
        Manager()->Sender().Flush();
    }
    template <typename Rec>
    void Event(int32_t type, const Rec& rec) {
        // Each record is posted with its exact size, run and flushed, so its status sends can be
        // read right away.
        PutDoEvent(type, &rec, sizeof rec);
        Pump();
        Manager()->Sender().Flush();
    }
    std::u16string NodeText(int32_t friendId) {
        auto f = Manager()->Friends().Find(friendId);
        return f && f->Node ? static_cast<FakeNode*>(f->Node)->text : u"<none>";
    }
    std::u16string GroupText(int32_t groupId) {
        auto g = Manager()->Groups().Find(groupId);
        return g && g->Node ? static_cast<FakeNode*>(g->Node)->text : u"<none>";
    }
    // Processes the loops until the host has this many request answers (bounded).
    void WaitForAnswers(size_t n) {
        // Both Qt's queue, where the dialogs live, and the main loop are pumped until the answers
        // arrive or the wait gives up. The answers are read under the fake host's mutex, and the
        // ASSERT catches a wait that timed out.
        ombrix::testsupport::WaitPumping(
            [this] {
                QApplication::processEvents();
                Pump();
            },
            [n] {
                std::lock_guard l(FakeHost::Get().mutex);
                return FakeHost::Get().answers.size() >= n;
            });
        ASSERT_GE(FakeHost::Get().answers.size(), n);
    }
    // The recorded status calls are taken and emptied under the mutex, so each check sees only the
    // calls made since the previous take.
    std::vector<test::StatusCall> TakeStatus() {
        std::lock_guard l(FakeHost::Get().mutex);
        return std::exchange(FakeHost::Get().status, {});
    }

    ParlovineInitRec rec_{};
    std::unique_ptr<platform::RegistryStore> registry_;
    // A widget, but no tree view: the test host keeps its own nodes.
    std::unique_ptr<QWidget> treeStandIn_;
    std::unique_ptr<QLabel> stateLabel_, picture_;
    std::atomic<uint32_t> tick_{1'000'000};
};

TEST_F(ParlovineManager, LoginLoadsFriendsBuildsTheTreeAndGoesOnline) {
    Login();
    TChatMgmt& m = *Manager();
    EXPECT_TRUE(m.LoggedIn());
    EXPECT_EQ(m.OwnId(), 1001);
    EXPECT_EQ(m.OwnDisplayName(), u"me");
    EXPECT_EQ(m.Friends().Count(), 2);
    EXPECT_EQ(m.OwnState(), 1);
    EXPECT_EQ(NodeText(1002), u"Bob (Offline)");
    // The group caption shows online and total members: Bob is in group 2 and offline, so it reads
    // "Work(0/1)".
    EXPECT_EQ(GroupText(2), u"Work(0/1)");
    EXPECT_EQ(GroupText(5), u"Golf(0/0)");
    ASSERT_NE(m.Checker(), nullptr);
    // The checker's period must fall within 300 to 599 seconds.
    EXPECT_GE(m.Checker()->PeriodSeconds(), 300u);
    EXPECT_LE(m.Checker()->PeriodSeconds(), 599u);
    // Online to the server; nobody else is online yet.
    auto sent = TakeStatus();
    ASSERT_FALSE(sent.empty());
    // The first call reports own state 1 to target -1, which is the target used for the server in
    // the later checks.
    EXPECT_EQ(sent[0].state, 1);
    EXPECT_EQ(sent[0].target, -1);
    EXPECT_EQ(FakeHost::Get().statesReported, std::vector<int32_t>{1});
    EXPECT_EQ(stateLabel_->text().toStdU16String(), u"Online");
    EXPECT_TRUE(gOpened.empty()) << "the guide page is for users without friends";
}

// The guide page carries the password key: it opens only when the user asks.
TEST_F(ParlovineManager, UserWithoutFriendsGetsTheGuidePageOnlyWhenAsking) {
    // With no friends left and a password key set, the login alone opens no page. OpenGuidePage
    // opens one https URL that carries user id 1001.
    Exec("delete from nuvFriendList");
    SetParams(kParamPasswordKey, "00ff00ff00ff00ff00ff00ff00ff00ff", 32);
    Login();
    EXPECT_TRUE(gOpened.empty());
    Manager()->Tree().OpenGuidePage();
    ASSERT_EQ(gOpened.size(), 1u);
    // rfind starting at position 0 only matches at the start, so this checks the prefix.
    EXPECT_EQ(gOpened[0].rfind("https://", 0), 0u);
    EXPECT_NE(gOpened[0].find("/voip/softphone/main.html?user_id=1001&pwd="), std::string::npos);
    EXPECT_NE(gOpened[0].find("&page_id=guide&lang="), std::string::npos);
}

TEST_F(ParlovineManager, FriendPresenceIsRecordedShownAndAnswered) {
    Login();
    TakeStatus();
    // Bob reports state 3. He is stored with the current tick, his node reads Busy, and Work goes
    // from 0/1 to 1/1. Because the record's first field is 1, exactly one reply goes to 1002, with
    // our state 1 and reply 0.
    Event(48, ::TFriendStatusRec{1, 1002, 3});
    auto bob = Manager()->Friends().Find(1002);
    EXPECT_EQ(bob->State, 3);
    EXPECT_EQ(bob->LastNotify, tick_.load());
    EXPECT_EQ(NodeText(1002), u"Bob (Busy)");
    EXPECT_EQ(GroupText(2), u"Work(1/1)");
    auto sent = TakeStatus();
    ASSERT_EQ(sent.size(), 1u) << "asked for a reply";
    EXPECT_EQ(sent[0].target, 1002);
    EXPECT_EQ(sent[0].state, 1);
    EXPECT_EQ(sent[0].reply, 0);

    // An unknown sender changes nothing.
    Event(48, ::TFriendStatusRec{1, 4242, 1});
    EXPECT_TRUE(TakeStatus().empty());

    // Own change: the server, then every friend who is not offline.
    ChangeState(5, 1);
    Manager()->Sender().Flush();
    sent = TakeStatus();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, -1);
    EXPECT_EQ(sent[1].target, 1002);
    EXPECT_EQ(sent[1].state, 5);
    EXPECT_EQ(sent[1].reply, 1);
    EXPECT_EQ(FakeHost::Get().statesReported.back(), 5);

    // Invitee reported offline by an invitation result.
    ::TInviteResultRec inv{};
    inv.Result = 17;
    inv.Invitee = 1002;
    Event(54, inv);
    EXPECT_EQ(bob->State, 0);
    EXPECT_EQ(NodeText(1002), u"Bob (Offline)");
}

TEST_F(ParlovineManager, PresenceTextsAndPictures) {
    // State 8 maps to a different text id depending on the second argument. StatePicture48 returns
    // null for state 9, so the current picture stays.
    EXPECT_EQ(TUserStateMgmt::StateText(8, false), 4028);
    EXPECT_EQ(TUserStateMgmt::StateText(8, true), 4027);
    EXPECT_EQ(TUserStateMgmt::StateText(9, false), 4035);
    EXPECT_EQ(TUserStateMgmt::StateImageIndex(4), 6);
    EXPECT_EQ(TUserStateMgmt::StatePicture48(9), nullptr) << "state 9 keeps the picture";
    Login();
    ChangeState(8, 1);
    EXPECT_EQ(stateLabel_->text().toStdU16String(), u"Appear offline");
    ChangeState(9, 1);
    EXPECT_EQ(stateLabel_->text().toStdU16String(), u"Unknown");
    // The menu offers states 2 to 8.
    auto* menu = Manager()->Presence().Menu();
    ASSERT_NE(menu, nullptr);
    // Seven actions cover states 2 to 8, so action 1 is state 3.
    ASSERT_EQ(menu->actions().size(), 7);
    menu->actions()[1]->trigger();  // busy
    EXPECT_EQ(Manager()->OwnState(), 3);
}

TEST_F(ParlovineManager, EventsAfterLogoutAreDropped) {
    Login();
    // Type 3 logs out: the manager drops its state, checker, friends and tree. Presence and
    // request events posted afterwards must produce no status call and no answer.
    PutDoEvent(3, nullptr, 0);
    Pump();
    EXPECT_FALSE(Manager()->LoggedIn());
    EXPECT_EQ(Manager()->OwnState(), 0);
    EXPECT_EQ(Manager()->Checker(), nullptr);
    EXPECT_EQ(Manager()->Friends().Count(), 0);
    EXPECT_GE(FakeHost::Get().treeClears, 1);
    Manager()->Sender().Flush();
    TakeStatus();
    Event(48, ::TFriendStatusRec{1, 1002, 3});
    ::TAddFriendRequestRec req{};
    req.Asker = 1004;
    Event(58, req);
    EXPECT_TRUE(TakeStatus().empty());
    EXPECT_TRUE(FakeHost::Get().answers.empty());
}

// Accepts the request dialog once it shows, checking how it shows the text.
void AcceptDialogWhenShown(std::u16string* seenText, bool* plain) {
    // A single-shot timer re-arms itself every 20 ms until a visible request dialog appears. It
    // then records the caption and whether the caption is plain text, and clicks Accept.
    QTimer::singleShot(20, [seenText, plain] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* d = qobject_cast<TfrmAddFriendMsg*>(w);
            if (d == nullptr || !d->isVisible()) continue;
            *seenText = d->labCaption()->text().toStdU16String();
            *plain = d->labCaption()->textFormat() == Qt::PlainText;
            d->findChild<QPushButton*>("btnAccept")->click();
            return;
        }
        AcceptDialogWhenShown(seenText, plain);
    });
}

TEST_F(ParlovineManager, FriendRequestAcceptedInTheDialog) {
    Login();
    TakeStatus();
    ::TAddFriendRequestRec req{};
    req.Asker = 1004;
    const std::u16string text = u"<b>hi</b> <img src=x>";
    // Only the characters are copied; req was zero-initialised, so the text stays terminated.
    std::copy(text.begin(), text.end(), req.Text);
    std::u16string seen;
    bool plain = false;
    AcceptDialogWhenShown(&seen, &plain);
    Event(58, req);
    // The dialog answers from Qt's queue, so the answer is waited for and not expected right after
    // Event.
    WaitForAnswers(1);
    EXPECT_EQ(seen, u"1004 asks to add you as a friend: <b>hi</b> <img src=x>");
    EXPECT_TRUE(plain) << "a peer's text is never taken as markup";
    ASSERT_EQ(FakeHost::Get().answers.size(), 1u);
    EXPECT_EQ(FakeHost::Get().answers[0], std::make_pair(uint8_t{1}, 1004));
    ASSERT_EQ(FakeHost::Get().friendsAdded.size(), 1u);
    // Accepting sends the answer (1, 1004), adds one friend record (1004, group 1, flag 1) and
    // gives 1004 a tree node.
    EXPECT_EQ(FakeHost::Get().friendsAdded[0], std::make_tuple(1004, 1, uint8_t{1}));
    ASSERT_TRUE(Manager()->Friends().Find(1004));
    EXPECT_NE(Manager()->Friends().Find(1004)->Node, nullptr);
    // The new friend hears our presence from the sender's own thread: wait for it.
    ombrix::testsupport::WaitFor([] {
        std::lock_guard l(FakeHost::Get().mutex);
        return !FakeHost::Get().status.empty();
    });
    auto sent = TakeStatus();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, 1004);
    EXPECT_EQ(sent[0].reply, 1);
    EXPECT_TRUE(FakeHost::Get().HasLog(u"JX_AnswerAddAsFriendReq, Accept = True, AskerID = 1004"));

    // A request from someone who already is a friend is answered, no second record.
    AcceptDialogWhenShown(&seen, &plain);
    Event(58, req);
    WaitForAnswers(2);
    EXPECT_EQ(FakeHost::Get().answers.size(), 2u);
    EXPECT_EQ(FakeHost::Get().friendsAdded.size(), 1u);
    // Three friends means the two from the database plus 1004, and the repeated request added
    // none.
    EXPECT_EQ(Manager()->Friends().Count(), 3);
}

std::vector<TfrmAddFriendMsg*> OpenRequestDialogs() {
    std::vector<TfrmAddFriendMsg*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<TfrmAddFriendMsg*>(w); d && d->isVisible()) out.push_back(d);
    return out;
}

// Thousands of requests from one peer, then hundreds from others: the loop never
// waits inside a handler, one dialog per asker, a few at a time, a bounded queue.
TEST_F(ParlovineManager, AFloodOfRequestsOpensABoundedNumberOfDialogs) {
    Login();
    ::TAddFriendRequestRec req{};
    req.Asker = 1004;
    // 3000 requests from the same asker open a single dialog, and none of them is answered yet.
    for (int i = 0; i < 3000; ++i) PutDoEvent(58, &req, sizeof req);
    Pump();
    EXPECT_EQ(OpenRequestDialogs().size(), 1u);
    EXPECT_TRUE(FakeHost::Get().answers.empty());
    for (int32_t asker = 3000; asker < 3300; ++asker) {
        req.Asker = asker;
        PutDoEvent(58, &req, sizeof req);
    }
    Pump();
    const auto open = OpenRequestDialogs();
    // Then 300 other askers fill the open dialogs up to kMaxOpen and the waiting queue up to
    // kMaxWaiting.
    EXPECT_EQ(open.size(), TFriendRequests::kMaxOpen);
    EXPECT_EQ(Manager()->Requests().Waiting(), TFriendRequests::kMaxWaiting);

    // Answering one opens the next waiting request; the asker may ask again.
    TfrmAddFriendMsg* first = nullptr;
    for (TfrmAddFriendMsg* d : open)
        if (d->labCaption()->text().startsWith("1004 ")) first = d;
    ASSERT_NE(first, nullptr);
    // Rejecting it sends (0, 1004), and the next waiting request takes its place. Open stays at
    // kMaxOpen, waiting drops by one, and 1004 is no longer pending.
    first->findChild<QPushButton*>("btnReject")->click();
    WaitForAnswers(1);
    EXPECT_EQ(FakeHost::Get().answers[0], std::make_pair(uint8_t{0}, 1004));
    EXPECT_EQ(OpenRequestDialogs().size(), TFriendRequests::kMaxOpen);
    EXPECT_EQ(Manager()->Requests().Waiting(), TFriendRequests::kMaxWaiting - 1);
    EXPECT_FALSE(Manager()->Requests().Pending(1004));

    // Logging out closes them all unanswered.
    PutDoEvent(3, nullptr, 0);
    Pump();
    // Qt's queue is run as well, so the dialogs closed by the logout are no longer visible when
    // they are counted.
    QApplication::processEvents();
    EXPECT_TRUE(OpenRequestDialogs().empty());
    EXPECT_EQ(FakeHost::Get().answers.size(), 1u);
}

// The names known after a friend request or a profile update show at once, in
// the tree as in the chat windows (which read the same records).
TEST_F(ParlovineManager, NamesShowAsSoonAsTheyAreKnown) {
    // With an empty alias and user name, the display name falls back to the name the program set
    // as kParamOwnName.
    Exec("update MyInfo set Alias = '', UserName = ''");
    const char16_t hostName[] = u"Owner Name";
    SetParams(kParamOwnName, hostName, 0);
    Login();
    EXPECT_EQ(Manager()->OwnDisplayName(), u"Owner Name") << "the program's name, not 1001";
    ::TAddFriendRequestRec req{};
    req.Asker = 1004;
    // The dialog is replaced by a callback that accepts, so the request is answered without a
    // window.
    Manager()->SetRequestDialog(
        [](int32_t, const std::u16string&, const std::u16string&) { return true; });
    Event(58, req);
    // The new friend has no database rows yet, so the node shows the number.
    EXPECT_EQ(NodeText(1004), u"1004 (Offline)");
    // The server's answer wrote the friend's rows; the program says so.
    Exec(
        "insert into nuvFriends (OwnerNuv, UserID, UserName, Alias) values (1001, 1004, 'dave', "
        "'Dave')");
    Exec(
        "insert into nuvFriendList (OwnerNuv, UserID, GroupID, DisplayAs) "
        "values (1001, 1004, 1, 'Dave')");
    // Once the rows exist, DoFriendInfoChanged rereads them, and both the node and Name take the
    // alias "Dave".
    DoFriendInfoChanged(0, 1004);
    EXPECT_EQ(NodeText(1004), u"Dave (Offline)");
    EXPECT_EQ(Manager()->Friends().Find(1004)->Name, u"Dave");
    // The own profile arrives with a refresh of the friend tables.
    Exec("update MyInfo set Alias = 'me' where UserID = 1001");
    // RefreshFriendAll rereads MyInfo, so the alias "me" becomes the display name.
    RefreshFriendAll();
    EXPECT_EQ(Manager()->OwnDisplayName(), u"me");
}

// A new User.dat's default groups are shown at the first login; when the
// server's table replaces them the tree shows that one, and so does the next login.
TEST_F(ParlovineManager, AReplacedGroupTableIsWhatTheTreeShows) {
    Exec("delete from FriendGroup");
    Exec(
        "insert into FriendGroup (GroupID, Caption) values (1, 'Friends'), (2, 'Family'), "
        "(3, 'Classmates')");
    Login();
    EXPECT_EQ(GroupText(3), u"Classmates(0/0)");
    Exec("delete from FriendGroup");
    Exec(
        "insert into FriendGroup (GroupID, Caption) values (1, 'Friends'), (2, 'Work'), "
        "(5, 'Golf')");
    RefreshFriendAll();
    // After the refresh, group 3 is gone and groups 2 and 5 show. Work reads 0/1 because Bob is in
    // group 2.
    EXPECT_EQ(GroupText(3), u"<none>");
    EXPECT_EQ(GroupText(2), u"Work(0/1)");
    EXPECT_EQ(GroupText(5), u"Golf(0/0)");
    auto roots = [] {
        int n = 0;
        for (FakeNode* node : FakeHost::Get().Live()) n += node->parent == nullptr;
        return n;
    };
    // Three root nodes means one per group, with none left over from the first table. The same
    // holds after logging out and in again.
    EXPECT_EQ(roots(), 3);
    PutDoEvent(3, nullptr, 0);
    Pump();
    Login();
    EXPECT_EQ(GroupText(5), u"Golf(0/0)");
    EXPECT_EQ(roots(), 3);
}

TEST_F(ParlovineManager, DenyOptionRefusesWithoutADialog) {
    Login();
    uint8_t deny = 1;
    // The deny option is set after the login and still applies to the next request.
    SetParams(kParamDenyAddFriend, &deny, 1);
    bool dialogShown = false;
    QTimer watch;
    // Any request dialog that shows is noted and rejected, so the test ends even if a dialog
    // opens.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<TfrmAddFriendMsg*>(w) && w->isVisible()) {
                dialogShown = true;
                static_cast<QDialog*>(w)->reject();
            }
    });
    watch.start(5);
    ::TAddFriendRequestRec req{};
    req.Asker = 1005;
    Event(58, req);
    QApplication::processEvents();
    EXPECT_FALSE(dialogShown);
    ASSERT_EQ(FakeHost::Get().answers.size(), 1u);
    EXPECT_EQ(FakeHost::Get().answers[0], std::make_pair(uint8_t{0}, 1005));
    // 1005 is refused with (0, 1005) and a log line, is not added as a friend, and no dialog
    // shows.
    EXPECT_TRUE(
        FakeHost::Get().HasLog(u"Decline AddFriend Request, Reason: DenyAddFriendReq is True."));
    EXPECT_FALSE(Manager()->Friends().Find(1005));
}

TEST_F(ParlovineManager, AddFriendAnswers) {
    Login();
    std::vector<std::u16string> boxes;
    Manager()->SetInfoBox([&](const std::u16string& t) { boxes.push_back(t); });
    // Result 17 adds 1006 with flag 0 and result 0 adds 1007 with flag 1. Results 25 and 6 add
    // nobody and only show a box; the box for 6 carries the code.
    Event(59, ::TAddFriendResultRec{17, 1006});
    Event(59, ::TAddFriendResultRec{0, 1007});
    Event(59, ::TAddFriendResultRec{25, 1008});
    Event(59, ::TAddFriendResultRec{6, 1009});
    const auto& added = FakeHost::Get().friendsAdded;
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0], std::make_tuple(1006, 1, uint8_t{0}));
    EXPECT_EQ(added[1], std::make_tuple(1007, 1, uint8_t{1}));
    EXPECT_EQ(boxes, (std::vector<std::u16string>{u"1008 is already your friend.",
                                                  u"The friend request to 1009 failed (6)."}));
    EXPECT_EQ(NodeText(1007), u"1007 (Offline)") << "no name: the number";
}

TEST_F(ParlovineManager, PresenceChangeWithManyOnlineFriendsKeepsTheLoopResponsive) {
    // The real pause between sends.
    Uninit();
    TChatMgmt::Options options;
    options.tick = [this] { return tick_.load(); };
    options.checkerPass = std::chrono::hours(1);
    SetManagerOptions(options);
    Init(nullptr, &rec_);
    SetParams(kParamConnection, Db().handle(), 0);
    Login();
    // Fifty friends come online through type 48 events. Each one is preceded by a zero-length
    // event of the same type, which is dropped without a record.
    for (int i = 0; i < 50; ++i) Manager()->AddFriend(2000 + i, u"f", 0);
    for (int i = 0; i < 50; ++i) {
        PutDoEvent(48, std::array<uint8_t, 6>{}.data(), 0);  // dropped: no record
        ::TFriendStatusRec rec{0, 2000 + i, 1};
        PutDoEvent(48, &rec, sizeof rec);
    }
    Pump();
    Manager()->Sender().Flush();
    TakeStatus();

    QElapsedTimer clock;
    qint64 last = 0, worstGap = 0;
    int fired = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        worstGap = std::max(worstGap, clock.elapsed() - last);
        last = clock.elapsed();
        ++fired;
    });
    clock.start();
    timer.start(10);
    // Right after ChangeState, more than 10 sends are still pending, so they are not all made on
    // the calling thread.
    ChangeState(3, 1);
    EXPECT_GT(Manager()->Sender().Pending(), 10u) << "the sends are paced off the UI thread";
    ASSERT_TRUE(ombrix::testsupport::WaitPumping(
        [] { QApplication::processEvents(QEventLoop::AllEvents, 20); },
        [&] { return Manager()->Sender().Pending() == 0; }))
        << "the paced sends never all went out";
    timer.stop();
    // 51 calls are expected: one to the server and one to each of the 50 online friends.
    EXPECT_EQ(TakeStatus().size(), 51u);
    // The 10 ms timer must fire more than 20 times during the sends, with no gap of a second or
    // more.
    EXPECT_GT(fired, 20);
    // Lenient bound: a blocked loop would show the whole 2.5 s of pacing.
    EXPECT_LT(worstGap, 1000) << "the timer kept firing while the sends went out";
}

}  // namespace
}  // namespace parlovine
