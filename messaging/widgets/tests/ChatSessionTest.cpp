// Chat windows and sessions over a real User.dat: opening, sending, receiving,
// invitations, time-outs on a fake clock, links and the history file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QWidget>

#include <QAction>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <pugixml.hpp>
#include <thread>

#include "FakeHost.h"
#include "QtTestEnv.h"
#include "UserDataFixture.h"
#include "WavPlayer.h"
#include "foundation/Funbase.h"
#include "morvandel/Morvandel.h"
#include "parlovine_model/ChatHistory.h"
#include "parlovine_model/TextUtil.h"
#include "parlovine_widgets/ChatFrm.h"
#include "parlovine_widgets/ParlovineMain.h"
#include "platform/main_loop.h"
#include "platform/registry.h"
#include "platform/sound/Sound.h"
#include "platform/sound/WavFile.h"
#include "testsupport/WaitFor.h"

namespace parlovine {
namespace {

using test::FakeHost;

using test::gOpened;
using test::RecordOpen;

class ParlovineChat : public test::UserDataFixture {
protected:
    void SetUp() override {
        TestApp();
        UserDataFixture::SetUp();
        Exec("update nuvFriends set Mobile='13800138000' where UserID=1002");
        platform::MainLoop().BindToCurrentThread();
        clock_ = std::make_shared<platform::FakeClock>();
        platform::MainLoop().SetClock(clock_);
        ModuleHost().Reset();
        FakeHost::Get().Reset();
        gOpened.clear();
        SetWebPageOpener(&RecordOpen);
        FakeHost::Get().Fill(rec_);
        treeStandIn_ = std::make_unique<QWidget>();
        rec_.Controls.FriendTree = treeStandIn_.get();
        TChatMgmt::Options options;
        options.statusPause = std::chrono::milliseconds(0);
        options.checkerPass = std::chrono::hours(1);
        SetManagerOptions(options);
        Init(nullptr, &rec_);
        platform::sound::setSoundSystem(
            platform::sound::makeNullSoundSystem(platform::sound::NullSoundConfig{0}));
        SetParams(kParamConnection, Db().handle(), 0);
        folder_ = jx::Utf8ToUtf16(dir_ + "/user/");
        SetParams(kParamUserFolder, folder_.c_str(), 0);
        std::vector<uint8_t> info(792, 0);
        int32_t own = 1001;
        std::memcpy(info.data(), &own, 4);
        PutDoEvent(1, info.data(), 792);
        Pump();
        // Bob is online.
        Event(48, TFriendStatusRec{0, 1002, 1});
    }
    void TearDown() override {
        Uninit();
        Pump();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SetManagerOptions({});
        SetWebPageOpener(nullptr);
        ModuleHost().Reset();
        platform::MainLoop().SetClock(std::make_shared<platform::SteadyClock>());
        UserDataFixture::TearDown();
    }
    void Pump() {
        for (int i = 0; i < 3; ++i) {
            platform::MainLoop().ProcessPending();
            QApplication::processEvents();
        }
    }
    template <typename Rec>
    void Event(int32_t type, const Rec& rec) {
        PutDoEvent(type, &rec, sizeof rec);
        Pump();
    }
    void Seconds(int n) {
        for (int i = 0; i < n; ++i) {
            clock_->Advance(std::chrono::seconds(1));
            Pump();
        }
    }
    // Opens a chat with Bob and lets the server confirm it.
    TfrmChat* OpenWithBob() {
        Manager()->OpenChatWithSelected(1002);
        auto s = Manager()->FindSessionByPeer(1002);
        EXPECT_TRUE(s);
        if (!s) return nullptr;
        TSessionCreatedRec created{};
        std::memcpy(created.SessionId, s->SessionId.data(), 16);
        Event(49, created);
        Invited(s, 0);
        return s->ChatWindow;
    }
    // Bob's answer to an invitation.
    void Invited(const TSessionPtr& s, int32_t result, int32_t invitee = 1002) {
        TInviteResultRec r{};
        std::memcpy(r.SessionId, s->SessionId.data(), 16);
        r.Result = result;
        r.Kind = 1;
        r.Invitee = invitee;
        Event(54, r);
    }
    void Type(TfrmChat* w, const QString& text) {
        w->Compose()->setPlainText(text);
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(w->Compose(), &enter);
        Pump();
    }
    void Incoming(const TSessionPtr& s, const std::u16string& text, int32_t sender = 1002,
                  int32_t colour = 0x0000FF) {
        TChatMessageInfo m{};
        std::memcpy(m.SessionId, s->SessionId.data(), 16);
        m.Sender = sender;
        m.Kind = 1;
        m.IsWide = 1;
        m.FontName = "Sans";
        m.FontColor = colour;
        m.FontSize = 300;  // clamped
        m.TextLen = static_cast<uint16_t>(text.size() * 2);
        m.Text = text.c_str();
        PutDoEvent(51, &m, sizeof m);
        Pump();
    }
    // Closes a chat window as the user does and opens the chat with Bob again; waits
    // until the new window shows `last` read back from the history.
    TfrmChat* Reopen(TfrmChat* w, const QString& last) {
        w->close();
        Pump();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        TfrmChat* again = OpenWithBob();
        if (again == nullptr) return nullptr;
        const bool shown = ombrix::testsupport::WaitPumping(
            [this] { Pump(); }, [&] { return again->Transcript()->toPlainText().contains(last); });
        EXPECT_TRUE(shown) << again->Transcript()->toPlainText().toStdString();
        return again;
    }
    std::vector<std::string> HistorySessions() {
        pugi::xml_document doc;
        doc.load_file((dir_ + "/user/MessageLog/1002.xml").c_str());
        std::vector<std::string> ids;
        for (auto m : doc.document_element().children("Message"))
            ids.push_back(m.attribute("SessionID").value());
        return ids;
    }

    // A shown window with more lines than fit; its transcript's scroll bar.
    QScrollBar* FillTranscript(TfrmChat* w) {
        w->resize(580, 520);
        w->show();
        for (int i = 0; i < 60; ++i) Incoming(w->Session(), u"line " + ToText(i));
        Pump();
        return w->Transcript()->verticalScrollBar();
    }

    // Pages the manager hands to the desktop, with the page's stylesheet in place.
    std::vector<std::string>& CatchHistoryPages() {
        Manager()->SetHistoryOpener([this](const std::string& f) {
            pages_.push_back(f);
            return true;
        });
        std::filesystem::copy_file(OMBRIX_MESSAGELOGXSL, dir_ + "/user/MessageLog/MessageLog.xsl",
                                   std::filesystem::copy_options::overwrite_existing);
        return pages_;
    }

    std::vector<std::string> pages_;
    ParlovineInitRec rec_{};
    // A widget, but no tree view: the test host keeps its own nodes.
    std::unique_ptr<QWidget> treeStandIn_;
    std::shared_ptr<platform::FakeClock> clock_;
    std::u16string folder_;
};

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

    Incoming(w->Session(), u"<i>markup</i> \U0001F600 中文");
    const QString shown = w->Transcript()->toPlainText();
    EXPECT_TRUE(shown.contains("hi <b>Bob</b>"));
    EXPECT_TRUE(shown.contains(QString::fromStdU16String(u"<i>markup</i> \U0001F600 中文")));
    EXPECT_FALSE(w->Transcript()->toHtml().contains("<i>markup")) << "never taken as markup";
    EXPECT_EQ(HistorySessions(), (std::vector<std::string>{"1", "1"}));

    // A message for a session nobody has is dropped (and freed).
    auto ghost = std::make_shared<TSessionInfo>();
    ghost->SessionId[0] = 99;
    Incoming(ghost, u"lost");
    EXPECT_FALSE(w->Transcript()->toPlainText().contains("lost"));

    // A second window with the same friend is the next session in the file.
    w->close();
    Pump();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(Manager()->Sessions().Count(), 0u);
    EXPECT_EQ(FakeHost::Get().secedes.size(), 1u);
    TfrmChat* again = OpenWithBob();
    ASSERT_NE(again, nullptr);
    Type(again, "second");
    EXPECT_EQ(HistorySessions(), (std::vector<std::string>{"1", "1", "2"}));
}

TEST_F(ParlovineChat, ComposeFontComesFromTheRegistryAndGoesWithTheMessage) {
    auto& reg = platform::RegistryStore::Default();
    const std::string key = "Software\\Tarv1511\\Ombrix\\1.0\\Parlovine\\1001\\Font";
    reg.DeleteKey(platform::RegRoot::CurrentUser, key);
    // Without a stored name the compose box keeps the window font and nothing is written.
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Compose()->font().family(), w->font().family());
    EXPECT_FALSE(reg.ValueExists(platform::RegRoot::CurrentUser, key, "Name"));
    ASSERT_NE(w->findChild<QPushButton*>("btnFont"), nullptr);
    EXPECT_TRUE(w->findChild<QPushButton*>("btnFont")->isHidden());

    QFont chosen("Serif", 14);
    chosen.setBold(true);
    chosen.setUnderline(true);
    w->SetComposeFont(chosen, 0x00FF00);
    EXPECT_EQ(reg.ReadString(platform::RegRoot::CurrentUser, key, "Name"), "Serif");
    EXPECT_EQ(reg.ReadDword(platform::RegRoot::CurrentUser, key, "Size"), 14u);
    EXPECT_EQ(reg.ReadDword(platform::RegRoot::CurrentUser, key, "Color"), 0x00FF00u);
    EXPECT_EQ(reg.ReadDword(platform::RegRoot::CurrentUser, key, "Style"), 5u);
    Type(w, "styled");
    ASSERT_EQ(FakeHost::Get().sentFonts.size(), 1u);
    const auto sent = FakeHost::Get().sentFonts[0];
    EXPECT_EQ(sent.name, "Serif");
    EXPECT_EQ(sent.size, 14);
    EXPECT_EQ(sent.colour, 0x00FF00);
    EXPECT_EQ(sent.style, 5);
    w->close();
    Pump();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // A new window reads the stored font; style bits beyond the four are ignored and a size
    // no font can take keeps the window's size.
    reg.WriteDword(platform::RegRoot::CurrentUser, key, "Style", 0xF2);
    reg.WriteDword(platform::RegRoot::CurrentUser, key, "Size", 100000);
    TfrmChat* again = OpenWithBob();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Compose()->font().family(), "Serif");
    EXPECT_EQ(again->Compose()->font().pointSize(), again->font().pointSize());
    EXPECT_EQ(again->ComposeStyle(), 2);
    EXPECT_EQ(again->ComposeColour(), 0x00FF00);
    reg.DeleteKey(platform::RegRoot::CurrentUser, key);
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ParlovineChat, TranscriptSavesAsTextWebPageOrRichTextAndReportsFailures) {
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    auto* save = w->findChild<QAction*>("actSave");
    auto* saveAs = w->findChild<QAction*>("actSaveAs");
    ASSERT_TRUE(save && saveAs);
    EXPECT_FALSE(save->isEnabled()) << "nothing to save yet";
    Incoming(w->Session(), u"<b>{x}</b> \\ 中");
    EXPECT_TRUE(save->isEnabled());
    EXPECT_TRUE(saveAs->isEnabled());

    const std::string txt = dir_ + "/t.txt";
    ASSERT_TRUE(w->SaveTranscript(QString::fromStdString(txt)));
    EXPECT_NE(ReadAll(txt).find("<b>{x}</b> \\ \xe4\xb8\xad"), std::string::npos);
    const std::string htm = dir_ + "/t.htm";
    ASSERT_TRUE(w->SaveTranscript(QString::fromStdString(htm)));
    EXPECT_NE(ReadAll(htm).find("&lt;b&gt;{x}&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(ReadAll(htm).find("<b>{x}"), std::string::npos) << "peer text stays text";
    const std::string rtf = dir_ + "/t.rtf";
    ASSERT_TRUE(w->SaveTranscript(QString::fromStdString(rtf)));
    const std::string r = ReadAll(rtf);
    EXPECT_EQ(r.rfind("{\\rtf1", 0), 0u);
    EXPECT_NE(r.find("<b>\\{x\\}</b> \\\\ \\u20013 "), std::string::npos) << r;

    // Save goes to the last file again.
    Incoming(w->Session(), u"more");
    save->trigger();
    EXPECT_NE(ReadAll(rtf).find("more"), std::string::npos);

    // A file that cannot be written is reported; the last good name stays.
    const std::string bad = dir_ + "/missing/folder/t.txt";
    EXPECT_FALSE(w->SaveTranscript(QString::fromStdString(bad)));
    EXPECT_FALSE(std::filesystem::exists(bad));
    auto* box = w->findChild<QMessageBox*>("msgSaveFailed");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    box->close();
    EXPECT_EQ(w->LastSaveName().toStdString(), rtf);
}

TEST_F(ParlovineChat, SaveAsAddsTheChosenFiltersExtension) {
    FakeHost::Get().texts[4043] = u"Text (*.txt)|*.txt|Rich text (*.rtf)|*.rtf|Web (*.htm)|*.htm";
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    Incoming(w->Session(), u"hello");
    // Without a file yet, Save asks for one.
    w->findChild<QAction*>("actSave")->trigger();
    auto* dlg = w->findChild<QFileDialog*>("dlgSaveTranscript");
    ASSERT_NE(dlg, nullptr);
    ASSERT_EQ(dlg->nameFilters().size(), 3);
    EXPECT_EQ(dlg->selectedNameFilter(), dlg->nameFilters()[1]);
    dlg->selectNameFilter(dlg->nameFilters()[0]);
    dlg->selectFile(QString::fromStdString(dir_ + "/chat"));
    static_cast<QDialog*>(dlg)->accept();
    Pump();
    EXPECT_EQ(w->LastSaveName().toStdString(), dir_ + "/chat.txt");
    EXPECT_NE(ReadAll(dir_ + "/chat.txt").find("hello"), std::string::npos);
}

TEST_F(ParlovineChat, ContactButtonsCallTheNumbersAndMailOnlyThroughMailto) {
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    auto peer = std::make_shared<TFriendInfo>();
    peer->UserId = 1002;
    peer->MPhone = u"13800138000";
    peer->PublishEmail = u"javascript:alert(1)";
    w->SetContactActions(peer);
    auto action = [w](const char* name) { return w->findChild<QAction*>(name); };
    for (const char* name :
         {"actCallNet", "actCallMobile", "actCallOffice", "actCallHome", "actMail"})
        ASSERT_NE(action(name), nullptr) << name;
    EXPECT_TRUE(action("actCallNet")->isEnabled());
    EXPECT_TRUE(action("actCallMobile")->isEnabled());
    EXPECT_FALSE(action("actCallOffice")->isEnabled()) << "no office number";
    EXPECT_FALSE(action("actCallHome")->isEnabled());
    EXPECT_EQ(action("actCallMobile")->toolTip(), "13800138000");

    w->findChild<QToolButton*>("btnCallMobile")->click();
    w->findChild<QToolButton*>("btnCallNet")->click();
    EXPECT_EQ(FakeHost::Get().calls, (std::vector<std::string>{"13800138000", "1002"}));
    w->findChild<QToolButton*>("btnMail")->click();
    ASSERT_EQ(gOpened.size(), 1u);
    EXPECT_EQ(gOpened[0].rfind("mailto:", 0), 0u) << gOpened[0];

    // A friend without numbers leaves every call button disabled.
    w->SetContactActions(std::make_shared<TFriendInfo>());
    EXPECT_FALSE(action("actCallNet")->isEnabled());
    EXPECT_FALSE(action("actCallMobile")->isEnabled());
    EXPECT_FALSE(action("actMail")->isEnabled());
}

TEST_F(ParlovineChat, EditMenuFollowsTheFocusedBox) {
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    w->show();
    QApplication::setActiveWindow(w);
    Incoming(w->Session(), u"copy me");
    auto* edit = w->findChild<QMenu*>("mnuEdit");
    ASSERT_NE(edit, nullptr);
    auto enabled = [w](const char* name) { return w->findChild<QAction*>(name)->isEnabled(); };

    w->Compose()->setFocus();
    w->Compose()->setPlainText("draft");
    w->Compose()->selectAll();
    ASSERT_EQ(QApplication::focusWidget(), w->Compose());
    emit edit->aboutToShow();
    EXPECT_TRUE(enabled("actCut"));
    EXPECT_TRUE(enabled("actCopy"));
    EXPECT_TRUE(enabled("actSelectAll"));

    w->Transcript()->setFocus();
    w->Transcript()->selectAll();
    emit edit->aboutToShow();
    EXPECT_FALSE(enabled("actCut")) << "the transcript is never cut";
    EXPECT_FALSE(enabled("actPaste"));
    EXPECT_FALSE(enabled("actUndo"));
    EXPECT_TRUE(enabled("actCopy"));
    w->findChild<QAction*>("actCopy")->trigger();
    EXPECT_TRUE(QApplication::clipboard()->text().contains("copy me"));

    // The transcript's own popup carries the edit actions' captions; only Copy and
    // Select all can act on a read-only transcript.
    QApplication::clipboard()->clear();
    emit w->Transcript()->customContextMenuRequested(QPoint(5, 5));
    auto* popup = w->findChild<QMenu*>("mnuTranscript");
    ASSERT_NE(popup, nullptr);
    auto pop = [popup](const char* name) { return popup->findChild<QAction*>(name); };
    EXPECT_EQ(pop("popCopy")->text(), w->findChild<QAction*>("actCopy")->text());
    EXPECT_EQ(pop("popUndo")->text(), w->findChild<QAction*>("actUndo")->text());
    EXPECT_FALSE(pop("popCut")->isEnabled());
    EXPECT_FALSE(pop("popPaste")->isEnabled());
    ASSERT_TRUE(pop("popCopy")->isEnabled());
    pop("popCopy")->trigger();
    EXPECT_TRUE(QApplication::clipboard()->text().contains("copy me"));
    popup->close();
}

TEST_F(ParlovineChat, ButtonPicturesFromTheImagesFolderAndASplitterWithLimits) {
    // Pictures in the folder carry the names the window asks for; their content is PNG.
    const std::string images = dir_ + "/images/";
    std::filesystem::create_directories(images);
    auto picture = [&](const std::string& name, Qt::GlobalColor colour) {
        QPixmap p(20, 16);
        p.fill(colour);
        ASSERT_TRUE(p.save(QString::fromStdString(images + name), "PNG"));
    };
    picture("chatwin_sendmsg.bmp", Qt::blue);
    picture("chatwin_sendmsg_down.bmp", Qt::red);
    picture("chatwin_sendmsg_disable.bmp", Qt::gray);
    picture("chatwin_callmobile.bmp", Qt::green);
    const std::u16string folder = jx::Utf8ToUtf16(images);
    SetParams(kParamImageFolder, folder.c_str(), 0);

    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    auto* send = w->findChild<QPushButton*>("btnSend");
    ASSERT_NE(send, nullptr);
    EXPECT_FALSE(send->icon().isNull());
    EXPECT_TRUE(send->text().isEmpty());
    EXPECT_FALSE(send->toolTip().isEmpty());
    auto colourOf = [](const QIcon& icon, QIcon::Mode mode) {
        return icon.pixmap(QSize(20, 16), mode).toImage().pixelColor(5, 5);
    };
    EXPECT_EQ(colourOf(send->icon(), QIcon::Disabled), QColor(Qt::gray));
    w->Compose()->setPlainText("x");
    auto mouse = [send](QEvent::Type type) {
        const QPointF at(send->width() / 2.0, send->height() / 2.0);
        QMouseEvent e(type, at, send->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                      Qt::NoModifier);
        QApplication::sendEvent(send, &e);
    };
    mouse(QEvent::MouseButtonPress);
    EXPECT_EQ(colourOf(send->icon(), QIcon::Normal), QColor(Qt::red)) << "pressed picture";
    mouse(QEvent::MouseButtonRelease);
    EXPECT_EQ(colourOf(send->icon(), QIcon::Normal), QColor(Qt::blue));

    auto* mobile = w->findChild<QToolButton*>("btnCallMobile");
    auto* home = w->findChild<QToolButton*>("btnCallHome");
    ASSERT_TRUE(mobile && home);
    EXPECT_EQ(mobile->toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_EQ(home->toolButtonStyle(), Qt::ToolButtonTextOnly) << "no picture: caption stays";
    EXPECT_FALSE(home->text().isEmpty());
    EXPECT_TRUE(w->findChild<QPushButton*>("btnSendSms")->icon().isNull());

    // Neither side of the splitter gets smaller than it can be used.
    w->resize(550, 350);
    w->show();
    QApplication::setActiveWindow(w);
    Pump();
    EXPECT_EQ(QApplication::focusWidget(), w->Compose()) << "showing focuses the compose box";
    QSplitter* split = w->Splitter();
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(split->objectName(), "splChat");
    split->setSizes({10000, 1});
    EXPECT_GE(split->sizes()[1], 110);
    split->setSizes({1, 10000});
    EXPECT_GE(split->sizes()[0], 120);
}

TEST_F(ParlovineChat, ArrivalSoundPlaysOnTheDefaultDevice) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ + "/app/Sound");
    fs::copy_file(OMBRIX_NEWMSG_WAV, dir_ + "/app/Sound/NewMsg.wav");
    const std::u16string app = jx::Utf8ToUtf16(dir_ + "/app/");
    SetParams(kParamAppFolder, app.c_str(), 0);
    platform::sound::WavSoundConfig config;
    platform::sound::WavDeviceSpec out;
    out.path = dir_ + "/played.wav";
    config.outputs.push_back(out);
    config.speed = 0;
    platform::sound::setSoundSystem(platform::sound::makeWavSoundSystem(config));
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    Incoming(w->Session(), u"ding");
    ASSERT_NE(Manager()->Player(), nullptr);
    Manager()->Player()->WaitIdle();
    auto played = platform::sound::readWavFile(dir_ + "/played.wav");
    ASSERT_TRUE(played.ok) << played.error;
    auto source = platform::sound::readWavFile(OMBRIX_NEWMSG_WAV);
    EXPECT_EQ(played.wav.samples, source.wav.samples);
    platform::sound::setSoundSystem(platform::sound::makeNullSoundSystem());
}

TEST_F(ParlovineChat, ReplyTimeoutsRunOnTheTick) {
    // The one-second tick runs only while a reply is awaited.
    const auto tickArmed = [&] {
        auto due = platform::MainLoop().NextTimerDue();
        return due && *due <= clock_->Now() + std::chrono::seconds(1);
    };
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(tickArmed());
    Type(w, "anyone?");
    EXPECT_TRUE(tickArmed());
    Seconds(9);
    EXPECT_FALSE(w->Transcript()->toPlainText().contains("not delivered"));
    Seconds(2);
    EXPECT_TRUE(
        w->Transcript()->toPlainText().contains("This message was not delivered:\nanyone?"));
    EXPECT_FALSE(tickArmed());

    // An event before the ten seconds cancels the time-out.
    Type(w, "again");
    TMessageResultRec result{};
    std::memcpy(result.SessionId, w->Session()->SessionId.data(), 16);
    result.Sequence = 2;  // the second message of the session
    Event(52, result);
    EXPECT_FALSE(tickArmed());
    Seconds(12);
    EXPECT_EQ(w->Transcript()->toPlainText().count("not delivered"), 1);
}

TEST_F(ParlovineChat, SmsLengthAndAMessageAfterThePeerLeft) {
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    auto* sms = w->findChild<QPushButton*>("btnSendSms");
    w->Compose()->setPlainText(QString(70, 'x'));
    ASSERT_TRUE(sms->isEnabled()) << "Bob has a mobile number";
    sms->click();
    Pump();
    ASSERT_EQ(FakeHost::Get().sent.size(), 1u);
    EXPECT_EQ(FakeHost::Get().sent[0].first, 2);
    QString box;
    QTimer::singleShot(20, [&] {
        if (auto* b = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            box = b->text();
            b->accept();
        }
    });
    w->Compose()->setPlainText(QString(71, 'y'));
    sms->click();
    EXPECT_EQ(box, "An SMS holds at most 70 characters; this text has 71.");
    EXPECT_EQ(FakeHost::Get().sent.size(), 1u);
    EXPECT_EQ(w->Compose()->toPlainText(), QString(71, 'y')) << "the text stays";

    // Bob leaves: the window's next message goes through the host's slots once he is back.
    TMemberLeftRec left{};
    std::memcpy(left.SessionId, w->Session()->SessionId.data(), 16);
    left.Number = 1002;
    Event(57, left);
    FakeHost::Get().invites.clear();
    Type(w, "back?");
    ASSERT_EQ(FakeHost::Get().invites.size(), 1u);
    Invited(w->Session(), 0);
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
    FakeHost::Get().texts[4167] = u"Not online";
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    TInviteResultRec r{};
    std::memcpy(r.SessionId, w->Session()->SessionId.data(), 16);
    r.Result = 0;
    r.Kind = 2;  // accepted but not online: counts as 17
    r.Invitee = 1002;
    Event(54, r);
    EXPECT_EQ(w->Session()->Members[1].Flag, kMemberGone);
    r.Result = 17;
    Event(54, r);
    EXPECT_EQ(Manager()->Friends().Find(1002)->State, 0) << "offline in the tree";
    // The window names the reason on Bob's line, in the user's language.
    EXPECT_EQ(w->StateLines().toStdU16String(), u"Bob: Not online");

    for (const char* url : {"http://example.invalid/a b", "file:///etc/passwd",
                            "javascript:alert(1)", "/etc/passwd", "mailto:x@example.invalid"})
        emit w->Transcript()->anchorClicked(QUrl(QString::fromUtf8(url)));
    EXPECT_EQ(gOpened, (std::vector<std::string>{"http://example.invalid/a%20b",
                                                 "mailto:x@example.invalid"}));
    // Links in a message become anchors; clicking them is the only way to open them.
    Incoming(w->Session(), u"see https://example.invalid/x?y=1 now");
    EXPECT_TRUE(w->Transcript()->toHtml().contains("href=\"https://example.invalid/x?y=1\""));
}

// Waits (bounded) for what a worker posts back.
template <typename Pred>
bool PumpUntil(Pred done, std::chrono::milliseconds limit = ombrix::testsupport::kWaitLimit) {
    return ombrix::testsupport::WaitPumping(
        [] {
            platform::MainLoop().ProcessPending();
            QApplication::processEvents();
        },
        done, limit);
}

// The chat history opens as a web page made with the stylesheet in a private folder;
// when nothing can open it the user is told. History links take digits only.
TEST_F(ParlovineChat, HistoryOpensAsAWebPageOrSaysItCannot) {
    std::vector<std::string> opened;
    bool canOpen = true;
    Manager()->SetHistoryOpener([&](const std::string& f) {
        opened.push_back(f);
        return canOpen;
    });
    std::vector<std::u16string> boxes;
    Manager()->SetInfoBox([&](const std::u16string& t) { boxes.push_back(t); });
    FakeHost::Get().texts[4112] = u"No program could open the chat history %s.";
    std::filesystem::copy_file(OMBRIX_MESSAGELOGXSL, dir_ + "/user/MessageLog/MessageLog.xsl",
                               std::filesystem::copy_options::overwrite_existing);
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    Type(w, "<b>hello</b>");
    w->findChild<QAction*>("actHistory")->trigger();
    ASSERT_TRUE(PumpUntil([&] { return !opened.empty(); }));
    const std::filesystem::path page = opened[0];
    EXPECT_EQ(page.extension(), ".html");
    EXPECT_EQ(
        std::filesystem::status(page.parent_path()).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_all);
    const std::string html = ReadAll(page.string());
    EXPECT_NE(html.find("&lt;b&gt;hello&lt;/b&gt;"), std::string::npos) << html;
    EXPECT_NE(html.find("<table"), std::string::npos);
    std::filesystem::remove_all(page.parent_path());

    canOpen = false;
    Manager()->OpenLink(2, "1002");
    ASSERT_TRUE(PumpUntil([&] { return !boxes.empty(); }));
    EXPECT_EQ(boxes[0], jx::Utf8ToUtf16("No program could open the chat history " + dir_ +
                                        "/user/MessageLog/1002.xml."));
    std::filesystem::remove_all(std::filesystem::path(opened[1]).parent_path());

    // A history that cannot be read says so, not that no program could open it.
    FakeHost::Get().texts[4116] = u"The chat history %s cannot be read: %s";
    {
        std::ofstream bad(dir_ + "/user/MessageLog/1003.xml", std::ios::binary);
        bad << std::string("\xFF\xFE<\0L\0o\0g\0>\0\0\0\0\0", 16);
    }
    boxes.clear();
    const size_t pages = opened.size();
    Manager()->OpenLink(2, "1003");
    ASSERT_TRUE(PumpUntil([&] { return !boxes.empty(); }));
    EXPECT_EQ(boxes[0].rfind(jx::Utf8ToUtf16("The chat history " + dir_ +
                                             "/user/MessageLog/1003.xml cannot be read: "),
                             0),
              0u)
        << jx::Utf16ToUtf8(boxes[0]);
    // With the parser's reason and where it stopped.
    EXPECT_NE(boxes[0].find(u": line 1: "), std::u16string::npos) << jx::Utf16ToUtf8(boxes[0]);
    EXPECT_EQ(opened.size(), pages);

    // A friend with no history yet is no failure: an empty page, no box.
    boxes.clear();
    canOpen = true;
    Manager()->OpenLink(2, "1004");
    ASSERT_TRUE(PumpUntil([&] { return opened.size() > pages; }));
    Pump();
    EXPECT_TRUE(boxes.empty()) << jx::Utf16ToUtf8(boxes[0]);
    EXPECT_NE(ReadAll(opened.back()).find("<table"), std::string::npos);
    std::filesystem::remove_all(std::filesystem::path(opened.back()).parent_path());

    opened.clear();
    for (const char* text : {"../../etc/passwd", "10 02", "", "12345678901", "1002;rm"})
        Manager()->OpenLink(2, text);
    Pump();
    EXPECT_TRUE(opened.empty());
}

// A reopened window shows the last messages of the history above its own, read on a
// worker; they are not written again.
TEST_F(ParlovineChat, AReopenedWindowShowsTheLastMessages) {
    {
        TChathistory h(dir_ + "/user/MessageLog", 1002, 1001);
        ASSERT_TRUE(h.Open());
        for (int i = 0; i < 30; ++i)
            ASSERT_TRUE(h.AddMessage(0, 9, 0, u"Sans", u"old " + ToText(i), u"me", u"Bob"));
    }
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return w->Transcript()->toPlainText().contains("old 29"); }));
    Type(w, "new");
    const QStringList lines = w->Transcript()->toPlainText().split('\n');
    EXPECT_TRUE(lines.contains("old 10"));
    EXPECT_FALSE(lines.contains("old 9")) << "only the last twenty";
    EXPECT_LT(lines.indexOf("old 29"), lines.indexOf("new"));
    EXPECT_EQ(HistorySessions().size(), 31u) << "shown again, not written again";
}

// The headers a transcript shows above the paragraphs holding `text`, joined by '|'.
std::string HeadersOf(const QString& transcript, const QString& text) {
    const QStringList lines = transcript.split('\n');
    QStringList out;
    for (qsizetype i = 1; i < lines.size(); ++i)
        if (lines[i] == text) out << lines[i - 1];
    return out.join('|').toStdString();
}

// A dark desktop palette over the given one.
QPalette DarkPalette(QPalette dark) {
    dark.setColor(QPalette::Window, QColor(0x2d, 0x2d, 0x2d));
    dark.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    dark.setColor(QPalette::ButtonText, QColor(0xe6, 0xe6, 0xe6));
    return dark;
}

// The own profile and Bob's friend data arrive while a chat is open (the program's sync
// ends after the login): the message typed before is in the history under the numbers,
// its "not confirmed" mark under the names. Reopened, the window shows it once, and
// every message under the name its sender has now, as the live window does.
TEST_F(ParlovineChat, AReopenedWindowShowsAnUnconfirmedMessageOnceUnderItsSendersName) {
    FakeHost::Get().texts[4114] = u"Not confirmed.";
    FakeHost::Get().texts[4050] = u"%s says:";
    Exec("update MyInfo set Alias = '', UserName = ''");
    Exec("update nuvFriendList set DisplayAs = '' where UserID = 1002");
    Exec("update nuvFriends set Alias = '', UserName = '' where UserID = 1002");
    RefreshFriendAll();
    Pump();
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    Incoming(w->Session(), u"before the names");
    Type(w, "slow one");
    Exec("update MyInfo set Alias = 'me' where UserID = 1001");
    Exec("update nuvFriendList set DisplayAs = 'Bob' where UserID = 1002");
    RefreshFriendAll();
    Pump();
    Seconds(11);
    ASSERT_TRUE(
        w->Transcript()->toPlainText().contains("This message was not delivered:\nslow one"));
    Incoming(w->Session(), u"after the names");
    Type(w, "mine after");
    const QString live = w->Transcript()->toPlainText();
    ASSERT_EQ(HeadersOf(live, "after the names"), "Bob says:") << live.toStdString();
    ASSERT_EQ(HeadersOf(live, "mine after"), "me says:") << live.toStdString();

    TfrmChat* again = Reopen(w, "mine after");
    ASSERT_NE(again, nullptr);
    const QString shown = again->Transcript()->toPlainText();
    EXPECT_EQ(shown.count("slow one"), 1) << shown.toStdString();
    EXPECT_EQ(HeadersOf(shown, "Not confirmed."), "me says:") << shown.toStdString();
    EXPECT_EQ(HeadersOf(shown, "before the names"), "Bob says:") << shown.toStdString();
    EXPECT_EQ(HeadersOf(shown, "after the names"), "Bob says:") << shown.toStdString();
    EXPECT_EQ(HeadersOf(shown, "mine after"), "me says:") << shown.toStdString();

    // With OMBRIX_SCREENSHOTS set the reopened window is saved there as chat-reopened.png
    // and, under a dark palette, chat-reopened-dark.png.
    if (const char* shots = std::getenv("OMBRIX_SCREENSHOTS")) {
        again->resize(580, 520);
        again->show();
        Pump();
        again->grab().save(QString::fromUtf8(shots) + "/chat-reopened.png");
        const QPalette light = QApplication::palette();
        QApplication::setPalette(DarkPalette(light));
        TfrmChat* darkWindow = Reopen(again, "mine after");
        if (darkWindow != nullptr) {
            darkWindow->resize(580, 520);
            darkWindow->show();
            Pump();
            darkWindow->grab().save(QString::fromUtf8(shots) + "/chat-reopened-dark.png");
        }
        QApplication::setPalette(light);
    }
}

// Bob is renamed while his chat is open, and the program restarts: the new window shows
// every earlier message under the name the window showed it under live.
TEST_F(ParlovineChat, TheSameNamesAfterARestart) {
    FakeHost::Get().texts[4050] = u"%s says:";
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    Exec("update nuvFriendList set DisplayAs = 'Robert' where UserID = 1002");
    DoFriendInfoChanged(0, 1002);
    Incoming(w->Session(), u"from him");
    Type(w, "from me");
    const QString live = w->Transcript()->toPlainText();
    ASSERT_EQ(HeadersOf(live, "from him"), "Robert says:") << live.toStdString();
    ASSERT_EQ(HeadersOf(live, "from me"), "me says:") << live.toStdString();

    // A new manager over the same user folder and friend data.
    Uninit();
    Pump();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Init(nullptr, &rec_);
    SetParams(kParamConnection, Db().handle(), 0);
    SetParams(kParamUserFolder, folder_.c_str(), 0);
    std::vector<uint8_t> info(792, 0);
    const int32_t own = 1001;
    std::memcpy(info.data(), &own, 4);
    PutDoEvent(1, info.data(), 792);
    Pump();
    Event(48, TFriendStatusRec{0, 1002, 1});
    TfrmChat* again = OpenWithBob();
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return again->Transcript()->toPlainText().contains("from me"); }));
    const QString shown = again->Transcript()->toPlainText();
    EXPECT_EQ(HeadersOf(shown, "from him"), "Robert says:") << shown.toStdString();
    EXPECT_EQ(HeadersOf(shown, "from me"), "me says:") << shown.toStdString();
}

// Nothing typed or pasted is cut at the compose limit: the user is told the count and
// the text waits; a character is never split.
TEST_F(ParlovineChat, ALongTextIsCountedNotCut) {
    FakeHost::Get().texts[4110] = u"%d characters: a message holds at most %d.";
    FakeHost::Get().texts[4101] = u"Press Enter to send.";
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    auto* hint = w->findChild<QLabel*>("lblHint");
    auto* send = w->findChild<QPushButton*>("btnSend");
    const QString emoji = QString::fromStdU16String(u"\U0001F600");
    const QString pasted = QString(511, 'x') + emoji;
    const size_t before = FakeHost::Get().sent.size();
    w->Compose()->setPlainText(pasted);
    EXPECT_EQ(w->Compose()->toPlainText(), pasted);
    EXPECT_EQ(hint->text(), "513 characters: a message holds at most 512.");
    EXPECT_FALSE(send->isEnabled());
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(w->Compose(), &enter);
    Pump();
    EXPECT_EQ(FakeHost::Get().sent.size(), before);
    EXPECT_EQ(w->Compose()->toPlainText(), pasted) << "the text stays";

    const QString fits = QString(510, 'y') + emoji;
    Type(w, fits);
    EXPECT_EQ(hint->text(), "Press Enter to send.");
    ASSERT_EQ(FakeHost::Get().sent.size(), before + 1);
    EXPECT_EQ(FakeHost::Get().sent.back().second, fits.toStdU16String());
}

double Contrast(const QColor& a, const QColor& b) {
    auto lum = [](const QColor& c) {
        auto ch = [](double v) {
            v /= 255.0;
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * ch(c.red()) + 0.7152 * ch(c.green()) + 0.0722 * ch(c.blue());
    };
    const double x = lum(a), y = lum(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// Under a dark palette every text of the transcript and the peer label can be read:
// black (the default colour) and the grey headers give way to the palette's text.
// With OMBRIX_SCREENSHOTS set the window is saved there as chat-dark.png.
TEST_F(ParlovineChat, DarkPaletteKeepsEveryTextReadable) {
    const QPalette light = QApplication::palette();
    const QPalette dark = DarkPalette(light);
    QApplication::setPalette(dark);
    SetParams(kParamImageFolder, u"" OMBRIX_PICTURES, 0);
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    // The navy line drawing of the call button is drawn in the text colour instead.
    auto* net = w->findChild<QToolButton*>("btnCallNet");
    ASSERT_NE(net, nullptr);
    const QImage icon = net->icon().pixmap(net->iconSize()).toImage();
    double sumR = 0, sumG = 0, sumB = 0, weight = 0;
    for (int y = 0; y < icon.height(); ++y)
        for (int x = 0; x < icon.width(); ++x) {
            const QColor c = icon.pixelColor(x, y);
            sumR += c.redF() * c.alphaF();
            sumG += c.greenF() * c.alphaF();
            sumB += c.blueF() * c.alphaF();
            weight += c.alphaF();
        }
    ASSERT_GT(weight, 0);
    EXPECT_GE(Contrast(QColor::fromRgbF(static_cast<float>(sumR / weight),
                                        static_cast<float>(sumG / weight),
                                        static_cast<float>(sumB / weight)),
                       dark.color(QPalette::Window)),
              3.0);
    Incoming(w->Session(), u"black on dark?", 1002, 0x000000);
    Incoming(w->Session(), u"red stays red", 1002, 0x0000FF);
    Type(w, "mine, in the default colour");
    TMessageResultRec refused{};
    std::memcpy(refused.SessionId, w->Session()->SessionId.data(), 16);
    refused.Result = 17;
    refused.Sequence = 1;
    Event(52, refused);
    const QColor base = w->Transcript()->palette().color(QPalette::Base);
    int fragments = 0;
    bool red = false;
    for (QTextBlock b = w->Transcript()->document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            if (f.text().trimmed().isEmpty()) continue;
            ++fragments;
            const QColor fg = f.charFormat().foreground().color();
            EXPECT_GE(Contrast(fg, base), 3.0) << f.text().toStdString();
            red |= fg == QColor(255, 0, 0);
        }
    EXPECT_GE(fragments, 6);
    EXPECT_TRUE(red) << "a readable colour is kept";
    auto* peer = w->findChild<QLabel*>("lblPeer");
    EXPECT_GE(Contrast(peer->palette().color(QPalette::WindowText),
                       peer->palette().color(QPalette::Window)),
              3.0);
    EXPECT_GE(Contrast(w->Compose()->palette().color(QPalette::Text),
                       w->Compose()->palette().color(QPalette::Base)),
              3.0);
    if (const char* shots = std::getenv("OMBRIX_SCREENSHOTS")) {
        w->resize(580, 520);
        w->show();
        Pump();
        w->grab().save(QString::fromUtf8(shots) + "/chat-dark.png");
    }
    w->close();
    Pump();
    QApplication::setPalette(light);
}

// A state line takes room from the transcript: the newest message stays in view.
TEST_F(ParlovineChat, AStateLineKeepsTheNewestMessageInView) {
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    QScrollBar* bar = FillTranscript(w);
    ASSERT_GT(bar->maximum(), 0);
    ASSERT_EQ(bar->value(), bar->maximum());
    Event(48, TFriendStatusRec{0, 1002, 0});
    Pump();
    EXPECT_FALSE(w->StateLines().isEmpty());
    EXPECT_EQ(bar->value(), bar->maximum());
}

std::string ReadTail(const std::string& path, uint64_t n) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    const auto size = static_cast<uint64_t>(in.tellg());
    n = std::min(n, size);
    in.seekg(static_cast<std::streamoff>(size - n));
    std::string out(n, '\0');
    in.read(out.data(), static_cast<std::streamsize>(n));
    return out;
}

// Whether two files hold the same bytes from `from` to `to`.
bool SameBytes(const std::string& a, const std::string& b, uint64_t from, uint64_t to) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    x.seekg(static_cast<std::streamoff>(from));
    y.seekg(static_cast<std::streamoff>(from));
    std::string p(1 << 20, '\0'), q(1 << 20, '\0');
    for (uint64_t at = from; at < to;) {
        const auto n = static_cast<std::streamsize>(std::min<uint64_t>(p.size(), to - at));
        x.read(p.data(), n);
        y.read(q.data(), n);
        if (x.gcount() != n || y.gcount() != n ||
            std::memcmp(p.data(), q.data(), static_cast<size_t>(n)) != 0)
            return false;
        at += static_cast<uint64_t>(n);
    }
    return true;
}

// Milliseconds this thread has waited for a processor so far.
qint64 RunQueueWaitMs() {
    std::ifstream in("/proc/thread-self/schedstat");
    unsigned long long running = 0, waiting = 0;
    in >> running >> waiting;
    return static_cast<qint64>(waiting / 1000000);
}

// A history of `count` short messages written straight to the file, in the shape
// appends leave it (the closing tag and its trailer inside one page).
void WriteLongHistory(const std::string& file, int count) {
    auto units = [](const std::u16string& s) {
        std::string b;
        for (char16_t c : s) {
            b.push_back(static_cast<char>(c & 0xFF));
            b.push_back(static_cast<char>(c >> 8));
        }
        return b;
    };
    std::ofstream out(file, std::ios::binary);
    std::string bytes = "\xFF\xFE" + units(
                                         u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
                                         u"<?xml-stylesheet type='text/xsl' "
                                         u"href='MessageLog.xsl'?>\r\n"
                                         u"<Log FirstSessionID=\"1\" LastSessionID=\"1\" "
                                         u"LogonName=\"1001\"                >\r\n");
    uint64_t size = 0;
    const std::string head = units(
        u"<Message SessionID=\"1\" Date=\"2023-11-14\" Time=\"22:13:20\" "
        u"DateTime=\"2023-11-14T22:13:20.123Z\"><From><User FriendlyName=\"Bob\"/>"
        u"</From><To><User FriendlyName=\"me\"/></To><Text Style=\"font-family:"
        u"'Sans'; color:#000000;\">old ");
    const std::string end = units(u"</Text></Message>\r\n");
    for (int i = 0; i < count; ++i) {
        bytes += head;
        for (char c : std::to_string(i)) bytes += std::string{c, '\0'};
        bytes += end;
        if (bytes.size() > (1 << 20)) {
            size += bytes.size();
            out << bytes;
            bytes.clear();
        }
    }
    size += bytes.size();
    while ((size / 4096) != ((size + 26 - 1) / 4096)) {
        bytes += units(u" ");
        size += 2;
    }
    bytes += units(u"</Log><?c?>\r\n");
    out << bytes;
}

// The program was killed in the middle of an append to a long history: the next window
// with that friend opens at once while only the damaged end is mended on a worker, and
// every text that was written, line ends and all, reads back as it was.
TEST_F(ParlovineChat, AKilledAppendIsMendedWithoutStallingTheWindow) {
    const std::string file = dir_ + "/user/MessageLog/1002.xml";
    // The window's loop is watched for its longest stall while a window opens; time it
    // only waited for a processor on a loaded machine does not count.
    const auto longestStall = [&](const std::function<bool()>& open) {
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0, longest = 0, lastWait = RunQueueWaitMs();
        const auto stall = [&] {
            const qint64 now = clock.elapsed(), wait = RunQueueWaitMs();
            longest = std::max(longest, (now - last) - (wait - lastWait));
            last = now;
            lastWait = wait;
        };
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, stall);
        tick.start(1);
        Pump();
        const bool opened = open();
        for (int i = 0; i < 5; ++i) Pump();
        stall();
        return opened ? longest : qint64{-1};
    };
    // A worker checks all 200,000 messages when a window opens the file: on two loaded
    // cores under the sanitizers that alone has taken more than the usual half minute.
    constexpr std::chrono::minutes kWholeCheck{3};
    // What a window with the last messages costs the loop on the sound history (fonts
    // and pictures are loaded by the first one).
    const auto openOnSound = [&] {
        const qint64 stall = longestStall([&] {
            TfrmChat* first = OpenWithBob();
            return first && PumpUntil(
                                [&] {
                                    return first->History() && first->History()->Usable() &&
                                           first->Transcript()->toPlainText().contains("lone");
                                },
                                kWholeCheck);
        });
        Manager()->FindSessionByPeer(1002)->ChatWindow->close();
        Pump();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return stall;
    };
    std::filesystem::create_directories(dir_ + "/user/MessageLog");
    WriteLongHistory(file, 200000);
    const std::vector<std::u16string> texts = {u"line one\r\nline two", u"a\rb", u"a\nb",
                                               u"<b>&amp;</b> \"q\" 'a' ]]>",
                                               u"lone \xD800 surrogate \U0001F600"};
    {
        TChathistory h(dir_ + "/user/MessageLog", 1002, 1001);
        ASSERT_TRUE(h.Open());
        for (const auto& t : texts) ASSERT_TRUE(h.AddMessage(0, 9, 0, u"Sans", t, u"me", u"Bob"));
    }
    openOnSound();
    ::sync();
    const qint64 sound = openOnSound();
    ASSERT_GE(sound, 0);
    std::vector<std::u16string> before;
    for (const auto& e : TChathistory::ReadLast(file, 5)) before.push_back(e.Text);
    ASSERT_EQ(before.size(), 5u);
    EXPECT_EQ(before[0], texts[0]);
    EXPECT_EQ(before[4], u"lone \uFFFD surrogate \U0001F600") << "XML holds no lone surrogate";
    // The kill: a message half written inside the instruction that follows the root.
    const uint64_t size = std::filesystem::file_size(file);
    const std::string tail = ReadTail(file, 8192);
    const size_t closeInTail = tail.rfind(std::string("<\0/\0L\0o\0g\0>\0", 12));
    ASSERT_NE(closeInTail, std::string::npos);
    const uint64_t close = size - tail.size() + closeInTail;
    std::string head(4096, '\0');
    std::ifstream(file, std::ios::binary).read(head.data(), 4096);
    const uint64_t bodyStart = head.find(std::string("<\0M\0", 4));
    ASSERT_NE(bodyStart, std::string::npos);
    const std::string copy = file + ".before";
    std::filesystem::copy_file(file, copy);
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(close + 12));
        const std::string cut("<\0?\0p\0 \0<\0M\0e\0s\0s\0a\0g\0e\0 \0S\0", 28);
        f.write(cut.data(), static_cast<std::streamsize>(cut.size()));
    }

    // The fixture's own writes reach the disk first: a writer is not held up behind them.
    ::sync();
    TfrmChat* w = nullptr;
    const qint64 longest = longestStall([&] {
        w = OpenWithBob();
        return w && PumpUntil(
                        [&] {
                            return w->History() && w->History()->Usable() &&
                                   w->Transcript()->toPlainText().contains("lone");
                        },
                        kWholeCheck);
    });
    ASSERT_GE(longest, 0);
    // Liveness, not speed: the mend adds no stall of its own to opening a window. Reading
    // this history whole on the window's thread stands it still for seconds; the margin
    // only absorbs what a busy machine adds to one loop turn.
    EXPECT_LT(longest, sound + 500)
        << "the window's loop stood still (" << sound << " ms for a window on the sound history)";

    Incoming(w->Session(), u"after\r\nthe mend");
    const std::string mend("m\0e\0n\0d\0", 8);
    ASSERT_TRUE(PumpUntil([&] { return ReadTail(file, 4096).find(mend) != std::string::npos; }));
    EXPECT_TRUE(SameBytes(copy, file, bodyStart, close)) << "every byte before it kept";
    std::vector<std::u16string> after;
    for (const auto& e : TChathistory::ReadLast(file, 6)) after.push_back(e.Text);
    ASSERT_EQ(after.size(), 6u);
    EXPECT_EQ(std::vector<std::u16string>(after.begin(), after.begin() + 5), before);
    EXPECT_EQ(after[5], u"after\r\nthe mend");
    EXPECT_EQ(std::system(("xmllint --noout --huge '" + file + "'").c_str()), 0);
    std::filesystem::remove(copy);
}

// The disk is full when a friend's message arrives: the window says the history could not
// take it, below the message it concerns, and its sender is not told it arrived.
TEST_F(ParlovineChat, AFullDiskIsSaidBelowTheMessageItConcerns) {
    FakeHost::Get().texts[4115] = u"Not in the chat history:%s%s";
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    Incoming(w->Session(), u"room enough");
    const std::string file = dir_ + "/user/MessageLog/1002.xml";
    ASSERT_TRUE(PumpUntil([&] {
        return w->History() && w->History()->Usable() &&
               w->Transcript()->toPlainText().contains("room enough");
    }));
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit full = old;
    full.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(file));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    Incoming(w->Session(), u"no room");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, previous);
    QString shown;
    ASSERT_TRUE(PumpUntil([&] {
        shown = w->Transcript()->toPlainText();
        return shown.contains("Not in the chat history");
    }));
    const auto message = shown.indexOf("no room"),
               notice = shown.indexOf("Not in the chat history");
    ASSERT_GE(message, 0) << shown.toStdString();
    EXPECT_LT(message, notice) << "the notice is above the message:\n" << shown.toStdString();
    EXPECT_EQ(shown.count("Not in the chat history"), 1) << shown.toStdString();

    // A typed one the history cannot take: the same, below it.
    full.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(file));
    previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    Type(w, "typed, no room");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, previous);
    ASSERT_TRUE(PumpUntil([&] {
        shown = w->Transcript()->toPlainText();
        return shown.count("Not in the chat history") == 2;
    })) << shown.toStdString();
    EXPECT_LT(shown.indexOf("typed, no room"), shown.lastIndexOf("Not in the chat history"))
        << shown.toStdString();
}

// A message answered after its time-out loses the notice that it was not confirmed;
// a refused one shows once in the history page, marked as failed.
TEST_F(ParlovineChat, ALateAnswerReplacesTheNoticeAndTheFailedShowOnceInThePage) {
    auto& texts = FakeHost::Get().texts;
    texts[4113] = u"This message was confirmed after all:%s%s";
    texts[4093] = u"The message failed.";
    texts[4091] = u"The user does not accept messages.";
    std::vector<std::string>& opened = CatchHistoryPages();
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    Type(w, "slow one");
    Seconds(11);
    ASSERT_TRUE(
        w->Transcript()->toPlainText().contains("This message was not delivered:\nslow one"));
    TMessageResultRec r{};
    std::memcpy(r.SessionId, w->Session()->SessionId.data(), 16);
    r.Sequence = 1;
    Event(52, r);
    QString shown = w->Transcript()->toPlainText();
    EXPECT_FALSE(shown.contains("not delivered")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("This message was confirmed after all:\nslow one"));

    Type(w, "refused one");
    r.Sequence = 2;
    r.Result = 82;
    Event(52, r);
    w->findChild<QAction*>("actHistory")->trigger();
    ASSERT_TRUE(PumpUntil([&] { return !opened.empty(); }));
    const std::string html = ReadAll(opened[0]);
    const auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = html.find(part); at != std::string::npos; at = html.find(part, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("refused one"), 1u) << html;
    EXPECT_EQ(count("The message failed."), 1u) << html;
    EXPECT_EQ(count("slow one"), 1u) << html;
    std::filesystem::remove_all(std::filesystem::path(opened[0]).parent_path());
}

// Several messages confirmed late, one after another: each notice keeps its own lines,
// and the transcript stays at its end.
TEST_F(ParlovineChat, LateConfirmationsKeepTheirLinesAndTheEndInView) {
    FakeHost::Get().texts[4113] = u"This message was confirmed after all:%s%s";
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    const std::vector<std::string> typed = {"one", "two", "three", "four", "five", "six"};
    for (const auto& t : typed) Type(w, t.c_str());
    Seconds(11);
    TMessageResultRec r{};
    std::memcpy(r.SessionId, w->Session()->SessionId.data(), 16);
    for (int32_t seq = 1; seq <= static_cast<int32_t>(typed.size()); ++seq) {
        r.Sequence = seq;
        Event(52, r);
    }
    const QString shown = w->Transcript()->toPlainText();
    EXPECT_FALSE(shown.contains("----")) << shown.toStdString();
    for (const auto& t : typed)
        EXPECT_TRUE(
            shown.contains(QStringLiteral("--\n    This message was confirmed after all:\n") +
                           QString::fromStdString(t) + QStringLiteral("\n--")))
            << t << "\n"
            << shown.toStdString();
    QScrollBar* bar = w->Transcript()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the transcript should need scrolling here";
    EXPECT_EQ(bar->value(), bar->maximum());
}

// A language change re-captions an open chat window: its title, menus and hint.
TEST_F(ParlovineChat, ALanguageChangeReCaptionsAnOpenWindow) {
    auto& texts = FakeHost::Get().texts;
    texts[4048] = u"Chat with %s";
    texts[4057] = u"File";
    texts[4062] = u"Edit";
    texts[4060] = u"History";
    texts[4101] = u"Press Enter to send.";
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    w->Compose()->setPlainText("draft");
    EXPECT_EQ(w->windowTitle(), "Chat with Bob");
    EXPECT_EQ(w->findChild<QLabel*>("lblHint")->text(), "Press Enter to send.");
    texts[4048] = u"Chat mit %s";
    texts[4057] = u"Datei";
    texts[4062] = u"Bearbeiten";
    texts[4060] = u"Verlauf";
    texts[4101] = u"Zum Senden Enter dr\u00fccken.";
    SetParams(kParamLangStr, rec_.Params[kParamLangStr], 0);
    Pump();
    EXPECT_EQ(w->windowTitle(), "Chat mit Bob");
    EXPECT_EQ(w->findChild<QMenu*>("mnuFile")->title(), "Datei");
    EXPECT_EQ(w->findChild<QMenu*>("mnuEdit")->title(), "Bearbeiten");
    EXPECT_EQ(w->findChild<QAction*>("actHistory")->text(), "Verlauf");
    EXPECT_EQ(w->findChild<QLabel*>("lblHint")->text(),
              QString::fromUtf8("Zum Senden Enter dr\u00fccken."));
    EXPECT_EQ(w->Compose()->toPlainText(), "draft") << "what is typed stays";
}

// The friend tree's "Chat history" opens the same page as File -> History.
TEST_F(ParlovineChat, TheFriendMenusHistoryIsThePage) {
    std::vector<std::string>& opened = CatchHistoryPages();
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    Type(w, "from the tree");
    Manager()->Tree().OpenHistory(u"1002");
    ASSERT_TRUE(PumpUntil([&] { return !opened.empty(); }));
    const std::filesystem::path page = opened[0];
    EXPECT_EQ(page.extension(), ".html");
    EXPECT_NE(ReadAll(page.string()).find("from the tree"), std::string::npos);
    std::filesystem::remove_all(page.parent_path());
}

// A failure notice below the visible part of the transcript scrolls into view, as a
// message does.
TEST_F(ParlovineChat, AFailureNoticeScrollsIntoView) {
    FakeHost::Get().texts[4091] = u"The user does not accept messages.";
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    QScrollBar* bar = FillTranscript(w);
    ASSERT_GT(bar->maximum(), 0);
    TMessageResultRec refused{};
    std::memcpy(refused.SessionId, w->Session()->SessionId.data(), 16);
    refused.Result = 82;
    for (int i = 0; i < 5; ++i) {
        Type(w, "refused " + QString::number(i));
        refused.Sequence = i + 1;
        Event(52, refused);
    }
    EXPECT_EQ(w->Transcript()->toPlainText().count("The user does not accept messages."), 5);
    EXPECT_EQ(w->Transcript()->toPlainText().count("refused 4"), 2) << "message and notice";
    EXPECT_EQ(bar->value(), bar->maximum());
    // With OMBRIX_SCREENSHOTS set the window is saved there as chat-failure-notice.png.
    if (const char* shots = std::getenv("OMBRIX_SCREENSHOTS")) {
        Pump();
        w->grab().save(QString::fromUtf8(shots) + "/chat-failure-notice.png");
    }
}

// Shift+Enter breaks the line; Enter sends the text with its line break.
TEST_F(ParlovineChat, ShiftEnterBreaksTheLineEnterSends) {
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    w->Compose()->setPlainText("first line");
    w->Compose()->moveCursor(QTextCursor::End);
    QKeyEvent shiftEnter(QEvent::KeyPress, Qt::Key_Return, Qt::ShiftModifier);
    QApplication::sendEvent(w->Compose(), &shiftEnter);
    w->Compose()->insertPlainText("second line");
    EXPECT_TRUE(FakeHost::Get().sent.empty()) << "Shift+Enter sends nothing";
    EXPECT_EQ(w->Compose()->toPlainText(), "first line\nsecond line");
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(w->Compose(), &enter);
    Pump();
    ASSERT_EQ(FakeHost::Get().sent.size(), 1u);
    EXPECT_EQ(FakeHost::Get().sent[0].second, u"first line\nsecond line");
    EXPECT_TRUE(w->Compose()->toPlainText().isEmpty());
    const auto texts = [&] {
        std::vector<std::string> out;
        pugi::xml_document doc;
        doc.load_file((dir_ + "/user/MessageLog/1002.xml").c_str());
        for (auto m : doc.document_element().children("Message"))
            out.push_back(m.child("Text").text().get());
        return out;
    }();
    EXPECT_EQ(texts, (std::vector<std::string>{"first line\nsecond line"}));
}

TEST_F(ParlovineChat, InvitationFromAPeerWithAChatReusesItsWindow) {
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    const uint8_t oldId = w->Session()->SessionId[0];
    TSessionInvitedRec inv{};
    inv.SessionId[0] = 200;
    inv.Inviter = 1002;
    inv.MemberCount = 2;
    inv.Members[0] = 1001;
    inv.Members[1] = 1002;
    PutDoEvent(53, &inv, offsetof(TSessionInvitedRec, Members) + 8);
    Pump();
    ASSERT_EQ(Manager()->Windows().size(), 1u);
    EXPECT_EQ(Manager()->Windows()[0], w);
    EXPECT_EQ(w->Session()->SessionId[0], 200);
    EXPECT_EQ(w->Session()->Members[1].Flag, kMemberIn);
    EXPECT_EQ(FakeHost::Get().secedes, std::vector<uint8_t>{oldId}) << "the old session is left";
    EXPECT_EQ(Manager()->Sessions().Count(), 1u);
}

TEST_F(ParlovineChat, LogoutAsksWhileAChatIsVisible) {
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    int asked = 0;
    Manager()->SetQuestion([&](const std::u16string&) {
        ++asked;
        return false;
    });
    uint8_t allow = 9;
    BeforeLogout(&allow, 0);
    EXPECT_EQ(allow, 0);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(Manager()->Windows().size(), 1u);
    BeforeLogout(&allow, 1);  // forced: no question
    EXPECT_EQ(allow, 1);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(Manager()->Windows().empty());
    EXPECT_EQ(Manager()->OwnState(), 0);
    // With no chat window nobody is asked.
    BeforeLogout(&allow, 0);
    EXPECT_EQ(allow, 1);
    EXPECT_EQ(asked, 1);
}

TEST_F(ParlovineChat, SessionTableHoldsAtMost128) {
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
    EXPECT_EQ(Manager()->Sessions().Count(), 128u);
    EXPECT_EQ(Manager()->Windows().size(), 129u) << "the last window works but hears nothing";
}

// What slot 31 was handed: each message's text and its stamp.
std::vector<std::pair<std::u16string, uint32_t>> gStamped;
int32_t SendStamped(const uint8_t*, uint8_t, int32_t, uint8_t, const char*, uint16_t, int32_t,
                    uint8_t, const void* text, uint32_t tick) {
    gStamped.emplace_back(static_cast<const char16_t*>(text), tick);
    return 0;
}

// Alice's message is not confirmed, then her own link drops (every window closes) and she
// logs in again: once Bob's presence says he is online, a session of its own (its window
// hidden) sends it again with its first stamp, and his confirmation clears the history's
// mark. Bob's program sending one again is shown and stored once.
TEST_F(ParlovineChat, ANotConfirmedMessageGoesAgainAfterTheOwnLinkDropped) {
    gStamped.clear();
    SetFunc(kSlotSendChatMessageAs, reinterpret_cast<void*>(&SendStamped));
    TfrmChat* w = OpenWithBob();
    ASSERT_NE(w, nullptr);
    Type(w, "into the cut");
    ASSERT_EQ(gStamped.size(), 1u);
    const uint32_t stamp = gStamped[0].second;
    EXPECT_NE(stamp, 0u);
    Seconds(11);
    const auto marked = [&] {
        std::vector<std::string> out;
        pugi::xml_document doc;
        doc.load_file((dir_ + "/user/MessageLog/1002.xml").c_str());
        for (auto m : doc.document_element().children("Message"))
            if (std::string(m.attribute("Undelivered").value()) == "1")
                out.push_back(m.child("Text").text().get());
        return out;
    };
    ASSERT_EQ(marked().size(), 1u);

    PutDoEvent(3, nullptr, 0);
    Pump();
    EXPECT_TRUE(Manager()->Windows().empty());
    std::vector<uint8_t> info(792, 0);
    const int32_t own = 1001;
    std::memcpy(info.data(), &own, 4);
    PutDoEvent(1, info.data(), 792);
    Pump();
    const int created = FakeHost::Get().sessionsCreated;
    Event(48, TFriendStatusRec{0, 1002, 1});
    ASSERT_EQ(FakeHost::Get().sessionsCreated, created + 1);
    auto s = Manager()->FindSessionByPeer(1002);
    ASSERT_TRUE(s && s->ChatWindow);
    EXPECT_TRUE(s->ChatWindow->isHidden());
    EXPECT_EQ(gStamped.size(), 1u) << "sent before Bob was in the session";
    TSessionCreatedRec started{};
    std::memcpy(started.SessionId, s->SessionId.data(), 16);
    Event(49, started);
    Invited(s, 0);
    ASSERT_EQ(gStamped.size(), 2u);
    EXPECT_EQ(gStamped[1], (std::pair<std::u16string, uint32_t>{u"into the cut", stamp}));
    // A second presence notice meanwhile sends nothing twice.
    Event(48, TFriendStatusRec{0, 1002, 1});
    EXPECT_EQ(gStamped.size(), 2u);
    TMessageResultRec confirmed{};
    std::memcpy(confirmed.SessionId, s->SessionId.data(), 16);
    confirmed.Sequence = 1;
    Event(52, confirmed);
    EXPECT_TRUE(marked().empty());
    EXPECT_EQ(Manager()->Outbox().Size(), 0u);

    // Bob's program sends its message again (its confirmation was lost): once.
    TChatMessageDelivery d{};
    const std::u16string text = u"from bob";
    std::memcpy(d.Message.SessionId, s->SessionId.data(), 16);
    d.Message.Sender = 1002;
    d.Message.Kind = 1;
    d.Message.IsWide = 1;
    d.Message.FontName = "Sans";
    d.Message.TextLen = static_cast<uint16_t>(text.size() * 2);
    d.Message.Text = text.c_str();
    d.Tick = 4242;
    for (int i = 0; i < 2; ++i) {
        PutDoEvent(51, &d, sizeof d);
        Pump();
    }
    EXPECT_EQ(s->ChatWindow->Transcript()->toPlainText().count("from bob"), 1)
        << s->ChatWindow->Transcript()->toPlainText().toStdString();
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((dir_ + "/user/MessageLog/1002.xml").c_str()));
    int stored = 0;
    for (auto m : doc.document_element().children("Message"))
        stored += std::string(m.child("Text").text().get()) == "from bob";
    EXPECT_EQ(stored, 1);
}

}  // namespace
}  // namespace parlovine
