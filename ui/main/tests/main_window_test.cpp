// The main window against recorded commands: menu actions, buttons, login,
// the number box, volumes, close and minimise, language, balance and banner.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSet>
#include <QStatusBar>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTimer>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "BalanceTab.h"
#include "BannerPanel.h"
#include "PhonePanel.h"
#include "RecordingCommands.h"
#include "TrayIcon.h"
#include "helpers/AppHelpers.h"
#include "lang/LangStrings.h"
#include "testsupport/Contrast.h"
#include "testsupport/TempDir.h"
#include "uibase/Forms.h"
#include "uibase/JxControls.h"
#include "uibase/Pictures.h"
#include "uibase/ReviewTheme.h"
#include "uibase/UiText.h"
#include "uidialogs/KeyLearningDialog.h"
#include "uidialogs/TuneWizard.h"
#include "uimain/MainWindow.h"

namespace {

using namespace ombrix::ui;
using ombrix::ui::testing::RecordingCommands;

// Puts back the English lines the tests expect; tests that load other languages or lines call it
// at their end, so later tests again see "Ombrix", "OK", "Exit" and the rest.
void English() {
    ombrix::LanguageStrings().SetLines({"100=English", "101=en", "102=TARV", "200=Ombrix",
                                        "1015=OK", "2008=Enter a number", "2016=My number: %s",
                                        "2017=Caller ID: %s", "2033=Exit", "2029=About..."});
}

// Only the page is set; the other fields of the state keep their defaults.
ombrix::LoginPageState Page(ombrix::LoginPage page) {
    ombrix::LoginPageState s;
    s.page = page;
    return s;
}

// A menu caption without its Alt-letter marker.
QString Plain(QString text) {
    // Removes every '&', so "A &propos" compares as "A propos".
    return text.remove('&');
}

// Each test gets a fresh window with cmd_ as both its command and call sink, so every click or key
// lands in cmd_.calls; without a tray, closing the window asks to quit (see the close test).
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        English();
        MainWindow::Settings s;
        s.commands = &cmd_;
        s.calls = &cmd_;
        s.useTray = false;
        window_ = std::make_unique<MainWindow>(s);
    }
    void TearDown() override { window_.reset(); }
    template <typename T = QWidget>
    T* W(const char* name) {
        // The EXPECT only reports a missing widget and still returns null, so callers that go on
        // using it ASSERT first.
        T* w = window_->findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Runs the Qt loop until done() or the time is up.
    bool Until(const std::function<bool()>& done, int ms = 5000) {
        QElapsedTimer t;
        t.start();
        // The loop works in 20 ms slices; the final done() is returned so a condition that turns
        // true during the last slice still counts.
        while (!done() && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }

    // The window active on the logged-in page, the dial pad open and enabled.
    bool ShowPhonePage() {
        window_->show();
        window_->activateWindow();
        if (!QTest::qWaitForWindowActive(window_.get())) return false;
        window_->SetLoginPage(Page(ombrix::LoginPage::LoggedIn));
        window_->CallView().ExpandPanel();
        window_->CallView().SetCallControls({});
        return true;
    }

    PhonePanel* Phone() const { return window_->findChild<PhonePanel*>("panPhone"); }
    BalanceTab* Balance() const { return window_->findChild<BalanceTab*>("tabBalance"); }
    BannerPanel* Banner() const { return window_->findChild<BannerPanel*>("pnlBanner"); }
    TrayIcon* Tray() const { return window_->findChild<TrayIcon*>("trayIconHolder"); }

    RecordingCommands cmd_;
    std::unique_ptr<MainWindow> window_;
};

// Each action is enabled before it is triggered, since QAction::trigger emits nothing on a
// disabled action, and cmd_.calls is cleared so Last() is this action's call alone.
TEST_F(MainWindowTest, EveryMenuActionCallsTheController) {
    struct Case {
        const char* action;
        std::string call;
    };
    const Case cases[] = {
        {"actExit", "ExitApp"},
        {"actQuit", "ExitApp"},
        {"actLoginAs", "LoginAs"},
        {"actLogout", "Logout"},
        {"actOptions", "ShowOptions"},
        {"actTuneWizard", "ShowTuneWizard"},
        {"actHomePage", "OpenUrl http://web.test/"},
        {"actGoToNuv", "OpenUrl http://web.test/"},
        {"actRegisterNew", "OpenUrl http://web.test/signup?NullParam=Null +lang"},
        {"actAddFriend", "AddFriend 0"},
        {"actSearchFriend", "AddFriend 1"},
        {"actShowAddrBooks", "ShowContacts"},
        {"actUpdateAllFriend", "UpdateAllFriends"},
        {"actEditMyProfile1", "EditProfile"},
        {"actEditNameCard1", "EditNameCard"},
        {"actHelpTip", "OpenUrl http://web.test/kvt_help?NullParam=Null +lang"},
        {"actCheckForUpdate", "OpenUrl http://web.test/kvt_update?ver=1.0.0.0"},
        // The reseller's pages that are not set follow the "Web Site" setting too.
        {"actPrivateTerm", "OpenUrl http://web.test/kvt_buy?NullParam=Null +lang"},
        {"actUseTerm", "OpenUrl http://web.test/kvt_terms?NullParam=Null +lang"},
        {"actFAQ", "OpenUrl http://web.test/kvt_FAQ?NullParam=Null +lang"},
        {"menuItemQueryFee", "OpenWebPage cdr"},
        {"menuItemReplenish", "OpenWebPage recharge"},
        {"menuitemSMS_Send", "OpenWebPage sms"},
        {"menuitemSMS_Histroy", "OpenWebPage smsdr"},
        {"menuitemInvite", "OpenWebPage invite"},
        {"menuitemVoicemail", "OpenWebPage vm_sub"},
        {"menuitemCallforward", "OpenWebPage call_fwd"},
        {"menuitemLinkUP", "OpenWebPage callback"},
        {"menuItemTestCall", "TestCall"},
        {"actState_Online", "SetUserState 2"},
        {"actState_Busy", "SetUserState 3"},
        {"actState_ComeBack", "SetUserState 4"},
        {"actState_Leave", "SetUserState 5"},
        {"actState_Teleing", "SetUserState 6"},
        {"actState_Eat", "SetUserState 7"},
        {"actState_FakeOffline", "SetUserState 8"},
    };
    for (const Case& c : cases) {
        QAction* a = window_->findChild<QAction*>(c.action);
        ASSERT_NE(a, nullptr) << c.action;
        cmd_.calls.clear();
        // Enabling here keeps a logged-out state from hiding an action's wiring.
        a->setEnabled(true);
        a->trigger();
        EXPECT_EQ(cmd_.Last(), c.call) << c.action;
    }
    // Every action and menu entry has a name.
    for (QAction* a : window_->findChildren<QAction*>()) {
        // Separators and the actions that only open a submenu are skipped; every other action must
        // carry an object name.
        if (!a->isSeparator() && !a->menu()) {
            EXPECT_FALSE(a->objectName().isEmpty()) << a->text().toStdString();
        }
    }
}

TEST_F(MainWindowTest, PhoneButtonsAndToolBarsCallTheController) {
    struct Case {
        const char* button;
        std::string call;
    };
    // btnKeyA and btnKeyB are the star and hash keys: they report "*" and "#".
    const Case cases[] = {
        {"btnKey0", "KeyDigit 0"},
        {"btnKey7", "KeyDigit 7"},
        {"btnKeyA", "KeyDigit *"},
        {"btnKeyB", "KeyDigit #"},
        {"btnCallout", "ReportDialClick"},
        {"btnHangup", "HangupClick"},
        {"btnKeyClear", "ClearKey"},
        {"btnKeyRedial", "Redial"},
        {"btnVoicemail", "CallVoicemail"},
        {"btnCallforward", "OpenWebPage call_fwd"},
        {"btnContacts", "ShowContacts"},
        {"btnBalance_CallDetial", "OpenWebPage cdr"},
        {"btnBalance_Recharge1", "OpenWebPage recharge"},
        {"btnSendSMS2", "OpenWebPage sms"},
        {"btnLinkUP", "OpenWebPage callback"},
        {"btnAddFriend1", "AddFriend 0"},
    };
    for (const Case& c : cases) {
        auto* b = W<QAbstractButton>(c.button);
        ASSERT_NE(b, nullptr);
        cmd_.calls.clear();
        b->click();
        EXPECT_EQ(cmd_.Last(), c.call) << c.button;
    }
    // The speaker button reports the mute with the state before the click.
    auto* spk = W<JxInvertButton>("btnSpeaker");
    cmd_.calls.clear();
    // clicked() is emitted directly, so the button's state is not toggled first; the report
    // carries the state before the click.
    emit spk->clicked();
    EXPECT_EQ(cmd_.Last(), "SpeakerMute 1");
}

TEST_F(MainWindowTest, LoginButtonParsesTheFieldAndUsesTheSavedKey) {
    auto* alias = W<QLineEdit>("edtUserAlias");
    auto* password = W<QLineEdit>("edtPasswd");
    auto* login = W<QAbstractButton>("btnLogin");
    // With both fields empty the button is off; it turns on once the alias and the password are
    // filled.
    EXPECT_FALSE(login->isEnabled());
    alias->setText("731");
    password->setText("secret");
    EXPECT_TRUE(login->isEnabled());
    window_->LoginClick();
    // The brackets hold the empty part between alias and password in the recorded login.
    EXPECT_EQ(cmd_.Last(), "Login 731 [] secret");

    // Editing the field empties the password and so disables the button.
    password->setText("secret");
    alias->setFocus();
    // Any key typed into the alias field clears the password, so the button goes off again.
    QTest::keyClick(alias, Qt::Key_A);
    EXPECT_TRUE(password->text().isEmpty());
    EXPECT_FALSE(login->isEnabled());

    cmd_.stored = {731, "", "0123456789abcdef0123456789abcdef"};
    // A Welcome page with the alias and the stored key makes the next click use the saved key
    // rather than a typed password.
    window_->SetLoginPage({ombrix::LoginPage::Welcome, "731", cmd_.stored.passwordKey, true, true});
    window_->LoginClick();
    EXPECT_EQ(cmd_.Last(), "LoginWithSavedKey");
}

TEST_F(MainWindowTest, NumberBoxVolumesAndPrimaryNumber) {
    ombrix::ICallView& phone = window_->CallView();
    auto* box = W<QLineEdit>("edtRemoteNumber");
    // The caret is set to -1 everywhere so any report from the box shows up as a changed field.
    cmd_.caret = {{}, -1, -1, -1};
    phone.ShowNumberHint();
    EXPECT_EQ(box->text(), "Enter a number");
    // The hint is shown fully selected, so the first key typed replaces it.
    EXPECT_EQ(box->selectedText(), "Enter a number");
    phone.ShowNumber({"51", 2, 2, 0});
    EXPECT_EQ(box->text(), "51");
    EXPECT_EQ(box->cursorPosition(), 2);
    phone.ShowNumber({"5", 1, 1, 0});
    EXPECT_EQ(box->text(), "5");
    // The number shown is the owner's: only the user's own caret moves go back.
    EXPECT_EQ(cmd_.caret.caret, -1);
    // Moving the caret and selecting by hand reports the selection as start 0, length 1.
    box->setCursorPosition(0);
    box->setSelection(0, 1);
    EXPECT_EQ(cmd_.caret.selStart, 0);
    EXPECT_EQ(cmd_.caret.selLength, 1);

    cmd_.calls.clear();
    // The volume moves in steps of ten: 59 lands on position 5, read back as 50, and the track
    // reports 5.
    phone.SetSpeakerVolume(59);
    EXPECT_EQ(phone.GetSpeakerVolume(), 50);
    EXPECT_EQ(cmd_.Last(), "SpeakerTrack 5");
    cmd_.calls.clear();
    // 55 also falls on position 5, so the slider does not move and nothing is reported.
    phone.SetSpeakerVolume(55);  // same position: no change event
    EXPECT_TRUE(cmd_.calls.empty());

    window_->SetLocalNumber("731");
    EXPECT_EQ(W<QLabel>("lblLocalNumber")->text(), "My number: 731");
    // Texts from the server are never taken as markup.
    window_->SetPrimaryNumber("<b>x</b>");
    // Plain text format keeps tags from the server shown as they are, not rendered.
    EXPECT_EQ(W<QLabel>("lblPrimaryNumber")->textFormat(), Qt::PlainText);
    phone.ShowInfo("<img src=x>");
    EXPECT_EQ(W<QLabel>("TntLabel1")->textFormat(), Qt::PlainText);
}

TEST_F(MainWindowTest, WithoutATrayClosingQuitsAndFileQuitWorksFromTheKeyboard) {
    window_->show();
    // Without a tray the close button means quit.
    ASSERT_TRUE(window_->CloseQuits());
    cmd_.calls.clear();
    // close() only reports ExitApp; the window stays visible until the program calls AllowClose.
    window_->close();
    // The program decides (it may keep running for an open chat and say so).
    EXPECT_EQ(cmd_.Last(), "ExitApp");
    EXPECT_TRUE(window_->isVisible());

    // File -> Quit with Ctrl+Q.
    QMenu* file = window_->findChild<QMenu*>("menuItemFile");
    ASSERT_NE(file, nullptr);
    // The quit action must sit in the File menu and carry Ctrl+Q.
    EXPECT_TRUE(file->actions().contains(window_->Action("actQuit")));
    EXPECT_EQ(window_->Action("actQuit")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    cmd_.calls.clear();
    // The shortcut must reach the action through the active window.
    QTest::keyClick(window_.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(cmd_.Last(), "ExitApp");

    window_->AllowClose();
    // After AllowClose the same close() really hides the window.
    window_->close();
    EXPECT_FALSE(window_->isVisible());
}

TEST_F(MainWindowTest, TypedKeysPastesAndEnterReachThePhoneLogicAsTheDialPadDoes) {
    // The hint is set before logging in, so the check at the end can tell whether typing changed
    // the box.
    window_->CallView().ShowNumberHint();
    window_->show();
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    window_->SetLoginPage(Page(ombrix::LoginPage::LoggedIn));
    window_->CallView().ExpandPanel();
    // Logged in: the number box has the keyboard focus.
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_TRUE(focus == W("cbxCalled") || focus == W("edtRemoteNumber"))
        << focus->objectName().toStdString();

    cmd_.calls.clear();
    // Each typed character goes to the phone logic as one NumberKeyPress; Backspace arrives as
    // "\b", and both Return and Enter as "\r".
    QTest::keyClicks(focus, "10002");
    QTest::keyClick(focus, Qt::Key_Backspace);
    QTest::keyClick(focus, Qt::Key_Return);
    QTest::keyClick(focus, Qt::Key_Enter);
    EXPECT_EQ(cmd_.calls,
              (std::vector<std::string>{"NumberKeyPress 1", "NumberKeyPress 0", "NumberKeyPress 0",
                                        "NumberKeyPress 0", "NumberKeyPress 2", "NumberKeyPress \b",
                                        "NumberKeyPress \r", "NumberKeyPress \r"}));
    // Keys held with Alt or Ctrl are the menus' and shortcuts', not digits.
    cmd_.calls.clear();
    // With Alt or Ctrl held the digit is left to menus and shortcuts, so nothing is recorded.
    QTest::keyClick(focus, Qt::Key_5, Qt::AltModifier);
    QTest::keyClick(focus, Qt::Key_5, Qt::ControlModifier);
    EXPECT_TRUE(cmd_.calls.empty());
    // Nothing lands in the box behind the phone logic's back.
    EXPECT_EQ(W<QLineEdit>("edtRemoteNumber")->text(), "Enter a number");

    // Pasting hands each character on; the phone logic keeps the digits.
    QApplication::clipboard()->setText("55*1#");
    cmd_.calls.clear();
    // Ctrl+V pastes by handing over one character at a time, in order: "55*1#" gives five presses.
    QTest::keyClick(focus, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(cmd_.calls,
              (std::vector<std::string>{"NumberKeyPress 5", "NumberKeyPress 5", "NumberKeyPress *",
                                        "NumberKeyPress 1", "NumberKeyPress #"}));
    // The line break is dropped, so the last press is the 9.
    Phone()->TypeIntoNumberBox("9\n");  // a line break is no key
    EXPECT_EQ(cmd_.Last(), "NumberKeyPress 9");
    EXPECT_EQ(W<QLineEdit>("edtRemoteNumber")->text(), "Enter a number");

    // A dial key click leaves the focus in the number box, and the call button calls.
    QTest::mouseClick(W("btnKey5"), Qt::LeftButton);
    EXPECT_EQ(cmd_.Last(), "KeyDigit 5");
    EXPECT_EQ(QApplication::focusWidget(), focus);
    QTest::mouseClick(W("btnCallout"), Qt::LeftButton);
    EXPECT_EQ(cmd_.Last(), "ReportDialClick");
}

// Esc hangs up from anywhere in the window, and the hang-up button's tip says
// so; with the pad disabled (logged out) it does nothing.
TEST_F(MainWindowTest, EscHangsUpAndTheHangUpButtonSaysSo) {
    ASSERT_TRUE(ShowPhonePage());
    window_->ApplyLanguage();
    // The tip ends with the Esc key's native name in brackets, built here the same way.
    EXPECT_TRUE(
        W("btnHangup")
            ->toolTip()
            .endsWith("(" + QKeySequence(Qt::Key_Escape).toString(QKeySequence::NativeText) + ")"))
        << W("btnHangup")->toolTip().toStdString();

    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    cmd_.calls.clear();
    // Esc, pressed in whatever holds the focus, reports exactly one hang-up.
    QTest::keyClick(focus, Qt::Key_Escape);
    EXPECT_EQ(cmd_.calls, (std::vector<std::string>{"HangupClick"}));
    // Collapsing the pad does not unbind Esc: the key belongs to the window.
    Phone()->Collapse();  // the pad closed: still the window's key
    cmd_.calls.clear();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(cmd_.calls, (std::vector<std::string>{"HangupClick"}));

    ombrix::CallControlsState off;
    off.dialPad = false;
    // With the dial pad turned off, as when logged out, Esc records nothing.
    window_->CallView().SetCallControls(off);
    cmd_.calls.clear();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(cmd_.calls.empty());
}

// A dial key or the hang-up button with the keyboard focus shows it, under the
// light and the dark palette: its border differs from the unfocused look by at
// least 3:1 somewhere, so a Space never presses a key the user cannot see.
TEST_F(MainWindowTest, FocusedPhoneButtonsShowAFocusMarkUnderBothPalettes) {
    // The palette is kept so the test can restore it; the application palette affects later tests.
    const QPalette kept = QApplication::palette();
    ASSERT_TRUE(ShowPhonePage());
    for (const QPalette& palette : {kept, DarkPalette()}) {
        QApplication::setPalette(palette);
        for (const char* name : {"btnKey5", "btnKeyA", "btnHangup"}) {
            SCOPED_TRACE(name);
            QWidget* b = W(name);
            // The focus first goes to the number box so the unfocused grab is taken in the plain
            // look.
            W("cbxCalled")->setFocus(Qt::TabFocusReason);
            QApplication::processEvents();
            const QImage plain = b->grab().toImage();
            b->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(b->hasFocus());
            const QImage focused = b->grab().toImage();
            // Only the four leftmost columns of each row are compared; best starts at 1, the ratio
            // of two equal colours, and the greatest ratio found must reach 3.
            double best = 1;
            for (int y = 0; y < plain.height(); ++y)
                for (int x = 0; x < 4 && x < plain.width(); ++x)
                    best = std::max(best, testsupport::Contrast(plain.pixelColor(x, y),
                                                                focused.pixelColor(x, y)));
            EXPECT_GE(best, 3.0);
        }
    }
    QApplication::setPalette(kept);
}

// At the window's smallest size, with the dial pad open, every phone button is
// whole: with the usual font (the smallest size is 288x500 then), with a larger
// one, and with the banner strip shown.
TEST_F(MainWindowTest, TheDialPadIsWholeAtTheSmallestSize) {
    // The font is kept and restored at the end, as it is set on the whole application.
    const QFont kept = QApplication::font();
    window_->show();
    window_->SetLoginPage(Page(ombrix::LoginPage::LoggedIn));
    window_->CallView().SetCallControls({});
    auto* banner = W("pnlBanner");
    struct Case {
        int pixels;  // the font's size; 0 keeps it
        bool banner;
    };
    // Three cases: the usual font, a 17-pixel font and the usual font with the banner shown.
    for (const Case c : {Case{0, false}, Case{17, false}, Case{0, true}}) {
        SCOPED_TRACE(std::to_string(c.pixels) + (c.banner ? " with the banner" : ""));
        QFont f = kept;
        if (c.pixels) f.setPixelSize(c.pixels);
        QApplication::setFont(f);
        banner->setVisible(c.banner);
        // Collapsing and expanding again makes the pad lay out anew under the new font.
        Phone()->Collapse();
        window_->CallView().ExpandPanel();
        // The minimum height follows the layout after pending events, so the loop waits until it
        // covers the layout's total minimum.
        ASSERT_TRUE(Until([&] {
            return window_->minimumHeight() >= window_->layout()->totalMinimumSize().height();
        }));
        window_->resize(window_->minimumWidth(), window_->minimumHeight());
        QApplication::processEvents();
        EXPECT_EQ(window_->size(), window_->minimumSize());
        if (c.pixels == 0 && !c.banner) {
            // With the usual font and no banner the smallest window is exactly 288 by 500.
            EXPECT_EQ(window_->size(), QSize(288, 500));
        }
        const QRect inside = window_->rect();
        for (const char* name : {"btnKey1", "btnKeyA", "btnKeyB", "btnHangup", "btnKeyClear",
                                 "btnKeyRedial", "btnVoicemail", "btnCallforward", "cbxCalled"}) {
            QWidget* w = W(name);
            ASSERT_NE(w, nullptr);
            const QRect at(w->mapTo(window_.get(), QPoint(0, 0)), w->size());
            EXPECT_TRUE(inside.contains(at)) << name;
            // A visible region equal to the widget's rect means no part of the button is covered
            // or cut off.
            EXPECT_EQ(w->visibleRegion().boundingRect(), w->rect()) << name << " is cut";
        }
    }
    QApplication::setFont(kept);
    banner->hide();
}

TEST_F(MainWindowTest, MenusHaveAltLettersAndF10OpensTheMenuBar) {
    // Every non-separator with text must have an '&' followed by a letter, and no two entries of
    // one list may share a letter, compared in lower case.
    auto check = [](const QList<QAction*>& actions, const std::string& where) {
        QSet<QChar> letters;
        for (QAction* a : actions) {
            if (a->isSeparator() || a->text().isEmpty()) continue;
            const QString t = a->text();
            const qsizetype at = t.indexOf('&');
            ASSERT_GE(at, 0) << where << ": " << t.toStdString();
            ASSERT_LT(at + 1, t.size()) << where;
            const QChar letter = t[at + 1].toLower();
            EXPECT_FALSE(letters.contains(letter)) << where << ": " << t.toStdString();
            letters.insert(letter);
        }
    };
    // The real English.lang next to the program is loaded, so the check covers the shipped
    // captions.
    ASSERT_TRUE(ombrix::LanguageStrings().LoadLanguageFile("English.lang", OMBRIX_BIN_DIR "/", {}));
    window_->LanguageChanged();
    check(window_->menuBar()->actions(), "menu bar");
    for (const char* menu : {"menuItemFile", "menuItemContacts", "menuItemTools", "menuItemHelp"})
        check(window_->findChild<QMenu*>(menu)->actions(), menu);

    window_->show();
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    // F10 must make a menu bar entry active.
    QTest::keyClick(window_.get(), Qt::Key_F10);
    EXPECT_NE(window_->menuBar()->activeAction(), nullptr);
    // English() restores the lines the fixture expects after the full file was loaded.
    English();
}

TEST_F(MainWindowTest, LostLinkPageStatusStripAndThemeColours) {
    ombrix::LanguageStrings().SetLines({"2161=Connection lost. Reconnecting..."});
    window_->LanguageChanged();
    window_->show();
    window_->SetLoginPage(Page(ombrix::LoginPage::Reconnecting));
    // The reconnecting line replaces the logging-in one while the link is lost.
    EXPECT_TRUE(W("lblReconnecting")->isVisible());
    EXPECT_EQ(W<QLabel>("lblReconnecting")->text(), "Connection lost. Reconnecting...");
    EXPECT_FALSE(W("lblLoging1")->isVisible());
    window_->SetLoginPage(Page(ombrix::LoginPage::LoggingIn));
    // Going back to logging in hides the reconnecting line again.
    EXPECT_FALSE(W("lblReconnecting")->isVisible());
    English();

    // The status strip is there only while it says something.
    EXPECT_FALSE(window_->statusBar()->isVisible());
    window_->statusBar()->showMessage("get balance fail!");
    EXPECT_TRUE(window_->statusBar()->isVisible());
    window_->statusBar()->clearMessage();
    EXPECT_FALSE(window_->statusBar()->isVisible());

    // The friends panel takes the theme's list colours (the tree's text is light on a dark theme).
    QPalette dark;
    dark.setColor(QPalette::Base, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
    const QPalette before = QApplication::palette();
    // The dark palette must be set before the window is built, as the colour is read then.
    QApplication::setPalette(dark);
    MainWindow::Settings settings;
    settings.commands = &cmd_;
    settings.calls = &cmd_;
    settings.useTray = false;
    MainWindow darkWindow(settings);
    // The friends panel reports the palette's Base colour, 0x202020, and paints with the Base
    // role.
    EXPECT_EQ(darkWindow.FriendPanelColor(), 0x202020u);
    EXPECT_EQ(darkWindow.findChild<QWidget*>("panFriend")->backgroundRole(), QPalette::Base);
    // The palette is put back so later tests keep the light one.
    QApplication::setPalette(before);
}

TEST_F(MainWindowTest, SizeRuleTrayIconAndPresence) {
    // The size rule overrides the request: 400 by 300 comes back as 288 by 500.
    window_->SetBounds({10, 10, 400, 300});
    EXPECT_EQ(window_->GetBounds().width, 288);
    EXPECT_EQ(window_->GetBounds().height, 500);
    // State 7 checks the matching menu entry and picks its tray icon.
    window_->SetUserState(7);
    EXPECT_TRUE(window_->Action("actState_Eat")->isChecked());
    EXPECT_EQ(Tray()->IconFile(), "status_free2chat_16x16.ico");
    // State 9 has no entry: the last check is removed and the tray falls back to the offline icon.
    window_->SetUserState(9);
    EXPECT_FALSE(window_->Action("actState_Eat")->isChecked());
    EXPECT_EQ(Tray()->IconFile(), "status_offline_16x16.ico");
    ombrix::SetAppCaption(std::string(80, 'c'));
    // An 80-character caption is cut to 63 characters in the tray tip.
    EXPECT_EQ(Tray()->TipText().size(), 63);
    ombrix::SetAppCaption("Ombrix");
}

TEST_F(MainWindowTest, LanguageSwitchRecaptionsOpenWindowsAndReappliesOem) {
    // The OEM hook renames actExit; if it ran before the captions it would be overwritten with
    // "Quitter".
    cmd_.oem = [](ombrix::IOemForm& f) {
        if (auto* c = f.FindComponent("actExit")) c->SetStringProperty("Caption", "Quit (OEM)");
    };
    AboutBox about({"1", "", ""});
    // An open secondary window of the main window, reached through its parent.
    TuneWizard wizard({"mic"}, {"speaker"}, window_.get());
    wizard.show();
    ombrix::LanguageStrings().SetLines({"200=Ombrix", "1015=D'accord", "2033=Quitter",
                                        "2029=A propos", "2016=Mon numero: %s", "2008=Composer",
                                        "1016=Annuler", "1701=Assistant audio"});
    cmd_.calls.clear();
    window_->LanguageChanged();
    EXPECT_EQ(Plain(window_->Action("actAbout")->text()), "A propos");
    // The OEM caption wins over "Quitter", so the hook ran after the new captions were set.
    EXPECT_EQ(window_->Action("actExit")->text(), "Quit (OEM)") << "OEM applied after the captions";
    EXPECT_EQ(about.findChild<QAbstractButton*>("btnOK")->text(), "D'accord");
    EXPECT_EQ(wizard.windowTitle(), "Assistant audio");
    EXPECT_EQ(wizard.findChild<QAbstractButton*>("btnCancel")->text(), "Annuler");
    ASSERT_FALSE(cmd_.calls.empty());
    // ApplyOem is the last call of a language change.
    EXPECT_EQ(cmd_.Last(), "ApplyOem");

    // Qt's own event alone (as every top-level window gets it when a
    // translator comes in) is enough for a window to re-caption itself.
    TuneWizard standalone({}, {});
    ombrix::LanguageStrings().SetLines(
        {"200=Ombrix", "1015=Va bene", "1016=Basta", "1701=Procedura audio"});
    for (QWidget* w : std::initializer_list<QWidget*>{&about, &standalone}) {
        // Only the LanguageChange event is sent, with no call on the main window.
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(w, &change);
    }
    EXPECT_EQ(about.findChild<QAbstractButton*>("btnOK")->text(), "Va bene");
    EXPECT_EQ(standalone.windowTitle(), "Procedura audio");
    EXPECT_EQ(standalone.findChild<QAbstractButton*>("btnCancel")->text(), "Basta");
    // English() restores the captions for the following tests.
    English();
}

TEST_F(MainWindowTest, PhoneHeaderKeepsSayingWhatAClickDoesAcrossALanguageChange) {
    ombrix::LanguageStrings().SetLines({"2025=Show the dial pad", "2150=Hide the dial pad"});
    auto* header = W<QLabel>("lblPhoneStatusHeaderLeft");
    for (bool open : {true, false}) {
        // ExpandPanel opens the pad through the call view, Collapse closes it through the panel.
        if (open)
            window_->CallView().ExpandPanel();
        else
            Phone()->Collapse();
        window_->LanguageChanged();
        // After the language change the header offers the opposite of the pad's state: open shows
        // "Hide", closed shows "Show".
        EXPECT_EQ(header->text(), open ? "Hide the dial pad" : "Show the dial pad");
    }
    English();
}

TEST_F(MainWindowTest, BalanceIsShownWhenItsAnswerArrives) {
    // Opening tab 2 asks for the balance once; the answer comes through the callback recorded in
    // balanceAsks.
    window_->findChild<QTabWidget*>("pgcFeatures")->setCurrentIndex(2);
    ASSERT_EQ(cmd_.balanceAsks.size(), 1u);
    // Nothing is shown until the answer comes.
    EXPECT_EQ(Balance()->Text(), "");
    // An answer with status 0 and 12.5 shows as "US$   12.50", the amount padded to a fixed width.
    cmd_.balanceAsks[0](0, 12.5, 0);
    EXPECT_EQ(Balance()->Text(), "US$   12.50");

    Balance()->Query();
    // An amount of -1 shows "Unlimited".
    cmd_.balanceAsks.back()(0, -1, 0);
    EXPECT_EQ(Balance()->Text(), "Unlimited");
    Balance()->Query();
    // A status of 1 shows "unknown" whatever the amount.
    cmd_.balanceAsks.back()(1, 0, 0);
    EXPECT_EQ(Balance()->Text(), "unknown");

    // Only the newest of two questions is shown.
    Balance()->Query();
    Balance()->Query();
    const auto n = cmd_.balanceAsks.size();
    // The newer question is answered first with 3, then the older with 7; the older answer must
    // not replace the newer.
    cmd_.balanceAsks[n - 1](0, 3, 0);
    cmd_.balanceAsks[n - 2](0, 7, 0);
    EXPECT_EQ(Balance()->Text(), "US$    3.00");

    // An answer for a window that went away is dropped.
    Balance()->Query();
    auto late = cmd_.balanceAsks.back();
    window_.reset();
    // The test passes if this call returns after the window is gone.
    late(0, 9, 0);
}

// A tiny web server on loopback for the banner: path -> (type, body); other paths 404.
class BannerSite {
public:
    // Port 0 lets the system choose a free port; Base() reads it back.
    BannerSite() {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            QTcpSocket* s = server_.nextPendingConnection();
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            QObject::connect(s, &QTcpSocket::readyRead, [this, s] {
                const QByteArray request = s->readAll();
                // The path is the second space-separated word of the request line, for example
                // "/pics/offer.png" in "GET /pics/offer.png HTTP/1.0".
                const QByteArray path = request.split(' ').value(1);
                // Every path asked for is kept, so tests can count how often a page was fetched.
                requests.push_back(path);
                const auto it = pages.find(path);
                QByteArray head =
                    it == pages.end()
                        ? "HTTP/1.0 404 Not Found\r\n"
                        : "HTTP/1.0 200 OK\r\nContent-Type: " + it->second.first + "\r\n";
                const QByteArray body = it == pages.end() ? QByteArray() : it->second.second;
                // Content-Length comes from the body, which is empty for a 404; the socket closes
                // once the reply is written.
                s->write(head + "Content-Length: " + QByteArray::number(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body);
                s->disconnectFromHost();
            });
        });
    }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()); }
    // Closing stops new connections, so the next fetch fails.
    void Close() { server_.close(); }

    // Maps a path to its content type and body; paths not in it get a 404.
    std::map<QByteArray, std::pair<QByteArray, QByteArray>> pages;
    std::vector<QByteArray> requests;

private:
    QTcpServer server_;
};

// Encodes a solid image of the given colour and size as PNG bytes for the server to send.
QByteArray Png(QColor color, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Where an anchor's text sits in the browser's viewport.
QPoint AnchorPoint(QTextBrowser* view, const QString& href) {
    // Walks every fragment of every block until one carries the wanted href.
    for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().anchorHref() == href) {
                QTextCursor c(view->document());
                // One past the fragment's start puts the cursor inside the anchor's text, not on
                // its edge.
                c.setPosition(it.fragment().position() + 1);
                return view->cursorRect(c).center();
            }
    // (-1, -1) means the anchor was not found; callers check x before clicking.
    return {-1, -1};
}

// The service's banner page: its picture fetched and drawn, its links handed to the
// browser (only web and mail ones), its script neither run nor shown.
TEST_F(MainWindowTest, BannerShowsThePageWithItsPictureAndHandsLinksToTheBrowser) {
    BannerSite site;
    // The page holds a script, a relative picture, a relative link, a javascript and a file link,
    // an oversized picture and a file picture.
    site.pages["/softphone_banner.html"] = {
        "text/html",
        "<html><body><script>alert('x')</script><img src=\"pics/offer.png\">"
        "<a href=\"/deals?from=banner\">Call home for less</a> "
        "<a href=\"javascript:alert(1)\">js</a> <a href=\"file:///etc/passwd\">file</a> "
        "<img src=\"pics/huge.png\"><img src=\"file:///etc/hosts\"></body></html>"};
    site.pages["/pics/offer.png"] = {"image/png", Png(QColor(200, 20, 20), QSize(60, 30))};
    // The "picture" is kImageLimit + 10 bytes, larger than the panel's limit.
    site.pages["/pics/huge.png"] = {"image/png", QByteArray(BannerPanel::kImageLimit + 10, 'x')};
    cmd_.webSite = site.Base().substr(std::string_view("http://").size());
    window_->show();
    // The window is made as short as allowed, so the test can see it grow when the banner appears.
    window_->resize(window_->width(), window_->minimumHeight());  // as short as it may be
    window_->LoadBanner();                                        // at start, on the login page
    ASSERT_TRUE(Until([&] { return Banner()->Shown(); }));
    auto* panel = W<BannerPanel>("pnlBanner");
    window_->SetLoginPage(Page(ombrix::LoginPage::LoggedIn));
    window_->CallView().ExpandPanel();
    // The strip takes room of its own: the window grows rather than squeeze the dial pad.
    EXPECT_TRUE(Until([&] {
        // The window grows to cover the layout's minimum once the banner strip is shown.
        return window_->height() >= window_->layout()->totalMinimumSize().height();
    })) << window_->height()
        << " < " << window_->layout()->totalMinimumSize().height();
    ASSERT_TRUE(Until([&] {
        // Only the red picture is drawn; the oversized one is fetched exactly once and not shown.
        return panel->ImagesShown() == 1 &&
               std::count(site.requests.begin(), site.requests.end(), "/pics/huge.png") == 1;
    }));
    auto* view = W<QTextBrowser>("WebBrowser1");
    EXPECT_TRUE(view->toPlainText().contains("Call home for less"));
    // The script's text appears nowhere in the shown page.
    EXPECT_FALSE(view->toPlainText().contains("alert"));

    // The picture is on the screen: its red is among the rendered pixels.
    QApplication::processEvents();
    const QImage shot = view->viewport()->grab().toImage();
    int red = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (shot.pixelColor(x, y) == QColor(200, 20, 20)) ++red;
    // At least half of the 60x30 picture's pixels, 900, must show its exact red.
    EXPECT_GE(red, 60 * 30 / 2);

    struct Link {
        const char* href;
        std::string opened;  // empty: refused
    };
    // The relative link opens against the server's base; the javascript and file links record
    // nothing, so Last() is empty.
    for (const Link& link :
         {Link{"/deals?from=banner", "OpenUrl " + site.Base() + "/deals?from=banner"},
          Link{"javascript:alert(1)", ""}, Link{"file:///etc/passwd", ""}}) {
        SCOPED_TRACE(link.href);
        cmd_.calls.clear();
        const QPoint at = AnchorPoint(view, link.href);
        ASSERT_GE(at.x(), 0);
        // The click lands on the anchor's text, found in viewport coordinates by AnchorPoint.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
        QApplication::processEvents();
        EXPECT_EQ(cmd_.Last(), link.opened);
    }
    EXPECT_TRUE(view->toPlainText().contains("Call home for less")) << "the banner stays put";
    // The page was fetched once: clicking links does not navigate the view.
    EXPECT_EQ(std::count(site.requests.begin(), site.requests.end(), "/softphone_banner.html"), 1);

    // A page that cannot be fetched hides the strip.
    site.Close();
    // With the server closed the fetch fails and the strip hides.
    window_->LoadBanner();
    EXPECT_TRUE(Until([&] { return !Banner()->Shown(); }));
}

// The web site is not up yet when the program starts (a server still starting, no
// network yet): the banner is asked for again after a while, and at the login.
TEST_F(MainWindowTest, ABannerThatFailedIsFetchedAgainLaterAndAtTheLogin) {
    BannerSite site;
    cmd_.webSite = site.Base().substr(std::string_view("http://").size());
    auto* panel = W<BannerPanel>("pnlBanner");
    // Counts how often the banner page itself was requested.
    auto asked = [&] {
        return std::count(site.requests.begin(), site.requests.end(), "/softphone_banner.html");
    };
    window_->show();

    // After a while: the page is there at the second try.
    panel->SetRetryDelay(std::chrono::milliseconds(50));
    window_->LoadBanner();
    ASSERT_TRUE(Until([&] { return asked() == 1; }));
    // The first request gets a 404, so the strip stays hidden.
    EXPECT_FALSE(Banner()->Shown());
    site.pages["/softphone_banner.html"] = {"text/html", "<p>Call home for less</p>"};
    ASSERT_TRUE(Until([&] { return Banner()->Shown(); })) << asked();
    // The page shows at the second request, with no third one.
    EXPECT_EQ(asked(), 2);

    // At the login, long before the next try would be due.
    site.pages.clear();
    // With an hour's delay no timed retry comes during the test; any further request must come
    // from the login.
    panel->SetRetryDelay(std::chrono::hours(1));
    window_->LoadBanner();
    // The third request fails and hides the strip.
    ASSERT_TRUE(Until([&] { return !Banner()->Shown(); }));
    site.pages["/softphone_banner.html"] = {"text/html", "<p>Call home for less</p>"};
    window_->SetLoginPage(Page(ombrix::LoginPage::LoggedIn));
    ASSERT_TRUE(Until([&] { return Banner()->Shown(); }));
    // The login made the fourth request, which brought the page back.
    EXPECT_EQ(asked(), 4);
}

TEST_F(MainWindowTest, ControllerMessagesShowTheirKindAndErrorsWait) {
    struct Case {
        unsigned kind;
        bool closesByItself;
    };
    for (const Case c :
         {Case{ombrix::kMbIconError, false}, Case{ombrix::kMbIconInformation, true}}) {
        unsigned shownKind = 0;
        bool closes = false;
        // The timer fires inside the dialog's own event loop, as ShowAppMessage blocks until the
        // dialog closes; there it reads the dialog's kind and closes it.
        QTimer::singleShot(0, [&] {
            auto* dlg = qobject_cast<AppMessageDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dlg, nullptr);
            shownKind = dlg->Kind();
            closes = dlg->ClosesByItself();
            dlg->accept();
        });
        window_->Dialogs().ShowAppMessage("The service refused the login.", c.kind);
        // An error waits for the user; an information message closes by itself.
        EXPECT_EQ(shownKind, c.kind);
        EXPECT_EQ(closes, c.closesByItself);
    }
}

TEST_F(MainWindowTest, ApiCommandsDialOnlyCheckedNumbers) {
    window_->CallView().SetCallControls({true, true, true});
    // A lower-case "call" works: the number is chosen, the dial click reported and the window
    // shown.
    window_->ExecuteApiCommand("call 5551234");
    EXPECT_EQ(cmd_.chosen, "5551234");
    EXPECT_EQ(cmd_.Last(), "ReportDialClick");
    EXPECT_TRUE(window_->isVisible());
    cmd_.calls.clear();
    // A number with other characters, a CALL with no number and an unknown verb each record
    // nothing and leave the chosen number as it was.
    window_->ExecuteApiCommand("CALL 555;touch /tmp/x");
    window_->ExecuteApiCommand("CALL");
    window_->ExecuteApiCommand("DIAL 123");
    EXPECT_TRUE(cmd_.calls.empty());
    EXPECT_EQ(cmd_.chosen, "5551234");
}

}  // namespace

namespace {

// Every text id the windows show is in English.lang, and every picture they
// name is in Ombrix.epr.
TEST(MainWindowResources, EnglishTextsAndPicturesAreAllThere) {
    // The shipped English.lang is loaded so any id missing from it shows up in the captions.
    ASSERT_TRUE(ombrix::LanguageStrings().LoadLanguageFile("English.lang", OMBRIX_BIN_DIR "/", {}));
    RecordingCommands cmd;
    MainWindow::Settings s;
    s.commands = &cmd;
    s.calls = &cmd;
    s.useTray = false;
    MainWindow window(s);
    window.LanguageChanged();
    window.CallView().ExpandPanel();
    AboutBox about({"1.0.0.0", "", ""});
    AppMessageDialog message;
    TuneWizard tune({"mic"}, {"speaker"});
    KeyLearningDialog keys;
    std::vector<QObject*> roots = {&window, &about, &message, &tune, &keys};
    for (QObject* root : roots) {
        auto check = [&](const QString& text, const QObject* o) {
            // A caption still holding "ResId" fails the test, naming the object and its text.
            EXPECT_FALSE(text.contains("ResId"))
                << o->objectName().toStdString() << ": " << text.toStdString();
        };
        for (auto* o : root->findChildren<QLabel*>()) check(o->text(), o);
        for (auto* o : root->findChildren<QAbstractButton*>()) check(o->text(), o);
        for (auto* o : root->findChildren<QAction*>()) check(o->text(), o);
        for (auto* o : root->findChildren<QMenu*>()) check(o->title(), o);
        if (auto* w = qobject_cast<QWidget*>(root)) check(w->windowTitle(), w);
    }
    // Pictures::Missing() lists every picture name that could not be found.
    EXPECT_TRUE(Pictures::Missing().isEmpty()) << Pictures::Missing().join(", ").toStdString();
    // English() restores the test lines after the full language file.
    English();
}

TEST(MainWindowResources, LanguageMenuHasOneEntryPerLanguageFile) {
    namespace fs = std::filesystem;
    const std::string tmpl = ombrix::testsupport::MakeTempFolder("langmenu");
    const std::string folder = std::string(tmpl) + "/";
    std::ofstream(folder + "English.lang") << "100=English\n";
    std::ofstream(folder + "Other.lang") << "101=xx\n";  // no name: empty caption
    // A folder named like a language file is not listed, so the menu holds two entries.
    fs::create_directory(folder + "Folder.lang");
    RecordingCommands cmd;
    MainWindow::Settings s;
    s.commands = &cmd;
    s.calls = &cmd;
    s.useTray = false;
    s.programFolder = folder;
    MainWindow window(s);
    QMenu* menu = window.findChild<QMenu*>("menuItemLanguage");
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(Plain(menu->actions()[0]->text()), "English");
    EXPECT_EQ(menu->actions()[1]->text(), "");
    menu->actions()[1]->trigger();
    // Choosing an entry passes the full path of its file.
    EXPECT_EQ(cmd.Last(), "SetLanguage " + folder + "Other.lang");
    fs::remove_all(tmpl);
}

TEST(MainWindowResources, OemToolOpensWebAddressesOrProgramsOfTheProgramFolderOnly) {
    RecordingCommands cmd;
    MainWindow::Settings s;
    s.commands = &cmd;
    s.calls = &cmd;
    s.useTray = false;
    // The program folder does not exist, so no program path can fall inside it.
    s.programFolder = "/nonexistent/";
    MainWindow window(s);
    QAction* tool = window.Action("actOemTool1");
    cmd.oemTool = "https://partner.example/tool";
    tool->trigger();
    // A web address is opened as a URL.
    EXPECT_EQ(cmd.Last(), "OpenUrl https://partner.example/tool");
    cmd.calls.clear();
    // A shell path, a command line, a file URL and an empty value each record nothing.
    for (const char* refused : {"/bin/sh", "sh -c id", "file:///etc/passwd", ""}) {
        cmd.oemTool = refused;
        tool->trigger();
    }
    EXPECT_TRUE(cmd.calls.empty());
}

}  // namespace
