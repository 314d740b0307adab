// Chat windows and sessions over a real User.dat: opening, sending, receiving,
// invitations, time-outs on a fake clock, links and the history file.
#include <gtest/gtest.h>

#include <QWidget>

#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTimer>
#include <cstring>
#include <pugixml.hpp>
#include <thread>

#include "ChatFrm.h"
#include "FakeHost.h"
#include "ParlovineMain.h"
#include "QtTestEnv.h"
#include "TextUtil.h"
#include "UserDataFixture.h"
#include "WavPlayer.h"
#include "morvandel/Morvandel.h"
#include "platform/main_loop.h"
#include "platform/sound/Sound.h"
#include "platform/sound/WavFile.h"

namespace parlovine {
namespace {

using test::FakeHost;

// Every URL passed to the web page opener, in call order; SetUp clears it so each test sees only
// its own opens.
std::vector<std::string> gOpened;
// Takes the place of the web page opener: it only records the URL and reports success, so no
// browser is started.
bool RecordOpen(const std::string& url) {
    gOpened.push_back(url);
    return true;
}

// Starts the library against the fixture's user database with a fake clock, the fake host and
// silent sound, logs in as 1001 and marks friend 1002 online, so every test begins with one online
// peer.
class ParlovineChat : public test::UserDataFixture {
protected:
    void SetUp() override {
        TestApp();
        UserDataFixture::SetUp();
        // Gives 1002 a mobile number so the SMS button in the SMS test is enabled.
        Exec("update nuvFriends set Mobile='13800138000' where UserID=1002");
        platform::MainLoop().BindToCurrentThread();
        // The main loop now reads this fake clock, so time-outs move only when Seconds advances
        // it; TearDown puts a steady clock back.
        clock_ = std::make_shared<platform::FakeClock>();
        platform::MainLoop().SetClock(clock_);
        Settings::Instance().Reset();
        FakeHost::Get().Reset();
        gOpened.clear();
        SetWebPageOpener(&RecordOpen);
        FakeHost::Get().Fill(rec_);
        treeStandIn_ = std::make_unique<QWidget>();
        rec_.FriendTree = treeStandIn_.get();
        TChatMgmt::Options options;
        // The status pause is zero, and the checker pass is an hour, far longer than any test
        // advances the fake clock.
        options.statusPause = std::chrono::milliseconds(0);
        options.checkerPass = std::chrono::hours(1);
        SetManagerOptions(options);
        Init(nullptr, &rec_);
        // With a zero reinvite delay, a message to a peer who has left can invite them again at
        // once.
        Manager()->SetReinviteDelay(0);
        platform::sound::setSoundSystem(
            platform::sound::makeNullSoundSystem(platform::sound::NullSoundConfig{0}));
        SetParams(kParamConnection, Db().handle(), 0);
        folder_ = FromUtf8(dir_ + "/user/");
        SetParams(kParamUserFolder, folder_.c_str(), 0);
        // Event 1 carries a zeroed 792-byte record whose first four bytes hold the own user id
        // 1001; Pump lets it take effect before the status event.
        std::vector<uint8_t> info(792, 0);
        int32_t own = 1001;
        std::memcpy(info.data(), &own, 4);
        PutDoEvent(1, info.data(), 792);
        Pump();
        // Bob is online.
        Event(48, TFriendStatusRec{0, 1002, 1});
    }
    void TearDown() override {
        // Uninit runs while the database and the Qt objects still exist; the pump and the
        // deferred-delete flush destroy any windows it closed before the fixture's own teardown.
        Uninit();
        Pump();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Puts the process-wide options, opener and settings back so the next test does not
        // inherit them.
        SetManagerOptions({});
        SetWebPageOpener(nullptr);
        Settings::Instance().Reset();
        platform::MainLoop().SetClock(std::make_shared<platform::SteadyClock>());
        UserDataFixture::TearDown();
    }
    void Pump() {
        // Three rounds, so work that one loop posts onto the other (a platform event that opens a
        // window, a window that posts a platform message) is done before the call returns.
        for (int i = 0; i < 3; ++i) {
            platform::MainLoop().ProcessPending();
            QApplication::processEvents();
        }
    }
    template <typename Rec>
    void Event(int32_t type, const Rec& rec) {
        // The record is handed over with its exact size, then both loops are pumped.
        PutDoEvent(type, &rec, sizeof rec);
        Pump();
    }
    void Seconds(int n) {
        // The clock moves one second per step with a pump after each, so a time-out due at second
        // 10 fires at that step rather than being skipped over.
        for (int i = 0; i < n; ++i) {
            clock_->Advance(std::chrono::seconds(1));
            Pump();
        }
    }
    // Opens a chat with Bob and lets the server confirm it.
    TfrmChat* OpenWithBob() {
        // Opening creates the session on our side only; event 49 carrying the same 16-byte id
        // confirms it. If no session exists for 1002, this records a failure and returns null.
        Manager()->OpenChatWithSelected(1002);
        auto s = Manager()->FindSessionByPeer(1002);
        EXPECT_TRUE(s);
        if (!s) return nullptr;
        TSessionCreatedRec created{};
        std::memcpy(created.SessionId, s->SessionId.data(), 16);
        Event(49, created);
        return s->ChatWindow;
    }
    void Type(TfrmChat* w, const QString& text) {
        // The text is sent through a real Return key press on the compose box, so it follows the
        // same path as typing does.
        w->Compose()->setPlainText(text);
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(w->Compose(), &enter);
        Pump();
    }
    void Incoming(const TSessionPtr& s, const std::u16string& text, int32_t sender = 1002) {
        // The message is built in wide text from sender 1002 by default. TextLen counts bytes, two
        // per UTF-16 unit: u"ding" is 4 units, so TextLen is 8, and the emoji counts as two units.
        TChatMessageInfo m{};
        std::memcpy(m.SessionId, s->SessionId.data(), 16);
        m.Sender = sender;
        m.Kind = 1;
        m.IsWide = 1;
        m.FontName = "Sans";
        m.FontColor = 0x0000FF;
        m.FontSize = 300;  // clamped
        m.TextLen = static_cast<uint16_t>(text.size() * 2);
        m.Text = text.c_str();
        PutDoEvent(51, &m, sizeof m);
        Pump();
    }
    std::vector<std::string> HistorySessions() {
        // Returns the SessionID of each Message in 1002's history file, in file order. If the file
        // is missing or unreadable, pugixml leaves an empty document and the list comes back
        // empty.
        pugi::xml_document doc;
        doc.load_file((dir_ + "/user/MessageLog/1002.xml").c_str());
        std::vector<std::string> ids;
        for (auto m : doc.document_element().children("Message"))
            ids.push_back(m.attribute("SessionID").value());
        return ids;
    }

    ParlovineInitRec rec_{};
    // A widget, but no tree view: the test host keeps its own nodes.
    std::unique_ptr<QWidget> treeStandIn_;
    std::shared_ptr<platform::FakeClock> clock_;
    std::u16string folder_;
};

// One sent and one received message in the first session give history {"1","1"}; after closing and
// reopening, the next sent line is logged under session "2".
TEST_F(ParlovineChat, OpenSendReceiveAndHistory) {
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(FakeHost::Get().sessionsCreated, 1);
    EXPECT_EQ(w->Session()->State, 1);
    ASSERT_EQ(FakeHost::Get().invites.size(), 1u);
    EXPECT_EQ(FakeHost::Get().invites[0].second, 1002);

    Type(w, "hi <b>Bob</b>");
    ASSERT_EQ(FakeHost::Get().sent.size(), 1u);
    EXPECT_EQ(FakeHost::Get().sent[0],
              std::make_pair(uint8_t{1}, std::u16string(u"hi <b>Bob</b>")));
    EXPECT_TRUE(w->Compose()->toPlainText().isEmpty()) << "Enter sends and leaves no line break";

    // The received text mixes markup, an emoji outside the basic plane and CJK characters, to test
    // both display and history.
    Incoming(w->Session(), u"<i>markup</i> \U0001F600 中文");
    const QString shown = w->Transcript()->toPlainText();
    EXPECT_TRUE(shown.contains("hi <b>Bob</b>"));
    EXPECT_TRUE(shown.contains(QString::fromStdU16String(u"<i>markup</i> \U0001F600 中文")));
    // The text must appear literally in the transcript's plain text and never as an <i> element in
    // its HTML.
    EXPECT_FALSE(w->Transcript()->toHtml().contains("<i>markup")) << "never taken as markup";
    EXPECT_EQ(HistorySessions(), (std::vector<std::string>{"1", "1"}));

    // A message for a session nobody has is dropped (and freed).
    auto ghost = std::make_shared<TSessionInfo>();
    // Only the first byte of this id is set. The test relies on no open session having this id, so
    // the message finds no window.
    ghost->SessionId[0] = 99;
    Incoming(ghost, u"lost");
    EXPECT_FALSE(w->Transcript()->toPlainText().contains("lost"));

    // A second window with the same friend is the next session in the file.
    w->close();
    // Closing defers deletion, so the flush destroys the window; by then the session is gone and
    // the host has received exactly one secede.
    Pump();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(Manager()->Sessions().Count(), 0u);
    EXPECT_EQ(FakeHost::Get().secedes.size(), 1u);
    TfrmChat* again = OpenWithBob();
    ASSERT_NE(again, nullptr);
    Type(again, "second");
    EXPECT_EQ(HistorySessions(), (std::vector<std::string>{"1", "1", "2"}));
}

TEST_F(ParlovineChat, ArrivalSoundPlaysOnTheDefaultDevice) {
    namespace fs = std::filesystem;
    // The arrival sound is looked up as Sound/NewMsg.wav under the app folder, so the test file is
    // copied there and that folder is set.
    fs::create_directories(dir_ + "/app/Sound");
    fs::copy_file(OMBRIX_NEWMSG_WAV, dir_ + "/app/Sound/NewMsg.wav");
    const std::u16string app = FromUtf8(dir_ + "/app/");
    SetParams(kParamAppFolder, app.c_str(), 0);
    platform::sound::WavSoundConfig config;
    platform::sound::WavDeviceSpec out;
    out.path = dir_ + "/played.wav";
    config.outputs.push_back(out);
    config.speed = 0;
    // Playback through this sound system is written to played.wav, so what was played can be read
    // back.
    platform::sound::setSoundSystem(platform::sound::makeWavSoundSystem(config));
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    Incoming(w->Session(), u"ding");
    ASSERT_NE(Manager()->Player(), nullptr);
    // Waits until the player is idle, so played.wav is complete before it is read.
    Manager()->Player()->WaitIdle();
    auto played = platform::sound::readWavFile(dir_ + "/played.wav");
    ASSERT_TRUE(played.ok) << played.error;
    auto source = platform::sound::readWavFile(OMBRIX_NEWMSG_WAV);
    // Equal samples show the arrival sound reached the output unchanged.
    EXPECT_EQ(played.wav.samples, source.wav.samples);
    platform::sound::setSoundSystem(platform::sound::makeNullSoundSystem());
}

TEST_F(ParlovineChat, ReplyTimeoutsRunOnTheTick) {
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    Type(w, "anyone?");
    // After nine ticks, no notice; after two more (eleven in all), the failure notice with the
    // text. So the time-out falls in between.
    Seconds(9);
    EXPECT_FALSE(w->Transcript()->toPlainText().contains("not delivered"));
    Seconds(2);
    EXPECT_TRUE(
        w->Transcript()->toPlainText().contains("This message was not delivered:\nanyone?"));

    // An event before the ten seconds cancels the time-out.
    Type(w, "again");
    // Event 52 arrives for the session before the time-out runs out. Twelve further seconds then
    // add no second notice.
    TMessageResultRec result{};
    std::memcpy(result.SessionId, w->Session()->SessionId.data(), 16);
    Event(52, result);
    Seconds(12);
    EXPECT_EQ(w->Transcript()->toPlainText().count("not delivered"), 1);
}

TEST_F(ParlovineChat, SmsLengthAndReinviteAfterThePeerLeft) {
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    auto* sms = w->findChild<QPushButton*>("btnSendSms");
    // Exactly 70 characters are accepted and sent. The first element of the sent pair is 2 here,
    // while typed chat messages use 1.
    w->Compose()->setPlainText(QString(70, 'x'));
    ASSERT_TRUE(sms->isEnabled()) << "Bob has a mobile number";
    sms->click();
    Pump();
    ASSERT_EQ(FakeHost::Get().sent.size(), 1u);
    EXPECT_EQ(FakeHost::Get().sent[0].first, 2);
    QString box;
    // Clicking with 71 characters opens a modal box, and click() does not return until it closes.
    // This timer runs inside the box's event loop, records its text and accepts it, so the test
    // can continue.
    QTimer::singleShot(20, [&] {
        if (auto* b = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            box = b->text();
            b->accept();
        }
    });
    // One character over the limit: the box names both counts, nothing is sent and the compose
    // text is kept.
    w->Compose()->setPlainText(QString(71, 'y'));
    sms->click();
    EXPECT_EQ(box, "An SMS holds at most 70 characters; this text has 71.");
    EXPECT_EQ(FakeHost::Get().sent.size(), 1u);
    EXPECT_EQ(w->Compose()->toPlainText(), QString(71, 'y')) << "the text stays";

    // Bob leaves; the next message invites him again, then goes.
    TMemberLeftRec left{};
    // Event 57 for 1002 marks the peer's entry in Members as gone.
    std::memcpy(left.SessionId, w->Session()->SessionId.data(), 16);
    left.Number = 1002;
    Event(57, left);
    EXPECT_EQ(w->Session()->Members[1].Flag, kMemberGone);
    // Invites are cleared, so the count below shows only the reinvite that the next message
    // triggers.
    FakeHost::Get().invites.clear();
    Type(w, "back?");
    ASSERT_EQ(FakeHost::Get().invites.size(), 1u);
    EXPECT_EQ(FakeHost::Get().sent.back().second, u"back?");
}

TEST_F(ParlovineChat, HiddenWindowClosesWhenTheLastMemberLeaves) {
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    // Bob confirmed in the session, then the window is hidden.
    w->Session()->Members[1].Flag = kMemberIn;
    w->hide();
    TMemberLeftRec left{};
    std::memcpy(left.SessionId, w->Session()->SessionId.data(), 16);
    left.Number = 1002;
    Event(57, left);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(Manager()->Windows().empty());
    EXPECT_EQ(Manager()->Sessions().Count(), 0u);
}

TEST_F(ParlovineChat, InviteeReportedOfflineAndLinks) {
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    TInviteResultRec r{};
    std::memcpy(r.SessionId, w->Session()->SessionId.data(), 16);
    // A zero result with kind 2 already marks the member gone. A following result of 17 also sets
    // 1002 offline in the tree and puts SessionErrorText(17) on Bob's state line.
    r.Result = 0;
    r.Kind = 2;  // accepted but not online: counts as 17
    r.Invitee = 1002;
    Event(54, r);
    EXPECT_EQ(w->Session()->Members[1].Flag, kMemberGone);
    r.Result = 17;
    Event(54, r);
    EXPECT_EQ(Manager()->Friends().Find(1002)->State, 0) << "offline in the tree";
    // The window names the reason on Bob's line.
    EXPECT_EQ(w->StateLines().toStdU16String(), u"Bob: 没有联机");

    // Five links are clicked on the transcript. Only the http link (its space escaped as %20) and
    // the mailto link reach the opener.
    for (const char* url : {"http://example.invalid/a b", "file:///etc/passwd",
                            "javascript:alert(1)", "/etc/passwd", "mailto:x@example.invalid"})
        emit w->Transcript()->anchorClicked(QUrl(QString::fromUtf8(url)));
    EXPECT_EQ(gOpened, (std::vector<std::string>{"http://example.invalid/a%20b",
                                                 "mailto:x@example.invalid"}));
    // Links in a message become anchors; clicking them is the only way to open them.
    Incoming(w->Session(), u"see https://example.invalid/x?y=1 now");
    // A bare URL in a received message is rendered as an anchor with the URL unchanged as its
    // href.
    EXPECT_TRUE(w->Transcript()->toHtml().contains("href=\"https://example.invalid/x?y=1\""));
}

TEST_F(ParlovineChat, HistoryLinksTakeDigitsOnly) {
    std::vector<std::string> opened;
    // Only "1002" leads to a file, opened at the user folder plus MessageLog/1002.xml. Eleven
    // digits are refused like the texts with other characters and the empty one.
    Manager()->SetHistoryOpener([&](const std::string& f) { opened.push_back(f); });
    for (const char* text : {"1002", "../../etc/passwd", "10 02", "", "12345678901", "1002;rm"})
        Manager()->OpenLink(2, text);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], dir_ + "/user/MessageLog/1002.xml");
}

TEST_F(ParlovineChat, InvitationFromAPeerWithAChatReusesItsWindow) {
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    // An invitation from 1002, whose chat is already open, carries a new id starting with 200 and
    // both members.
    const uint8_t oldId = w->Session()->SessionId[0];
    TSessionInvitedRec inv{};
    inv.SessionId[0] = 200;
    inv.Inviter = 1002;
    inv.MemberCount = 2;
    inv.Members[0] = 1001;
    inv.Members[1] = 1002;
    // The length stops right after the two four-byte member ids in use, so the unused array
    // entries are not sent.
    PutDoEvent(53, &inv, offsetof(TSessionInvitedRec, Members) + 8);
    Pump();
    ASSERT_EQ(Manager()->Windows().size(), 1u);
    EXPECT_EQ(Manager()->Windows()[0], w);
    EXPECT_EQ(w->Session()->SessionId[0], 200);
    EXPECT_EQ(w->Session()->Members[1].Flag, kMemberIn);
    // The window takes the new id and the old session is left, so exactly one session remains.
    EXPECT_EQ(FakeHost::Get().secedes, std::vector<uint8_t>{oldId}) << "the old session is left";
    EXPECT_EQ(Manager()->Sessions().Count(), 1u);
}

TEST_F(ParlovineChat, LogoutAsksWhileAChatIsVisible) {
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    int asked = 0;
    // The question callback counts calls and always refuses.
    Manager()->SetQuestion([&](const std::u16string&) {
        ++asked;
        return false;
    });
    // allow starts at 9, so a 0 afterwards shows BeforeLogout wrote the refusal.
    uint8_t allow = 9;
    BeforeLogout(&allow, 0);
    EXPECT_EQ(allow, 0);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(Manager()->Windows().size(), 1u);
    // With force set, the library does not ask: it allows the logout, closes every chat window and
    // sets its own state to 0.
    BeforeLogout(&allow, 1);  // forced: no question
    EXPECT_EQ(allow, 1);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(Manager()->Windows().empty());
    EXPECT_EQ(Manager()->OwnState(), 0);
    // With no chat window nobody is asked.
    BeforeLogout(&allow, 0);
    // With no window left, an unforced logout is allowed without a question.
    EXPECT_EQ(allow, 1);
    EXPECT_EQ(asked, 1);
}

TEST_F(ParlovineChat, SessionTableHoldsAtMost128) {
    // The 129 invitations differ in the first id byte (1 to 129, second byte 7) and in the
    // inviter, so none of them match each other.
    for (int i = 0; i < 129; ++i) {
        TSessionInvitedRec inv{};
        inv.SessionId[0] = static_cast<uint8_t>(i + 1);
        inv.SessionId[1] = 7;
        inv.Inviter = 5000 + i;
        inv.MemberCount = 1;
        inv.Members[0] = 1001;
        PutDoEvent(53, &inv, offsetof(TSessionInvitedRec, Members) + 4);
    }
    Pump();
    // The table keeps 128 sessions, but a window is still opened for the 129th invitation.
    EXPECT_EQ(Manager()->Sessions().Count(), 128u);
    EXPECT_EQ(Manager()->Windows().size(), 129u) << "the last window works but hears nothing";
}

}  // namespace
}  // namespace parlovine
