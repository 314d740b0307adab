/*
 * Tests the editor model with a template and a Chinese file, both written in UTF-16LE into a
 * temporary folder for each test. Each test checks one area against these two files: rows, missing
 * files, the merge that Apply writes, flattening of line breaks, SaveAs versus Apply, failed
 * writes or search. The last test checks that the shipped template matches the shipped English
 * file.
 */
#include "langedit/LanguageEditorModel.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using ombrix::TLanguageEditorModel;

namespace {

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeUtf16(const fs::path& p, const std::vector<std::u16string>& lines) {
    // Uses the model's own encoder, so fixture files have the mark and CR LF endings the model
    // writes.
    std::ofstream(p, std::ios::binary) << ombrix::EncodeLanguageLines(lines);
}

class LangEditFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ombrix::testsupport::MakeTempFolder("langedit");
        // The "" and "  " lines are blank and dropped on reading, leaving four rows: 100, 200,
        // 1201 and 3040.
        writeUtf16(dir_ / "Language.Template.dat",
                   {u"100=English", u"", u"  ", u"200=Phone", u"1201=Save the contact?",
                    u"3040=Language editor"});
        writeUtf16(dir_ / "Chinese.lang",
                   {u"100=中文", u"200=电话", u"1201=保存联系人吗?", u"9999=kept line"});
    }
    void TearDown() override {
        ::chmod(dir_.c_str(), 0755);
        fs::remove_all(dir_);
    }
    std::string file(const char* name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(LangEditFixture, RowsFollowTheTemplateAndMissingTextsAreEmpty) {
    TLanguageEditorModel m(file("Language.Template.dat"));
    ASSERT_EQ(m.Load(file("Chinese.lang")), TLanguageEditorModel::LoadResult::Ok);
    ASSERT_EQ(m.Rows().size(), 4u);
    EXPECT_EQ(m.Rows()[1].id, u"200");
    EXPECT_EQ(m.Rows()[1].templateText, u"Phone");
    EXPECT_EQ(m.Rows()[1].current, u"电话");
    // Row 3 is 3040, which the Chinese file lacks.
    EXPECT_EQ(m.Rows()[3].current, u"");
    EXPECT_EQ(m.ApplyFile(), file("Chinese.lang"));
}

TEST_F(LangEditFixture, MissingFilesAreReportedAndChangeNothing) {
    TLanguageEditorModel none(file("nope.dat"));
    EXPECT_EQ(none.Load(file("Chinese.lang")), TLanguageEditorModel::LoadResult::TemplateMissing);
    EXPECT_TRUE(none.Rows().empty());
    // A failed template read never sets applyFile_, so Apply has no file to write.
    EXPECT_TRUE(none.ApplyFile().empty());
    std::string err;
    EXPECT_FALSE(none.Apply(&err));

    TLanguageEditorModel m(file("Language.Template.dat"));
    ASSERT_EQ(m.Load(file("Chinese.lang")), TLanguageEditorModel::LoadResult::Ok);
    // The second Load fails on the language file after a good first one, so the rows and apply
    // file stay those of the first.
    EXPECT_EQ(m.Load(file("Missing.lang")), TLanguageEditorModel::LoadResult::FileMissing);
    EXPECT_EQ(m.Rows().size(), 4u);
    EXPECT_EQ(m.ApplyFile(), file("Chinese.lang"));
}

TEST_F(LangEditFixture, ApplyRemovesClearedLinesAppendsNewIdsAndWritesUtf16LeWithBom) {
    TLanguageEditorModel m(file("Language.Template.dat"));
    ASSERT_EQ(m.Load(file("Chinese.lang")), TLanguageEditorModel::LoadResult::Ok);
    m.SetCurrent(1, u"");            // 200 cleared
    m.SetCurrent(3, u"语言编辑器");  // 3040 new
    m.SetCurrent(0, u"简体中文");    // 100 changed in place
    ASSERT_TRUE(m.Apply());

    std::string bytes = readAll(file("Chinese.lang"));
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xFE);
    // "1" of "100" as UTF-16LE right after the mark.
    EXPECT_EQ(bytes[2], '1');
    EXPECT_EQ(bytes[3], '\0');
    // Expected order: 100 changed where it stood, 200 removed, 1201 and 9999 untouched, and 3040
    // appended at the end.
    EXPECT_EQ(bytes, ombrix::EncodeLanguageLines({u"100=简体中文", u"1201=保存联系人吗?",
                                                  u"9999=kept line", u"3040=语言编辑器"}));
}

TEST_F(LangEditFixture, ALineBreakInATextNeverStartsALineOfItsOwn) {
    TLanguageEditorModel m(file("Language.Template.dat"));
    ASSERT_EQ(m.Load(file("Chinese.lang")), TLanguageEditorModel::LoadResult::Ok);
    const struct {
        std::u16string typed, kept;
    } cases[] = {
        {u"电话\n1201=hijacked", u"电话 1201=hijacked"},
        {u"a\r\nb", u"a b"},
        {u"a\rb\u2028c\u2029d\u0085e", u"a b c d e"},
        {u"\n", u" "},
    };
    // Each case overwrites row 1 (id 200). Every kind of break, including a CR LF pair, becomes a
    // single blank.
    for (const auto& c : cases) {
        m.SetCurrent(1, c.typed);
        EXPECT_EQ(m.Rows()[1].current, c.kept);
    }
    // The first case is set again because the loop left row 1 holding the last case's text.
    m.SetCurrent(1, cases[0].typed);
    ASSERT_TRUE(m.Apply());
    // Read back as the program reads it: 1201 keeps its own text.
    std::vector<std::u16string> lines;
    ASSERT_TRUE(ombrix::ReadLanguageLines(file("Chinese.lang"), lines));
    // Reading back yields four lines. The text stays inside 200's line, so 1201 keeps its own
    // line.
    EXPECT_EQ(lines, (std::vector<std::u16string>{u"100=中文", u"200=电话 1201=hijacked",
                                                  u"1201=保存联系人吗?", u"9999=kept line"}));
}

TEST_F(LangEditFixture, SaveAsDoesNotChangeTheFileApplyWrites) {
    TLanguageEditorModel m(file("Language.Template.dat"));
    ASSERT_EQ(m.Load(file("Chinese.lang")), TLanguageEditorModel::LoadResult::Ok);
    std::string before = readAll(file("Chinese.lang"));
    m.SetCurrent(1, u"话机");
    ASSERT_TRUE(m.SaveAs(file("Copy.lang")));
    // SaveAs writes only the given path and leaves applyFile_ as it was.
    EXPECT_EQ(readAll(file("Chinese.lang")), before);
    ASSERT_TRUE(m.Apply());
    std::vector<std::u16string> lines;
    ASSERT_TRUE(ombrix::ReadLanguageLines(file("Chinese.lang"), lines));
    EXPECT_EQ(lines[1], u"200=话机");
    // Both files come from the same collected lines, so their bytes are equal.
    EXPECT_EQ(readAll(file("Copy.lang")), readAll(file("Chinese.lang")));
}

TEST_F(LangEditFixture, FailedWriteIsReportedAndKeepsTheOldFile) {
    if (::geteuid() == 0) {
        // root writes into read-only folders; a folder in place of the file fails for everyone.
        TLanguageEditorModel m(file("Language.Template.dat"));
        ASSERT_EQ(m.Load(file("Chinese.lang")), TLanguageEditorModel::LoadResult::Ok);
        // A folder with content holds the target name, so the atomic replace cannot put a file
        // there.
        fs::create_directories(dir_ / "taken.lang" / "x");
        std::string err;
        EXPECT_FALSE(m.SaveAs(file("taken.lang"), &err));
        EXPECT_FALSE(err.empty());
        EXPECT_TRUE(fs::is_directory(dir_ / "taken.lang" / "x"));
        return;
    }
    TLanguageEditorModel m(file("Language.Template.dat"));
    ASSERT_EQ(m.Load(file("Chinese.lang")), TLanguageEditorModel::LoadResult::Ok);
    std::string before = readAll(file("Chinese.lang"));
    ::chmod(dir_.c_str(), 0555);
    m.SetCurrent(0, u"changed");
    std::string err;
    EXPECT_FALSE(m.Apply(&err));
    EXPECT_FALSE(err.empty());
    // The old bytes must be unchanged after the failed write.
    EXPECT_EQ(readAll(file("Chinese.lang")), before);
}

TEST_F(LangEditFixture, FindIgnoresCaseAndWrapsFromTheLastRow) {
    TLanguageEditorModel m(file("Language.Template.dat"));
    ASSERT_EQ(m.Load(file("Chinese.lang")), TLanguageEditorModel::LoadResult::Ok);
    struct Case {
        std::u16string text;
        int mode, selected, expected;
    } cases[] = {
        {u"PHONE", 0, -1, 1},  // template column, case ignored
        {u"phone", 0, 1, -1},  // runs down from the row after the match only
        {u"editor", 0, 3, 3},  // from the last row: starts again at the first
        {u"电话", 1, 0, 1},    // current column
        {u"电话", 0, 0, -1},   // not in the template column
        {u"nothing", 1, 2, -1},
    };
    // With selected 3 the search restarts at row 0 and finds "editor" in row 3. With selected 1,
    // the rows after it lack "phone".
    for (const auto& c : cases)
        EXPECT_EQ(m.Find(c.text, c.mode, c.selected), c.expected) << c.mode << " " << c.selected;
}

TEST(LanguageTemplate, ShippedTemplateMatchesTheEnglishFile) {
    std::vector<std::u16string> templ, english;
    ASSERT_TRUE(ombrix::ReadLanguageLines(OMBRIX_BIN_DIR "/Language.Template.dat", templ));
    ASSERT_TRUE(ombrix::ReadLanguageLines(OMBRIX_BIN_DIR "/English.lang", english));
    // The template lines must equal the English file line for line.
    EXPECT_EQ(templ, english);
    EXPECT_GT(templ.size(), 300u);
}

}  // namespace
