// Key learning: one code per key, focus order, test mode and saving.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <filesystem>

#include "platform/main_loop.h"
#include "testsupport/TempDir.h"
#include "textfiles/TextFiles.h"
#include "uidialogs/KeyLearningDialog.h"

namespace {

namespace fs = std::filesystem;
using ombrix::ui::KeyLearningDialog;

// Each test gets a new dialog bound to a file in its own temporary folder. The dialog is shown and
// made the active window so that setFocus gives real keyboard focus, which the hasFocus checks and
// the dialog's focused-key lookup rely on.
class KeyLearning : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string tmpl = ombrix::testsupport::MakeTempFolder("kmp");
        dir_ = tmpl;
        path_ = dir_ + "/UsbPhone.kmp";
        // The file does not exist yet, and loading it does not create it; the test-mode test below
        // checks that nothing appears at this path before Save.
        dlg_.LoadFile(path_);
        dlg_.show();
        QApplication::setActiveWindow(&dlg_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Focus(int i) {
        dlg_.KeyButton(i)->setFocus();
        // Lets the focus change be delivered before the next RawKey reads which key button holds
        // focus.
        QApplication::processEvents();
    }
    // A key counts as learned when its button's Button colour equals LearnedColour.
    bool Green(int i) {
        return dlg_.KeyButton(i)->palette().color(QPalette::Button) ==
               KeyLearningDialog::LearnedColour();
    }

    std::string dir_, path_;
    // As a member, the dialog is built before SetUp and destroyed after TearDown, so the folder is
    // removed while the dialog still exists.
    KeyLearningDialog dlg_;
};

// A code can belong to only one key. Learning 0x45 on key 0 moves focus to key 1. Learning 0x45
// again there clears key 0 back to 0 and turns it from green to plain.
TEST_F(KeyLearning, ACodeBelongsToOneKeyAndFocusMovesOn) {
    Focus(0);  // "1"
    dlg_.RawKey(0x45);
    EXPECT_EQ(dlg_.Code(0), 0x45);
    EXPECT_TRUE(dlg_.KeyButton(1)->hasFocus());
    dlg_.RawKey(0x45);  // now on "2"
    EXPECT_EQ(dlg_.Code(0), 0);
    EXPECT_EQ(dlg_.Code(1), 0x45);
    EXPECT_FALSE(Green(0));
    EXPECT_TRUE(Green(1));

    // Key 16 is the last index (kKeys - 1), so after learning there, focus wraps to key 0.
    Focus(16);  // "BackSpace" wraps to "1"
    dlg_.RawKey(0x99);
    EXPECT_TRUE(dlg_.KeyButton(0)->hasFocus());

    // Nothing focused among the keys: ignored.
    dlg_.findChild<QPushButton*>("btnTest")->setFocus();
    QApplication::processEvents();
    dlg_.RawKey(0x77);
    // With focus on a non-key button, 0x77 must land on no key at all.
    for (int i = 0; i < KeyLearningDialog::kKeys; ++i) EXPECT_NE(dlg_.Code(i), 0x77);
}

TEST_F(KeyLearning, KeysFollowADarkThemeAndALearnedKeyKeepsReadableText) {
    const QPalette before = QApplication::palette();
    QPalette dark;
    dark.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
    dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    QApplication::setPalette(dark);
    Focus(0);
    dlg_.RawKey(0x45);
    QApplication::processEvents();
    const QPalette plain = dlg_.KeyButton(1)->palette();
    EXPECT_EQ(plain.color(QPalette::Button), QColor(0x35, 0x35, 0x35));
    EXPECT_EQ(plain.color(QPalette::ButtonText), QColor(0xee, 0xee, 0xee));
    const QPalette learned = dlg_.KeyButton(0)->palette();
    EXPECT_EQ(learned.color(QPalette::Button), KeyLearningDialog::LearnedColour());
    EXPECT_EQ(learned.color(QPalette::ButtonText), QColor(Qt::black));
    // Restores the application palette so later tests do not inherit the dark one.
    QApplication::setPalette(before);
}

// Code 0x31 is learned on "Dial" (index 14) and 0x32 on "0" (index 10). In test mode 0x31 shows
// "OK", the unlearned 0x55 adds nothing and 0x32 adds "0", which gives "OK0".
TEST_F(KeyLearning, TestModeTranslatesThroughTheLearnedMapWithoutTouchingTheFolder) {
    Focus(14);  // "Dial"
    dlg_.RawKey(0x31);
    Focus(10);  // "0"
    dlg_.RawKey(0x32);
    // Counting the working directory's entries before and after ToggleTest shows that building the
    // test mapper writes no file there.
    const auto cwdBefore = std::distance(fs::directory_iterator(fs::current_path()), {});
    dlg_.ToggleTest();
    EXPECT_TRUE(dlg_.Testing());
    EXPECT_FALSE(dlg_.findChild<QPushButton*>("btnOK")->isEnabled());
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::current_path()), {}), cwdBefore);
    EXPECT_FALSE(fs::exists(path_));  // nothing saved yet
    dlg_.RawKey(0x31);
    dlg_.RawKey(0x55);  // unlearned: nothing
    dlg_.RawKey(0x32);
    EXPECT_EQ(dlg_.TestText(), "OK0");
    dlg_.reject();  // cannot close while testing
    EXPECT_TRUE(dlg_.isVisible());
    dlg_.ToggleTest();
    EXPECT_TRUE(dlg_.findChild<QPushButton*>("btnOK")->isEnabled());
}

// Loading BTN_IDX_KEY1=5 puts code 5 on key 0. Cancelling leaves the file byte-identical. Save
// with no path writes to the loaded path, keeps the [Other] section and writes unlearned keys as
// 0.
TEST_F(KeyLearning, OkSavesTheSectionAndKeepsOtherSectionsCancelWritesNothing) {
    ASSERT_TRUE(ombrix::WriteFileAtomic(
        path_, "[Other]\r\nA=1\r\n[Keypad mapper]\r\nBTN_IDX_KEY1=5\r\n", 0644));
    dlg_.LoadFile(path_);
    EXPECT_EQ(dlg_.Code(0), 5);
    EXPECT_TRUE(Green(0));
    Focus(1);
    dlg_.RawKey(7);
    std::string before;
    ASSERT_TRUE(ombrix::ReadFileBytes(path_, before));
    dlg_.reject();
    std::string after;
    ASSERT_TRUE(ombrix::ReadFileBytes(path_, after));
    EXPECT_EQ(before, after);

    ASSERT_TRUE(dlg_.Save());
    ombrix::TKeypadMapper mapper(path_, {});
    EXPECT_EQ(mapper.Lookup(5), '1');
    EXPECT_EQ(mapper.Lookup(7), '2');
    ASSERT_TRUE(ombrix::ReadFileBytes(path_, after));
    EXPECT_NE(after.find("[Other]\r\nA=1"), std::string::npos);
    EXPECT_NE(after.find("FUNCBTN_IDX_BACKSPACE=0"), std::string::npos);

    dlg_.Reset();
    for (int i = 0; i < KeyLearningDialog::kKeys; ++i) EXPECT_EQ(dlg_.Code(i), 0);
}

// Raw codes can also arrive as a posted platform message on the dialog's Window() handle. They are
// handled only when the main loop processes its pending messages.
TEST_F(KeyLearning, RawKeysArriveAsMessagesOnTheDialogsTarget) {
    Focus(2);
    platform::PostMessage(dlg_.Window(), ombrix::APP_MSG_KEYPAD_RAW_KEY, 0x61, 0, {});
    platform::MainLoop().ProcessPending();
    EXPECT_EQ(dlg_.Code(2), 0x61);
}

}  // namespace
