/*
 * Checks the shared helpers against fixed expectations: phone-number rules, date-time conversion
 * and formatting, version texts, the about box's component list, and which web addresses are built
 * and opened. Table-driven tests stream each input into the failure message so a failing row names
 * itself. The opener test swaps in a shell command that writes its argument to a file, then
 * restores the default opener and empties the language lines so later tests see the usual state.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "helpers/AppHelpers.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

namespace ombrix {
namespace {

TEST(NumberRules, NormalizePhoneNumber) {
    // Each row holds the raw text, the country code passed in and the expected digits.
    struct Case {
        const char* in;
        const char* country;
        const char* out;
    } cases[] = {
        {"(010) 1234-5678", "86", "861012345678"},   // single 0 -> country code
        {"+44 20 7946 0958", "86", "442079460958"},  // leading + goes
        {"12+34", "86", "12+34"},                    // a later + stays
        {"0044 20 7946", "86", "44207946"},          // 00 goes
        {"+8613812345678", "86", "8613812345678"},   // 13 chars: no second 86
        {"13812345678", "86", "8613812345678"},      // 11-digit mobile gets 86
        {"12912345678", "86", "12912345678"},
        {"14012345678", "86", "14012345678"},
        {"abc-()", "86", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NormalizePhoneNumber(c.in, c.country), c.out) << c.in;
    }
}

TEST(NumberRules, NormalizeCalledNumber) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"852123456", "00852123456"},        // nine digits from 852
        {"1511123456789", "1511123456789"},  // already prefixed
        {"85012345678", "85012345678"},      // 850 stays
        {"12345678", "12345678"},            // local 8 digits unchanged
        {"123456789", "1511123456789"},      // other long numbers get 1511
        {"13812345678", "15118613812345678"},
        {"", ""},
    };
    // The empty row shows that empty input yields empty output rather than a prefix alone.
    for (const Case& c : cases) EXPECT_EQ(NormalizeCalledNumber(c.in), c.out) << c.in;
}

TEST(NumberRules, IsAllDigits) {
    EXPECT_FALSE(IsAllDigits(""));
    EXPECT_TRUE(IsAllDigits("0123456789"));
    EXPECT_FALSE(IsAllDigits("12 3"));
    EXPECT_FALSE(IsAllDigits("+12"));
}

TEST(DateTimes, FormatDuration) {
    EXPECT_EQ(FormatDuration(3725), "1:02:05");
    EXPECT_EQ(FormatDuration(0), "0:00:00");
    // Negative durations clamp to zero, and hours do not wrap at 24, as the 100-hour case shows.
    EXPECT_EQ(FormatDuration(-5), "0:00:00");
    EXPECT_EQ(FormatDuration(100 * 3600 + 59), "100:00:59");
}

TEST(DateTimes, TimeDiffCountsFieldByField) {
    // These two moments are one second apart, yet every unit reports 1, because each unit counts
    // the change in its own field rather than elapsed time.
    const DateTime a{2024, 12, 31, 23, 59, 59};
    const DateTime b{2025, 1, 1, 0, 0, 0};
    EXPECT_EQ(TimeDiff(0, a, b), 1);
    EXPECT_EQ(TimeDiff(1, a, b), 1);
    EXPECT_EQ(TimeDiff(2, a, b), 1);
    EXPECT_EQ(TimeDiff(3, a, b), 1);
    EXPECT_EQ(TimeDiff(4, a, b), 1);
    EXPECT_EQ(TimeDiff(5, a, b), 1);
    EXPECT_EQ(TimeDiff(0x80 | 3, a, b), 1);  // top bit ignored
    // 10:00:59 to 10:01:00 is one minute by the minute field although only one second passed.
    EXPECT_EQ(TimeDiff(1, DateTime{2025, 3, 1, 10, 0, 59}, DateTime{2025, 3, 1, 10, 1, 0}), 1);
    // Swapping from and to flips the sign.
    EXPECT_EQ(TimeDiff(0, b, a), -1);
    // Across a leap day.
    EXPECT_EQ(TimeDiff(3, DateTime{2024, 2, 28}, DateTime{2024, 3, 1}), 2);
}

TEST(DateTimes, ParseAndFormatRoundTrip) {
    const DateTime t{2026, 12, 12, 14, 5, 9};
    EXPECT_EQ(FormatDateTimeText(t), "2026-12-12 14:05:09");
    EXPECT_EQ(ParseDateTimeText("2026-12-12 14:05:09"), t);
    EXPECT_EQ(DayNumber(DateTime{1899, 12, 30}), 0);
    // From 1899-12-30, 1900-01-01 is day 2; the hundred years to 2000 add 36500 days plus 24 leap
    // days (1900 is not leap), giving 36526.
    EXPECT_EQ(DayNumber(DateTime{2000, 1, 1}), 36526);
}

TEST(DateTimes, ImpossibleDatesRaise) {
    // Feb 29 in a non-leap year, month 13, hour 24, a non-numeric year and empty text each raise.
    for (const char* text : {"", "2025-02-29 00:00:00", "2025-13-01 00:00:00",
                             "2025-01-01 24:00:00", "xxxx-01-01 00:00:00"}) {
        EXPECT_THROW(ParseDateTimeText(text), DateConvertError) << text;
    }
    // Unparsable time fields count as 0.
    EXPECT_EQ(ParseDateTimeText("2025-01-02 ab:cd:ef"), (DateTime{2025, 1, 2, 0, 0, 0}));
}

TEST(Versions, VersionText) {
    // The high and low 16-bit halves of each word give the parts: 0x0001 and 0x0002, then 0x0003
    // and 0x0004.
    EXPECT_EQ(VersionText(0x00010002, 0x00030004), "1.2.3.4");
    // A file without a version and a missing file both give zeros here, while GetFileVersionString
    // gives empty text.
    EXPECT_EQ(GetFileVersionText("/etc/hostname"), "0.0.0.0");
    EXPECT_EQ(GetFileVersionText("/no/such/file"), "0.0.0.0");
    EXPECT_EQ(GetFileVersionString("/etc/hostname"), "");
    // The program itself carries the project's version.
    EXPECT_EQ(ProgramVersionText(), "1.0.0.0");
}

// Libraries in the program folder show the program's version; a missing one shows none.
TEST(Versions, ComponentVersionsForTheAboutBox) {
    const std::string tmpl = ombrix::testsupport::MakeTempFolder("about");
    const std::string dir = tmpl;
    // Only two of the five libraries are created, as empty files, so only those two show the
    // program's version and the other three show none.
    for (const char* f : {"libmorvandel.so", "libjxmd5.so"}) {
        FILE* file = std::fopen((dir + "/" + f).c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    auto list = ComponentVersions(dir);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& c : list) got.emplace_back(c.name, c.version);
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(got, (std::vector<P>{{"Ombrix", "1.0.0.0"},
                                   {"GIPSShell", ""},
                                   {"Morvandel", "1.0.0.0"},
                                   {"Pelkomora", ""},
                                   {"Parlovine", ""},
                                   {"jxmd5", "1.0.0.0"}}));
    // Entry 2 is Morvandel; its file is the folder joined to the library's file name.
    EXPECT_EQ(list[2].file, dir + "/libmorvandel.so");
    for (const char* f : {"libmorvandel.so", "libjxmd5.so"}) std::remove((dir + "/" + f).c_str());
    ::rmdir(dir.c_str());
}

TEST(WebPages, OnlyWebSchemesAreOpened) {
    // An http address without slashes is refused as well as other schemes and empty text.
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "", "http:x"}) {
        EXPECT_EQ(BuildWebUrl(bad, false, "", ""), "") << bad;
    }
    // The scheme check ignores case and the text keeps its original case.
    EXPECT_EQ(BuildWebUrl("HTTPS://example.org/a", false, "", ""), "HTTPS://example.org/a");
    EXPECT_EQ(BuildWebUrl("mailto:a@b.c", false, "", ""), "mailto:a@b.c");
}

TEST(WebPages, LanguageAndPartnerAreEncoded) {
    // The codes are appended with & after the existing query.
    EXPECT_EQ(BuildWebUrl("http://w.example/kvt_FAQ?NullParam=Null", true, "en", "TARV"),
              "http://w.example/kvt_FAQ?NullParam=Null&lang=en&partner=TARV");
    // A code holding & or = can't add parameters of its own.
    EXPECT_EQ(BuildWebUrl("http://w.example/p?x=1", true, "en&admin=1", "a b"),
              "http://w.example/p?x=1&lang=en%26admin%3D1&partner=a%20b");
    // Blanks, quotes and non-ASCII in the address are escaped, its structure kept.
    EXPECT_EQ(BuildWebUrl("http://w.example/a b\"<\xC3\xA9>?q=1#f", false, "", ""),
              "http://w.example/a%20b%22%3C%C3%A9%3E?q=1#f");
}

}  // namespace
}  // namespace ombrix

// ---- opening a page through the desktop's opener ---------------------------

#include <chrono>
#include <filesystem>
#include <thread>

#include "lang/LangStrings.h"
#include "platform/url.h"
#include "textfiles/TextFiles.h"

namespace ombrix {
namespace {

TEST(WebPages, OpenURLHandsTheEncodedAddressToTheOpener) {
    const std::string tmpl = ombrix::testsupport::MakeTempFolder("openurl");
    const std::string out = std::string(tmpl) + "/url";
    // The opener writes the one argument it gets, exactly.
    platform::SetUrlOpenerCommand({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$0\"", out});
    // Texts 101 and 102 supply the language and partner codes; the blank and the & in them must
    // arrive percent-escaped.
    LanguageStrings().SetLines({"101=zh cn", "102=P&1"});

    // Refused addresses return false even when the codes are asked for.
    EXPECT_FALSE(OpenURL("file:///etc/passwd", false));
    EXPECT_FALSE(OpenURL("javascript:alert(1)", true));
    ASSERT_TRUE(OpenURL("http://w.example/kvt_FAQ?NullParam=Null", true));
    std::string got;
    // The opener writes its file later, so the test polls until the file holds something.
    testsupport::WaitFor([&] { return ReadFileBytes(out, got) && !got.empty(); });
    // The opener gets a private page that forwards to the address.
    ASSERT_EQ(got.rfind("file://", 0), 0u) << got;
    std::string page;
    ReadFileBytes(got.substr(7), page);
    // Inside the page's HTML the separating & appears as &amp;, while the & inside the partner
    // code stays %26.
    EXPECT_NE(page.find("href=\"http://w.example/kvt_FAQ?NullParam=Null&amp;lang=zh%20cn&amp;"
                        "partner=P%261\""),
              std::string::npos)
        << page;

    // Restores the default opener and empty language lines for the tests that follow.
    platform::SetUrlOpenerCommand({"xdg-open"});
    LanguageStrings().SetLines({});
    std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace ombrix

namespace ombrix {
namespace {

TEST(DateTimes, DayCountsRoundTrip) {
    EXPECT_DOUBLE_EQ(ToDays(DateTime{1899, 12, 30}), 0.0);
    // Noon is half a day, so 2000-01-01 12:00 is 36526.5.
    EXPECT_DOUBLE_EQ(ToDays(DateTime{2000, 1, 1, 12, 0, 0}), 36526.5);
    EXPECT_EQ(FromDays(36526.75), (DateTime{2000, 1, 1, 18, 0, 0, 0}));
    // -1.25 is day -1, 1899-12-29, and the .25 counts forward from that midnight to 06:00 rather
    // than back from it.
    EXPECT_EQ(FromDays(-1.25), (DateTime{1899, 12, 29, 6, 0, 0, 0}));  // fraction from midnight
    // Round trips hold to the millisecond, across a leap day and early 1900.
    for (const DateTime& t :
         {DateTime{2026, 12, 12, 23, 59, 59, 999}, DateTime{2024, 2, 29, 0, 0, 0, 1},
          DateTime{1900, 3, 1, 13, 14, 15, 16}}) {
        EXPECT_EQ(FromDays(ToDays(t)), t) << FormatDateTimeText(t);
    }
}

}  // namespace
}  // namespace ombrix
