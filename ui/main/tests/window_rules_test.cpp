// The main window's rules, as tables.
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "WindowRules.h"
#include "testsupport/TempDir.h"

namespace {

using namespace ombrix::ui;
using ombrix::WindowBounds;

// Text becomes a number only when it is all digits and fits std::int32_t; "0", "12ab" and the
// 11-digit string are kept whole as the alias instead, with number 0.
TEST(WindowRules, LoginFieldParsing) {
    struct Case {
        const char* text;
        std::int32_t number;
        const char* alias;
    };
    for (const Case& c :
         {Case{"731", 731, ""}, Case{"alice", 0, "alice"}, Case{"0", 0, "0"},
          Case{"12ab", 0, "12ab"}, Case{"", 0, ""}, Case{"99999999999", 0, "99999999999"}}) {
        const LoginField f = ParseLoginField(c.text);
        EXPECT_EQ(f.number, c.number) << c.text;
        EXPECT_EQ(f.alias, c.alias) << c.text;
    }
}

// The saved-key route needs three things together: the same account number, box text equal to the
// stored key, and a stored key that is not empty; any one of them failing gives a plain login.
TEST(WindowRules, SavedKeyOnlyForTheStoredAccountWithItsKeyInTheBox) {
    const ombrix::StoredLogin stored{731, "", "0123456789abcdef0123456789abcdef"};
    EXPECT_EQ(ChooseLoginRoute({731, ""}, stored.passwordKey, stored),
              LoginRoute::LoginWithSavedKey);
    EXPECT_EQ(ChooseLoginRoute({731, ""}, "typed", stored), LoginRoute::Login);
    EXPECT_EQ(ChooseLoginRoute({732, "x"}, stored.passwordKey, stored), LoginRoute::Login);
    EXPECT_EQ(ChooseLoginRoute({731, ""}, "", {731, "", ""}), LoginRoute::Login);
}

TEST(WindowRules, VolumesSizeTrayAndPresence) {
    // Volume maps to slider steps of ten by dropping the remainder: 59 gives position 5, and
    // position 5 maps back to 50, so a round trip can lose up to 9.
    EXPECT_EQ(SliderPositionForVolume(59), 5);
    EXPECT_EQ(VolumeForSliderPosition(5), 50);
    EXPECT_EQ(SliderPositionForVolume(100), 10);
    EXPECT_EQ(SliderPositionForVolume(0), 0);

    // The width is set to 288 whatever was asked (400 here), and the height is raised to at least
    // 500, so 300 becomes 500 while 640 is kept.
    EXPECT_EQ(ConstrainWindowSize(400, 300).width, 288);
    EXPECT_EQ(ConstrainWindowSize(400, 300).height, 500);
    EXPECT_EQ(ConstrainWindowSize(288, 640).height, 640);

    struct Case {
        std::uint8_t state;
        const char* icon;
        const char* action;
    };
    // States 0 and 9 get the offline icon and no menu action; 8 shares the offline icon but keeps
    // its own action, and 1 and 2 share the online pair.
    for (const Case& c : {Case{0, "status_offline_16x16.ico", ""},
                          Case{1, "status_online_16x16.ico", "actState_Online"},
                          Case{2, "status_online_16x16.ico", "actState_Online"},
                          Case{3, "status_busy_16x16.ico", "actState_Busy"},
                          Case{4, "status_brb_16x16.ico", "actState_ComeBack"},
                          Case{5, "status_away_16x16.ico", "actState_Leave"},
                          Case{6, "status_onthephone_16x16.ico", "actState_Teleing"},
                          Case{7, "status_free2chat_16x16.ico", "actState_Eat"},
                          Case{8, "status_offline_16x16.ico", "actState_FakeOffline"},
                          Case{9, "status_offline_16x16.ico", ""}}) {
        EXPECT_STREQ(TrayIconForState(c.state), c.icon) << int(c.state);
        EXPECT_STREQ(PresenceActionForState(c.state), c.action) << int(c.state);
    }
    // Tips are cut to at most 63 bytes, so 70 bytes become 63 and a short tip is kept as it is.
    EXPECT_EQ(TrayTip(std::string(70, 'x')).size(), 63u);
    EXPECT_EQ(TrayTip("Ombrix"), "Ombrix");
    // 62 ASCII bytes and a two-byte character: the character is left out whole.
    EXPECT_EQ(TrayTip(std::string(62, 'x') + "\xC3\xA9z"), std::string(62, 'x'));
}

// Saved bounds come back on a screen: a position saved at 1x opened at 2x
// (a 2560x1600 screen is 1280x800 then), a screen that went away, a window
// taller than the screen.
TEST(WindowRules, RestoredBoundsFitTheAvailableScreen) {
    // Each case names the saved bounds, the screens' work areas and the bounds expected after
    // fitting, with the fields in the order top, left, width, height.
    struct Case {
        const char* what;
        WindowBounds saved;
        std::vector<ScreenArea> screens;
        WindowBounds expected;
    };
    const std::vector<ScreenArea> twoX = {{0, 0, 1280, 772}};
    const std::vector<ScreenArea> pair = {{0, 0, 1920, 1050}, {1920, 0, 1280, 1024}};
    // A left of 2272 on a 1280-wide area moves to 1280-288=992; a top of 900 on a 772-high area
    // moves to 772-580=192; with the second screen gone, left 3400 moves to 1920-288=1632.
    const Case cases[] = {
        {"inside stays", {40, 100, 288, 580}, twoX, {40, 100, 288, 580}},
        {"1x at 2x", {40, 2272, 288, 580}, twoX, {40, 992, 288, 580}},
        {"below the bottom", {900, 10, 288, 580}, twoX, {192, 10, 288, 580}},
        {"above and left", {-300, -50, 288, 580}, twoX, {0, 0, 288, 580}},
        {"too tall", {0, 0, 288, 1400}, twoX, {0, 0, 288, 772}},
        {"on the second screen", {100, 2000, 288, 600}, pair, {100, 2000, 288, 600}},
        {"that screen gone", {100, 3400, 288, 600}, {pair[0]}, {100, 1632, 288, 600}},
        {"smaller than the minimum", {0, 0, 288, 580}, {{0, 0, 800, 400}}, {0, 0, 288, 500}},
        {"no screen known", {5, 6, 300, 100}, {}, {5, 6, 288, 500}},
    };
    // With no screen the position stays and only the size rules apply (300x100 becomes 288x500);
    // on an 800x400 screen the 500 minimum still wins over the screen height.
    for (const Case& c : cases) {
        const WindowBounds b = FitOnScreen(c.saved, c.screens);
        // Comparing the fields as vectors prints all four at once when a case fails.
        EXPECT_EQ((std::vector<int>{b.top, b.left, b.width, b.height}),
                  (std::vector<int>{c.expected.top, c.expected.left, c.expected.width,
                                    c.expected.height}))
            << c.what;
    }
}

TEST(WindowRules, BalanceSignupAndResourcePages) {
    // The amount follows "US$", padded to at least eight characters and rounded to two decimals
    // (123456.789 gives 123456.79), while -1 reads "Unlimited".
    EXPECT_EQ(FormatBalance(12.5), "US$   12.50");
    EXPECT_EQ(FormatBalance(-1), "Unlimited");
    EXPECT_EQ(FormatBalance(123456.789), "US$123456.79");
    // "tarv" in any case gets the null parameter, and any other code is upper-cased into refNo.
    EXPECT_EQ(SignupPath("tarv"), "/signup?NullParam=Null");
    EXPECT_EQ(SignupPath("TaRv"), "/signup?NullParam=Null");
    EXPECT_EQ(SignupPath("abc"), "/signup?refNo=ABC");
    EXPECT_TRUE(IsResourceUrl("RES://ieframe.dll/dnserror.htm"));
    EXPECT_FALSE(IsResourceUrl("http://x/"));
    EXPECT_FALSE(IsResourceUrl("res:"));
}

// Under a Turkish locale the C library makes "i" no capital I: the partner code and an
// API word are folded by ASCII all the same. The locale is made for the test (localedef)
// where the system has none.
TEST(WindowRules, ProtocolWordsFoldTheSameUnderATurkishLocale) {
    namespace fs = std::filesystem;
    const std::string folder = ombrix::testsupport::MakeTempFolder("locale");
    const std::string made =
        "localedef -i tr_TR -f UTF-8 " + folder + "/tr_TR.UTF-8 >/dev/null 2>&1";
    const int ignored = std::system(made.c_str());  // warnings end it non-zero, yet it is made
    (void)ignored;
    // LOCPATH is saved first so it can be put back exactly, or unset again if it had no value.
    const char* before = std::getenv("LOCPATH");
    const std::string kept = before ? before : "";
    ::setenv("LOCPATH", folder.c_str(), 1);
    // The C library's own folding, only to see that the locale took effect.
    const bool turkish = std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr &&
                         std::toupper(static_cast<unsigned char>('i')) != 'I';
    // Under tr_TR, toupper('i') is no longer 'I', so an ASCII "KVI" and "DIAL" here show the
    // folding does not go through the locale.
    if (turkish) {
        EXPECT_EQ(SignupPath("kvi"), "/signup?refNo=KVI");
        EXPECT_EQ(ParseApiCommand("dial 5").word, "DIAL");
        EXPECT_TRUE(IsResourceUrl("RES://x"));
    }
    // Locale and LOCPATH are reset before the skip, because GTEST_SKIP returns from the test and
    // later tests run in the same process.
    std::setlocale(LC_ALL, "C");
    if (before)
        ::setenv("LOCPATH", kept.c_str(), 1);
    else
        ::unsetenv("LOCPATH");
    fs::remove_all(folder);
    if (!turkish) GTEST_SKIP() << "no tr_TR.UTF-8 locale here, and localedef could not make one";
}

TEST(WindowRules, OemToolOpensWebAddressesOrProgramsInsideTheProgramFolder) {
    namespace fs = std::filesystem;
    const std::string tmpl = ombrix::testsupport::MakeTempFolder("oemtool");
    // The trailing '/' lets paths be built by appending, and the one-byte file gives an existing
    // program inside the folder.
    const std::string folder = std::string(tmpl) + "/";
    std::ofstream(folder + "tool").put('x');
    // Web addresses are recognised by their http or https scheme in any case.
    EXPECT_EQ(ClassifyOemTool("https://example.org/x", folder), OemToolKind::WebAddress);
    EXPECT_EQ(ClassifyOemTool("HTTP://example.org", folder), OemToolKind::WebAddress);
    EXPECT_EQ(ClassifyOemTool(folder + "tool", folder), OemToolKind::Program);
    // A path leaving the folder through "..", a path elsewhere, a bare relative name, a file: URL
    // and a missing file are all refused.
    EXPECT_EQ(ClassifyOemTool(folder + "../etc/passwd", folder), OemToolKind::Refused);
    EXPECT_EQ(ClassifyOemTool("/bin/sh", folder), OemToolKind::Refused);
    EXPECT_EQ(ClassifyOemTool("tool", folder), OemToolKind::Refused);
    EXPECT_EQ(ClassifyOemTool("file:///etc/passwd", folder), OemToolKind::Refused);
    EXPECT_EQ(ClassifyOemTool(folder + "missing", folder), OemToolKind::Refused);
    fs::remove_all(tmpl);
}

TEST(WindowRules, ApiCommandsAndDialableNumbers) {
    struct Case {
        const char* text;
        const char* word;
        const char* argument;
    };
    // The word is upper-cased and split off at the first space; text with no space, or starting
    // with a space, gives no word and keeps all of it as the argument, and a leading \x01 byte is
    // dropped.
    for (const Case& c :
         {Case{"CALL 12345", "CALL", "12345"}, Case{"call 12345", "CALL", "12345"},
          Case{"CALL", "", "CALL"}, Case{"STANDUP ", "STANDUP", ""}, Case{" CALL 1", "", "CALL 1"},
          Case{"\x01"
               "Call  9",
               "CALL", " 9"}}) {
        const ApiCommand a = ParseApiCommand(c.text);
        EXPECT_EQ(a.word, c.word) << c.text;
        EXPECT_EQ(a.argument, c.argument) << c.text;
    }
    // Digits, spaces and + - ( ) * # pass, while a ';', letters, 33 digits or punctuation alone
    // fail.
    EXPECT_TRUE(IsDialableNumber("+86 (10) 1234-5678"));
    EXPECT_TRUE(IsDialableNumber("*86#"));
    EXPECT_FALSE(IsDialableNumber(""));
    EXPECT_FALSE(IsDialableNumber("12;rm -rf"));
    EXPECT_FALSE(IsDialableNumber("abc"));
    EXPECT_FALSE(IsDialableNumber(std::string(33, '1')));
    EXPECT_FALSE(IsDialableNumber("+ - ()"));
}

}  // namespace
