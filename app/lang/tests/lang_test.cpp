/*
 * Tests the text table against files written into a fresh temporary folder. It covers lookup order
 * and duplicates, interface font parsing, each byte-order variant, missing and corrupt files, and
 * the fallback to the program's built-in English. The LangFile fixture removes the folder after
 * each test. Its Logger records each log call in log_ as "<level> <text>", so tests can count and
 * inspect the lines. The last test reads the shipped English file from OMBRIX_BIN_DIR.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lang/LangStrings.h"
#include "testsupport/TempDir.h"
#include "textfiles/TextFiles.h"

namespace ombrix {
namespace {

class LangFile : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string tmpl = ombrix::testsupport::MakeTempFolder("lang");
        // The trailing '/' is needed because LoadLanguageFile prepends the folder to a bare name
        // without adding one.
        folder_ = std::string(tmpl) + "/";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    void Write(const std::string& name, const std::string& bytes) {
        // Binary mode keeps the bytes exactly, including CR LF pairs and odd byte counts.
        std::ofstream(folder_ + name, std::ios::binary) << bytes;
    }
    LangLogFn Logger() {
        return [this](std::uint8_t level, const std::string& text) {
            log_.push_back(std::to_string(level) + " " + text);
        };
    }
    std::string folder_;
    std::vector<std::string> log_;
};

TEST_F(LangFile, LookupRules) {
    // One UTF-16LE file with a byte-order mark holds a duplicate id, two blank lines, a value
    // containing '=', a line without '=' and an empty value.
    Write("Test.lang", EncodeUtf16LeWithBom("100=English\r\n"
                                            "200=First caption\r\n"
                                            "200=Second caption\r\n"
                                            "   \r\n"
                                            "\t\r\n"
                                            "1101=a=b=c\r\n"
                                            "no equals sign\r\n"
                                            "1102=\r\n"
                                            "1103=\xE4\xBD\xA0\xE5\xA5\xBD\r\n"));
    TextTable t;
    ASSERT_TRUE(t.LoadLanguageFile("Test.lang", folder_, Logger()));
    EXPECT_EQ(t.FileName(), folder_ + "Test.lang");  // a bare name is taken from the program folder
    EXPECT_EQ(t.GetLangStr(100), "English");
    EXPECT_EQ(t.GetLangStr(4711), "ResId 4711 not exist");
    EXPECT_EQ(t.GetLangStr(200), "First caption");
    EXPECT_EQ(t.GetLangStr(1101), "a=b=c");
    // An empty value is still the file's own text, so the built-in English does not replace it.
    EXPECT_EQ(t.GetLangStr(1102), "");
    EXPECT_EQ(t.GetLangStr(1103), "\xE4\xBD\xA0\xE5\xA5\xBD");
    EXPECT_EQ(t.GetLangStrU16(1103), u"\u4F60\u597D");
    // Blank lines dropped; the line without '=' stays but matches nothing.
    EXPECT_EQ(t.Lines().size(), 7u);
    EXPECT_EQ(t.Text(1101), "a=b=c");
    EXPECT_EQ(t.Text(1008), "Talking");  // not in the file: the program's own English text
    EXPECT_EQ(t.ProxyText(), "Proxy");
    ASSERT_FALSE(log_.empty());
    // The first log call announces the full path built from the bare name.
    EXPECT_EQ(log_[0], "0 Load Language file: " + folder_ + "Test.lang ...");
}

TEST_F(LangFile, InterfaceFont) {
    struct Case {
        std::string lines;
        std::int32_t size;
        std::string name;
        std::uint8_t charset;
    } cases[] = {
        {"999=12\n1000=Noto Sans\n1001=gb2312_charset\n", 12, "Noto Sans", 134},
        {"999=big\n1000=X\n1001=NOSUCH_CHARSET\n", 9, "X", 1},
        {"1001=RUSSIAN_CHARSET\n", 9, "DejaVu Sans", 204},
        {"999=\n1001=\n", 9, "DejaVu Sans", 1},
    };
    // Each case gets a fresh table. The third and fourth cases lack id 1000, so the name comes
    // from the built-in English, and the empty 999 and 1001 fall back to 9 and 1.
    for (const Case& c : cases) {
        TextTable t;
        t.SetLines(SplitLines(c.lines));
        EXPECT_EQ(t.UIFontSize(), c.size) << c.lines;
        EXPECT_EQ(t.UIFontName(), c.name) << c.lines;
        EXPECT_EQ(t.UIFontCharset(), c.charset) << c.lines;
    }
    // Upper-casing makes the name lookup ignore case.
    EXPECT_EQ(CharsetFromName("Oem_Charset"), 255);
}

TEST_F(LangFile, ReadsEveryEncoding) {
    const std::string text =
        "100=Fran\xC3\xA7"
        "ais\r\n";
    const std::string le = EncodeUtf16LeWithBom(text);
    std::string be = "\xFE\xFF";
    // Swaps each byte pair after the little-endian mark, giving the same text big-endian behind FE
    // FF.
    for (std::size_t i = 2; i < le.size(); i += 2) be += std::string{le[i + 1], le[i]};
    // UTF-16LE, UTF-16BE, UTF-8 with its mark and UTF-8 without one must all decode to the same
    // UTF-8 text.
    for (const std::string& bytes : {le, be, "\xEF\xBB\xBF" + text, text}) {
        Write("X.lang", bytes);
        TextTable t;
        // The name holds '/', so the program folder argument is never used.
        ASSERT_TRUE(t.LoadLanguageFile(folder_ + "X.lang", "/unused/", Logger()));
        EXPECT_EQ(t.GetLangStr(100),
                  "Fran\xC3\xA7"
                  "ais");
    }
}

TEST_F(LangFile, MissingFileKeepsTheLoadedTable) {
    TextTable t;
    // A table is loaded first so the test can check that the failed load keeps it.
    t.SetLines({"200=Ombrix"});
    std::string error;
    EXPECT_FALSE(t.LoadLanguageFile("Gone.lang", folder_, Logger(), &error));
    EXPECT_NE(error.find("Gone.lang"), std::string::npos);
    EXPECT_EQ(t.GetLangStr(200), "Ombrix");
    // One line for the attempt and one for the failure.
    ASSERT_EQ(log_.size(), 2u);
    EXPECT_NE(log_[1].find("can't be read"), std::string::npos);
}

TEST_F(LangFile, CorruptFileIsLoggedAndStillWorks) {
    // Binary junk, an odd byte count and a lone surrogate around good lines.
    std::string bytes = EncodeUtf16LeWithBom("100=Good\r\n");
    bytes += std::string("\x00\xD8\x0D\x00\x0A\x00", 6);
    // substr(2) drops the second byte-order mark, so the good line continues the same UTF-16LE
    // stream.
    bytes += EncodeUtf16LeWithBom("200=Caption\r\n").substr(2);
    bytes += "\x01";
    Write("Bad.lang", bytes);
    TextTable t;
    ASSERT_TRUE(t.LoadLanguageFile("Bad.lang", folder_, Logger()));
    EXPECT_EQ(t.GetLangStr(100), "Good");
    EXPECT_EQ(t.GetLangStr(200), "Caption");
    EXPECT_EQ(t.GetLangStr(300), "ResId 300 not exist");
    ASSERT_EQ(log_.size(), 2u);
    // The file still loads, and the second log line must report exactly 2 replaced sequences.
    EXPECT_NE(log_[1].find("damaged: 2 invalid"), std::string::npos) << log_[1];
}

// A damaged or emptied English.lang (or a language file that lacks ids) still
// shows English texts: the program carries them as its own.
TEST_F(LangFile, IdsTheFileLacksComeFromTheProgramsEnglish) {
    Write("Empty.lang", "");
    // The last line has no line break and must still be read.
    Write("Cut.lang", EncodeUtf16LeWithBom("100=Deutsch\r\n200=Ombrix DE\r\n1034=Neu"));
    struct Case {
        const char* file;
        const char* caption;
    } cases[] = {{"Empty.lang", "Ombrix"}, {"Cut.lang", "Ombrix DE"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TextTable t;
        ASSERT_TRUE(t.LoadLanguageFile(c.file, folder_, Logger()));
        EXPECT_EQ(t.GetLangStr(kLangAppCaption), c.caption);
        EXPECT_EQ(t.GetLangStr(kLangPartner), "TARV");
        EXPECT_EQ(t.Text(1008), "Talking");
        EXPECT_EQ(t.UIFontName(), "DejaVu Sans");
        EXPECT_FALSE(t.FindText(4711).has_value());
        // Id 102 comes only from the built-in English, so FileText, which looks at the file alone,
        // finds nothing.
        EXPECT_FALSE(t.FileText(kLangPartner).has_value());
        EXPECT_EQ(t.GetLangStr(4711), "ResId 4711 not exist");
    }
    TextTable cut;
    ASSERT_TRUE(cut.LoadLanguageFile("Cut.lang", folder_, Logger()));
    EXPECT_EQ(cut.GetLangStr(1034), "Neu");  // the file's own text wins
}

TEST(ShippedLanguage, EnglishFileCoversTheFixedIds) {
    TextTable t;
    // OMBRIX_BIN_DIR comes from the build, so the test reads the file shipped with the program.
    const char* dir = OMBRIX_BIN_DIR;
    std::vector<std::string> log;
    ASSERT_TRUE(t.LoadLanguageFile("English.lang", std::string(dir) + "/",
                                   [&](std::uint8_t, const std::string& s) { log.push_back(s); }));
    EXPECT_EQ(log.size(), 1u);  // only the load line: nothing damaged
    for (std::int32_t id :
         {100, 101, 102, 200, 999, 1000, 1001, 1101, 1102, 1103, 1104, 1105, 1106}) {
        EXPECT_EQ(t.GetLangStr(id).find("not exist"), std::string::npos) << id;
    }
    EXPECT_EQ(t.GetLangStr(100), "English");
    // 0 is what CharsetFromName gives for ANSI_CHARSET; an unknown or missing name would give 1.
    EXPECT_EQ(t.UIFontCharset(), 0);
}

}  // namespace
}  // namespace ombrix
