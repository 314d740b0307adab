/*
 * Tests the shared helpers: bounded string copies, hex output, repeating XOR, byte comparison,
 * application and temp paths, the positional text filler in both character widths, and ASCII-only
 * case folding and trimming.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/AsciiText.h"
#include "foundation/Funbase.h"
#include "foundation/TextFill.h"

namespace {

TEST(Funbase, StrToBuffer) {
    char buf[4];
    std::memset(buf, 'z', sizeof(buf));
    // A longer source fills the whole buffer with no terminator, and the return is the count
    // copied.
    EXPECT_EQ(jx::StrToBuffer("0123456789", buf, sizeof(buf)), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    char buf8[8];
    std::memset(buf8, 'z', sizeof(buf8));
    EXPECT_EQ(jx::StrToBuffer("ab", buf8, sizeof(buf8)), 2);
    // A shorter source has the rest of the buffer zero-filled.
    EXPECT_EQ(std::string(buf8, 8), std::string("ab\0\0\0\0\0\0", 8));
    std::memset(buf8, 'z', sizeof(buf8));
    EXPECT_EQ(jx::StrToBuffer("", buf8, sizeof(buf8)), 0);
    EXPECT_EQ(std::string(buf8, 8), std::string(8, '\0'));
    // A null destination copies nothing and returns 0.
    EXPECT_EQ(jx::StrToBuffer("abc", nullptr, 8), 0);
}

TEST(Funbase, StrToNewPChar) {
    std::unique_ptr<char[]> p;
    EXPECT_EQ(jx::StrToNewPChar("hello", p), 5);
    EXPECT_STREQ(p.get(), "hello");
    EXPECT_EQ(jx::StrToNewPChar("", p), 0);
    EXPECT_STREQ(p.get(), "");
}

TEST(Funbase, BytesToHex) {
    const uint8_t b[] = {0x00, 0xFF, 0x0A, 0xB7};
    EXPECT_EQ(jx::BytesToHex(b, 2), "00FF");
    EXPECT_EQ(jx::BytesToHex(b, 4), "00FF0AB7");
    EXPECT_EQ(jx::BytesToHex(b, 0), "");
}

TEST(Funbase, XorBuffersRepeatsSourceAndMask) {
    uint8_t src[5], mask[16], dest[20];
    for (int i = 0; i < 5; ++i) src[i] = static_cast<uint8_t>(0x10 * (i + 1));
    for (int i = 0; i < 16; ++i) mask[i] = static_cast<uint8_t>(i + 1);
    // Arguments are source, mask, destination and their three lengths. Byte 17 is src[2] ^
    // mask[1], which is 0x30 ^ 2 = 0x32.
    jx::XorBuffers(src, mask, dest, 5, 16, 20);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(dest[i], src[i % 5] ^ mask[i % 16]) << i;
}

TEST(Funbase, XorBuffersInPlace) {
    // Same length: the chat scrambling case; applying twice restores the text.
    std::string text = "hello, this is longer than sixteen";
    const std::string orig = text;
    const uint8_t mask[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 22, 33, 44, 55, 66};
    jx::XorBuffers(text.data(), mask, text.data(), text.size(), 16, text.size());
    EXPECT_NE(text, orig);
    jx::XorBuffers(text.data(), mask, text.data(), text.size(), 16, text.size());
    EXPECT_EQ(text, orig);
    // A repeating source in place still uses the original source bytes.
    uint8_t buf[12] = {1, 2, 3};
    const uint8_t zero[1] = {0};
    jx::XorBuffers(buf, zero, buf, 3, 1, 12);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 12),
              (std::vector<uint8_t>{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}));
}

TEST(Funbase, CompareBytes) {
    EXPECT_TRUE(jx::CompareBytes("abc", "abd", 2));
    EXPECT_FALSE(jx::CompareBytes("abc", "abd", 3));
    EXPECT_TRUE(jx::CompareBytes(nullptr, nullptr, 0));
}

TEST(Funbase, AppDirAndTempFile) {
    std::string dir;
    jx::GetAppDir(dir);
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    // The application directory ends in '/' and holds the running test binary.
    EXPECT_EQ(access((dir + "foundation_tests").c_str(), F_OK), 0) << dir;

    std::string a, b;
    ASSERT_TRUE(jx::GetTempFile(a));
    ASSERT_TRUE(jx::GetTempFile(b));
    // Each GetTempFile call creates a distinct empty file named from "jx" in the temp directory,
    // readable and writable only by its owner.
    EXPECT_NE(a, b);
    const std::string tmp = jx::GetTempDir();
    EXPECT_EQ(a.rfind(tmp + "jx", 0), 0u) << a;
    struct stat st {};
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(a.c_str());
    unlink(b.c_str());
}

}  // namespace

// The language-text filler the program and the messaging library share.
TEST(TextFill, ConversionsTakeArgumentsInOrderInBothWidths) {
    // Each conversion takes the next argument as text whatever its letter, and width and precision
    // are ignored. "%%" gives '%', missing arguments give nothing, and a trailing or unfinished
    // "%" is copied as is.
    const struct {
        std::string_view format;
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {"Calling %s (%d)", {"bob", "10002"}, "Calling bob (10002)"},
        {"%8.2f left, 100%%", {"1.50"}, "1.50 left, 100%"},
        {"%s %s %n %s", {"a"}, "a   "},
        {"tail %", {}, "tail %"},
        {"%-5", {"x"}, "%-5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jx::FillText(c.format, c.args), c.want) << c.format;
        // The same cases run through the char16_t overload, widening each ASCII byte to one unit.
        std::u16string format(c.format.begin(), c.format.end());
        std::vector<std::u16string> args;
        for (const auto& a : c.args) args.emplace_back(a.begin(), a.end());
        EXPECT_EQ(jx::FillText(std::u16string_view(format), args),
                  std::u16string(c.want.begin(), c.want.end()))
            << c.format;
    }
}

// Keys and protocol words fold only in ASCII: UTF-8 bytes of a name stay as they are.
TEST(AsciiText, CaseFoldsOnlyAsciiLetters) {
    // Only A–Z and a–z change; the non-ASCII bytes in each string pass through untouched.
    const std::string mixed = "Caf\xC3\xA9 Mic-1 \xC3\x89";
    EXPECT_EQ(jx::AsciiUpper(mixed), "CAF\xC3\xA9 MIC-1 \xC3\x89");
    EXPECT_EQ(jx::AsciiLower(mixed), "caf\xC3\xA9 mic-1 \xC3\x89");
    EXPECT_EQ(jx::AsciiLower(std::u16string_view(u"Stra\u00DFE \u00C9")), u"stra\u00DFe \u00C9");
    EXPECT_EQ(jx::AsciiUpper(u'q'), u'Q');
    EXPECT_TRUE(jx::IEquals("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(jx::IEquals("caf\xC3\xA9", "CAF\xC3\x89"));
    EXPECT_FALSE(jx::IEquals("abc", "abcd"));
    EXPECT_TRUE(jx::IStartsWith("CallTo:123", "callto:"));
    EXPECT_FALSE(jx::IStartsWith("call", "callto:"));
    // The match starts at offset 16, the "e" after "CREATE TABLE x (".
    EXPECT_EQ(jx::IFind("CREATE TABLE x (entryid VARCHAR(48))", "EntryID varchar(48)"), 16u);
    EXPECT_EQ(jx::IFind("short", "longer needle"), std::string_view::npos);
}

TEST(AsciiText, TrimTakesTheCBlanksOrTheGivenOnes) {
    // Without a set, the C blanks space, \t, \v, \f, \r and \n are trimmed, but not the two-byte
    // non-breaking space.
    EXPECT_EQ(jx::AsciiTrim(" \t\v\f\r\n key = v \r\n"), "key = v");
    EXPECT_EQ(jx::AsciiTrim(" \t\r\n"), "");
    EXPECT_EQ(jx::AsciiTrim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
    // With a set given, only those characters are trimmed, so the "\r" stays.
    EXPECT_EQ(jx::AsciiTrim("\t[ini] \r", " \t"), "[ini] \r");
    EXPECT_EQ(jx::AsciiTrimStart("  a  ", " "), "a  ");
    EXPECT_EQ(jx::AsciiTrimEnd("  a  ", " "), "  a");
}
