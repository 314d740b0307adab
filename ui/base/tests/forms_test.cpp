// Session forms close at logout, the message dialog counts down, the about
// box follows the language and the OEM file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleHints>
#include <QTimer>

#include "helpers/AppHelpers.h"
#include "lang/LangStrings.h"
#include "testsupport/TempDir.h"
#include "uibase/CursorBlink.h"
#include "uibase/Forms.h"
#include "uibase/Pictures.h"
#include "uibase/QtMessageBoxes.h"
#include "uibase/UiText.h"
#include "testsupport/WaitFor.h"

namespace {

using namespace ombrix::ui;

// Replaces the loaded language lines ("id=text") and then announces the change, so every open
// window re-captions. Tests call it both before building windows and after, to check that windows
// follow.
void SetLanguage(std::vector<std::string> lines) {
    ombrix::LanguageStrings().SetLines(std::move(lines));
    AnnounceLanguageChange();
}

// Registering a form a second time keeps one entry. CloseAll ends a modal form with Rejected and
// closes modeless ones. A destroyed form drops out of the count, and unregistering an unknown
// pointer changes nothing.
TEST(SessionForms, ModalFormEndsWithCancelOthersClose) {
    SessionFormMgr& mgr = SessionFormMgr::Instance();
    const int before = mgr.Count();
    auto modeless = std::make_unique<BaseForm>();
    modeless->show();
    mgr.Register(modeless.get());  // twice: listed once
    EXPECT_EQ(mgr.Count(), before + 1);

    BaseForm modal;
    int result = -1;
    // A zero timer, so CloseAll runs inside modal.exec()'s nested loop, as a logout arriving while
    // a dialog is open would.
    QTimer::singleShot(0, [&] { mgr.CloseAll(); });
    // If CloseAll fails to end the dialog, it returns 77 after five seconds and the Rejected check
    // fails instead of the test hanging.
    QTimer::singleShot(5000, [&] { modal.done(77); });  // guard against a hang
    result = modal.exec();
    EXPECT_EQ(result, QDialog::Rejected);
    // Lets the pending close of the modeless form take effect before checking its visibility.
    QCoreApplication::processEvents();
    EXPECT_FALSE(modeless->isVisible());

    modeless.reset();
    EXPECT_EQ(mgr.Count(), before + 1);  // the modal one is still alive
    mgr.Unregister(nullptr);             // unknown: nothing
    EXPECT_EQ(mgr.Count(), before + 1);
}

TEST(AppMessageDialog, InformationSaysWhenItClosesAndEndsWithOk) {
    SetLanguage({"1015=OK", "2163=closes in %d s"});
    AppMessageDialog dlg;
    dlg.SetMessage("Ombrix", "<b>not bold</b>");
    std::vector<QString> shown{dlg.RemainText()};
    int finished = -1;
    QObject::connect(&dlg, &QDialog::finished, [&](int r) { finished = r; });
    dlg.open();
    for (int i = 0; i < 5; ++i) {
        dlg.Tick();
        shown.push_back(dlg.RemainText());
    }
    EXPECT_EQ(shown, (std::vector<QString>{"closes in 5 s", "closes in 4 s", "closes in 3 s",
                                           "closes in 2 s", "closes in 1 s", "closes in 0 s"}));
    EXPECT_EQ(finished, QDialog::Accepted);
}

// Each kind flag shows the style's matching standard icon, compared as a 32x32 image. After six
// ticks only the information box has finished. A warning, error or question box stays open with no
// countdown text, and Timer1 is inactive in every case.
TEST(AppMessageDialog, EachKindShowsItsIconAndOnlyInformationClosesByItself) {
    SetLanguage({"1015=OK", "2163=closes in %d s"});
    struct Case {
        unsigned flags;
        QStyle::StandardPixmap icon;
        bool closes;
    };
    const Case cases[] = {
        {ombrix::kMbIconInformation, QStyle::SP_MessageBoxInformation, true},
        {ombrix::kMbIconWarning, QStyle::SP_MessageBoxWarning, false},
        {ombrix::kMbIconError, QStyle::SP_MessageBoxCritical, false},
        {ombrix::kMbIconQuestion, QStyle::SP_MessageBoxQuestion, false},
    };
    for (const Case& c : cases) {
        AppMessageDialog dlg;
        dlg.SetKind(c.flags);
        const QImage want = dlg.style()->standardIcon(c.icon).pixmap(32, 32).toImage();
        EXPECT_EQ(dlg.findChild<QLabel*>("Image1")->pixmap().toImage(), want) << c.flags;
        int finished = -1;
        QObject::connect(&dlg, &QDialog::finished, [&](int r) { finished = r; });
        dlg.open();
        for (int i = 0; i < 6; ++i) dlg.Tick();
        EXPECT_EQ(finished != -1, c.closes) << c.flags;
        EXPECT_EQ(dlg.findChild<QTimer*>("Timer1")->isActive(), false) << c.flags;
        if (!c.closes) {
            EXPECT_TRUE(dlg.isVisible()) << "an error waits for the user";
            EXPECT_TRUE(dlg.RemainText().isEmpty());
        }
    }
}

TEST(AboutBox, ListsEmptyVersionForMissingLibraryAndFollowsLanguage) {
    SetLanguage({"200=Ombrix", "1015=OK", "1601=About %s", "1603=Program %s", "1604=Voice %s",
                 "1605=Client %s"});
    // Versions in the order program, voice, client. The empty voice version still gets its line,
    // with nothing after the label.
    AboutBox box({"1.0.0.0", "", "1.0.0.0"});
    EXPECT_EQ(box.MemoText(), "Program 1.0.0.0\nVoice \nClient 1.0.0.0");
    AppMessageDialog dlg;
    // The dialog built after the box must also hear the change. Both OK buttons and the memo take
    // the new texts.
    SetLanguage({"1015=Fine", "1603=P %s", "1604=V %s", "1605=C %s"});
    EXPECT_EQ(box.findChild<QPushButton*>("btnOK")->text(), "Fine");
    EXPECT_EQ(dlg.findChild<QPushButton*>("btnOK")->text(), "Fine");
    EXPECT_EQ(box.MemoText(), "P 1.0.0.0\nV \nC 1.0.0.0");
}

// The folder holds only one library file, written with a byte of content just so it exists. The
// program version comes from the argument, the client version is the program's own version text,
// and the voice version is empty.
TEST(AboutBox, VersionsComeFromTheLibrariesInTheProgramFolder) {
    ombrix::testsupport::TempDir folder("about");
    { std::ofstream(folder / "libmorvandel.so") << "x"; }
    const AboutVersions v = AboutVersionsOf("9.9", folder.str());
    EXPECT_EQ(v.program, "9.9");
    EXPECT_EQ(v.callClient, ombrix::ProgramVersionText());
    EXPECT_FALSE(v.callClient.empty());
    EXPECT_EQ(v.voiceEngine, "");  // no voice engine in that folder
}

// A program that cannot start says so in an error box that waits for OK;
// without a screen only stderr is left.
TEST(StartFailureBox, ShowsAnErrorBoxWhereThereIsAScreen) {
    // The application caption becomes the box's window title.
    ombrix::SetAppCaption("Ombrix");
    auto box = StartFailureBox("Can't find Ombrix.epr!", true);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->text(), "Can't find Ombrix.epr!");
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->windowTitle(), "Ombrix");
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    // Without a screen there is no box, only stderr.
    EXPECT_EQ(StartFailureBox("x", false), nullptr);
    // HasScreen() is false here, so the default argument would give null; the box case above is
    // forced with true.
    EXPECT_FALSE(HasScreen()) << "the tests run off screen";
}

// A reseller's OEM file gives the about box its logo and changes its named
// controls; its captions hold after a language change, other forms' sections
// and a logo that is missing change nothing.
TEST(AboutBox, FollowsTheOemFile) {
    SetLanguage({"200=Ombrix", "1015=OK", "1601=About %s", "1602=Copyright us"});
    ombrix::testsupport::TempDir folder("aboutoem");
    const std::string program = folder.str() + "/";
    std::filesystem::create_directories(program + "OEMFiles");
    const auto writeIni = [&](const std::string& text) {
        std::ofstream(program + "OEMFiles/OEM.ini") << text;
    };
    ASSERT_TRUE(QImage(40, 20, QImage::Format_RGB32)
                    .save(QString::fromStdString(program + "OEMFiles/brand.png")));
    // Section names are "<form>.<control>". "[about.btnOK]" in lower case still reaches the About
    // box. The Main section must not touch the About box's own lblVersion.
    writeIni(
        "[PARAMS]\nAbout.LogoFile=brand.png\n"
        "[About.lblCopyRight]\nCaption=Reseller Ltd\n"
        "[about.btnOK]\nCaption=Close\n"
        "[About.Memo1]\nVisible=0\n"
        "[Main.lblVersion]\nCaption=not here\n");
    // The third argument is the program folder with a trailing slash; OEMFiles/OEM.ini and the
    // logo are looked up under it.
    AboutBox box({"1.0.0.0", "", ""}, nullptr, program);
    const auto* logo = box.findChild<QLabel*>("imgLogo");
    // The OEM logo replaces the built-in one at its own 40x20 size.
    EXPECT_EQ(logo->pixmap().deviceIndependentSize().toSize(), QSize(40, 20));
    EXPECT_EQ(box.findChild<QLabel*>("lblCopyRight")->text(), "Reseller Ltd");
    EXPECT_EQ(box.findChild<QPushButton*>("btnOK")->text(), "Close");
    EXPECT_TRUE(box.findChild<QWidget*>("Memo1")->isHidden());
    EXPECT_EQ(box.findChild<QLabel*>("lblVersion")->text(), "Ombrix 1.0.0.0");
    // A language change must not overwrite captions the OEM file set.
    SetLanguage({"200=Ombrix", "1015=Fine", "1601=About %s", "1602=Copyright them"});
    EXPECT_EQ(box.findChild<QLabel*>("lblCopyRight")->text(), "Reseller Ltd");
    EXPECT_EQ(box.findChild<QPushButton*>("btnOK")->text(), "Close");

    // A named logo that is not there: the built-in one stays.
    writeIni("[PARAMS]\nAbout.LogoFile=gone.png\n");
    AboutBox plain({"1.0.0.0", "", ""}, nullptr, program);
    // Equal cache keys show the built-in picture was kept, not a null or reloaded one.
    EXPECT_EQ(plain.findChild<QLabel*>("imgLogo")->pixmap().cacheKey(),
              Pictures::Get("about_logo.png").cacheKey());
    // With no OEM caption, the label shows the current language's text 1602.
    EXPECT_EQ(plain.findChild<QLabel*>("lblCopyRight")->text(), "Copyright them");
}

}  // namespace

namespace {

// Left alone, the text cursor stops blinking (the program sleeps); any key brings the
// blinking back, and the limit gone leaves the desktop's setting as it was.
TEST(CursorBlinkLimit, StopsAfterQuietAndBlinksAgainOnInput) {
    // The desktop's flash time, kept to check that the limit leaves it as it was.
    const int before = QGuiApplication::styleHints()->cursorFlashTime();
    ASSERT_GT(before, 0);
    {
        // 30 ms without input stops the blinking.
        ombrix::ui::CursorBlinkLimit limit(std::chrono::milliseconds(30));
        QLineEdit edit;
        EXPECT_TRUE(limit.Blinking());
        // Pumps Qt events until the limit has stopped the blinking, since the stop comes from a
        // timer.
        ombrix::testsupport::WaitPumping([] { QCoreApplication::processEvents(); },
                                         [&] { return !limit.Blinking(); });
        EXPECT_FALSE(limit.Blinking());
        // Any key press, here to a line edit, brings the blinking back at the desktop's original
        // flash time. After another quiet spell it stops again.
        QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
        QApplication::sendEvent(&edit, &key);
        EXPECT_TRUE(limit.Blinking());
        EXPECT_EQ(QGuiApplication::styleHints()->cursorFlashTime(), before);
        ombrix::testsupport::WaitPumping([] { QCoreApplication::processEvents(); },
                                         [&] { return !limit.Blinking(); });
        EXPECT_FALSE(limit.Blinking());
    }
    // With the limit destroyed, the flash time is back to the saved value.
    EXPECT_EQ(QGuiApplication::styleHints()->cursorFlashTime(), before);
}

}  // namespace
