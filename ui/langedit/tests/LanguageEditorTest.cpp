/*
 * Drives TfrmLanguageEditor through its public calls against language files written into a fresh
 * temporary folder, with every message box routed into messages_ so reports can be counted and
 * compared. Each test loads Chinese.lang over a three-entry template, then checks the grid, the
 * edit and find dialogs, and what SaveAs and ApplyChanges leave on disk, read back through
 * ReadLanguageLines.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "lang/LangStrings.h"
#include "testsupport/TempDir.h"
#include "uibase/UiText.h"
#include "uilangedit/LanguageEditor.h"

namespace fs = std::filesystem;
using namespace ombrix;
using namespace ombrix::ui;

namespace {

class LanguageEditorWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // The English language file is loaded before the editor is built, so the texts Tr returns
        // in the assertions come from it.
        LoadLanguageFile(OMBRIX_BIN_DIR "/English.lang", "", {});
        dir_ = ombrix::testsupport::MakeTempFolder("ui-langedit");
        write("Language.Template.dat", {u"100=English", u"200=Phone", u"3040=Language editor"});
        write("Chinese.lang", {u"100=中文", u"200=电话"});
        editor_ = std::make_unique<TfrmLanguageEditor>(path("Language.Template.dat"));
        editor_->showMessage = [this](const QString& m) { messages_.push_back(m); };
    }
    void TearDown() override {
        editor_.reset();
        fs::remove_all(dir_);
    }
    void write(const char* name, const std::vector<std::u16string>& lines) {
        // Written in binary so the encoded bytes reach the file without newline translation.
        std::ofstream(dir_ / name, std::ios::binary) << EncodeLanguageLines(lines);
    }
    QString path(const char* name) const { return QString::fromStdString((dir_ / name).string()); }
    std::vector<std::u16string> lines(const char* name) {
        std::vector<std::u16string> out;
        EXPECT_TRUE(ReadLanguageLines((dir_ / name).string(), out));
        return out;
    }

    fs::path dir_;
    std::unique_ptr<TfrmLanguageEditor> editor_;
    std::vector<QString> messages_;
};

TEST_F(LanguageEditorWindow, GridEditsReachTheFileAndCjkSurvivesTheEditDialog) {
    editor_->LoadFile(path("Chinese.lang"));
    QTableWidget* grid = editor_->findChild<QTableWidget*>("StringGrid1");
    // Rows follow the template's three ids, so id 3040 has a row although Chinese.lang lacks it;
    // column 2 holds the template text and column 3 the current one.
    ASSERT_EQ(grid->rowCount(), 3);
    EXPECT_EQ(grid->item(1, 2)->text(), "Phone");
    EXPECT_EQ(grid->item(1, 3)->text(), QString::fromUtf8("电话"));
    EXPECT_FALSE(grid->item(1, 2)->flags() & Qt::ItemIsEditable);

    // Clearing id 200's current text drops its line from the written file, as the final comparison
    // expects.
    grid->item(1, 3)->setText("");  // cleared: the line goes
    // EditRow runs the dialog in its own event loop, so this zero-delay timer fires inside it,
    // types CJK, Hangul and a character beyond the 16-bit range, and clicks OK.
    QTimer::singleShot(0, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == "TfrmStringEdit" && w->isVisible()) {
                w->findChild<QPlainTextEdit*>("memCurrent")
                    ->setPlainText(QString::fromUtf8("语言编辑器 — 한국어 𠀀"));
                w->findChild<QPushButton*>("btnOK")->click();
            }
        }
    });
    editor_->EditRow(2);
    EXPECT_EQ(grid->item(2, 3)->text(), QString::fromUtf8("语言编辑器 — 한국어 𠀀"));

    // The expected file keeps 100, loses the cleared 200 and gains 3040 from the edit dialog.
    ASSERT_TRUE(editor_->ApplyChanges());
    EXPECT_EQ(editor_->result(), QDialog::Accepted);
    EXPECT_EQ(lines("Chinese.lang"),
              (std::vector<std::u16string>{u"100=中文", u"3040=语言编辑器 — 한국어 𠀀"}));
    EXPECT_TRUE(messages_.empty());
}

TEST_F(LanguageEditorWindow, FindWrapsAndShowsTheIdAndMissingFilesAreReported) {
    editor_->LoadFile(path("Chinese.lang"));
    // Mode 0 searches the template column and matches "Phone" despite the case; the status text
    // then names id 200.
    editor_->FindText("PHONE", 0);
    EXPECT_EQ(editor_->Grid()->currentRow(), 1);
    EXPECT_TRUE(editor_->StatusText().contains("200"));
    // Starting from the last row, finding row 0 shows the search wraps to the top.
    editor_->Grid()->setCurrentCell(2, 3);
    editor_->FindText(QString::fromUtf8("中文"), 1);
    EXPECT_EQ(editor_->Grid()->currentRow(), 0);
    editor_->FindText("nowhere", 1);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], Tr(3072));

    editor_->LoadFile(path("Missing.lang"));
    ASSERT_EQ(messages_.size(), 2u);
    EXPECT_TRUE(messages_[1].contains("Missing.lang"));
    EXPECT_EQ(editor_->Grid()->rowCount(), 3);
}

TEST_F(LanguageEditorWindow, AWriteFailureIsReportedKeepsTheFileAndTheEditorOpen) {
    editor_->LoadFile(path("Chinese.lang"));
    editor_->Grid()->item(0, 3)->setText("changed");
    // A non-empty directory named like the target makes the write fail; the directory must survive
    // it.
    fs::create_directories(dir_ / "taken.lang" / "inside");
    EXPECT_FALSE(editor_->SaveAs(path("taken.lang")));
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_TRUE(fs::is_directory(dir_ / "taken.lang"));

    // Save as, then Apply: Apply writes the loaded file.
    EXPECT_TRUE(editor_->SaveAs(path("Copy.lang")));
    // SaveAs to another name leaves the loaded file untouched until ApplyChanges.
    EXPECT_EQ(lines("Chinese.lang")[0], u"100=中文");
    ASSERT_TRUE(editor_->ApplyChanges());
    EXPECT_EQ(lines("Chinese.lang")[0], u"100=changed");
}

}  // namespace
