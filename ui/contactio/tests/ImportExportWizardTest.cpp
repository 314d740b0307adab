/*
 * Tests the contact import and export forms against two scratch user databases, one per owner
 * number, whose file and folder boxes are answered by a test double that returns chosen_ and
 * records every message. Each test builds a context from the owner's database opener, a vCard
 * folder opener under the temp folder and the shared dialogs. It then drives a form through
 * Browse, Next and WaitForEnd and checks the result, status text, counters, notes and stored
 * contacts. Forms shown through Execute block until closed, so they are driven from a zero-delay
 * timer posted before the call.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "ScratchUserData.h"
#include "appdb/DbKey.h"
#include "appdb/UserData.h"
#include "foundation/Funbase.h"
#include "lang/LangStrings.h"
#include "platform/process.h"
#include "testsupport/TempDir.h"
#include "uibase/UiText.h"
#include "uicontactio/ImportExportWizard.h"

using namespace ombrix;
using namespace ombrix::ui;

namespace {

// Two owners, so that what kOwner exports can be imported into kOther's database.
constexpr int32_t kOwner = 1511001, kOther = 1511002;

class ImportExportWindows : public ::testing::Test {
protected:
    // The English language file is loaded before any string lookup, and each owner gets its own
    // user database in a fresh temp folder, with the default groups inserted.
    void SetUp() override {
        LoadLanguageFile(OMBRIX_BIN_DIR "/English.lang", "", {});
        const std::string tmpl = ombrix::testsupport::MakeTempFolder("uiio");
        dir_ = tmpl;
        for (int32_t n : {kOwner, kOther}) {
            appdb::TUserData::Settings s =
                ombrix::testsupport::ScratchUserData(dir_, [](int id) { return GetLangStr(id); });
            auto d = std::make_unique<appdb::TUserData>(s, nullptr);
            ASSERT_TRUE(d->OpenUserDatabase(n, "", true, false));
            d->InsertDefaultGroups();
            data_[n] = std::move(d);
        }
    }
    // The user data objects go before the folder that holds their databases is removed.
    void TearDown() override {
        data_.clear();
        std::filesystem::remove_all(dir_);
    }
    // The folder opener points at dir_/vcards, which exists only when a test creates it, so a
    // folder import without it fails; folderPath stays empty unless a test sets it.
    ImportExportContext context(int32_t n) {
        ImportExportContext c;
        c.ownerNumber = n;
        c.openDatabase =
            SameDatabase(data_[n]->DatabaseFile(n), appdb::loadOrCreateDatabaseKey(dir_ + "/cfg"));
        c.openFolder = VCardFolderOpener(dir_ + "/vcards");
        c.dialogs = dialogs_;
        return c;
    }
    // Contacts always go to kOwner, in one transaction, named "Contact 1000" upward, with groups
    // cycling 1, 2, 3 (i = 4 gets group 2).
    void addContacts(int count) {
        TContactsDB store(kOwner, data_[kOwner]->Connection(),
                          [](int id) { return GetLangStr(id); });
        appdb::Transaction t(data_[kOwner]->Connection());
        for (int i = 0; i < count; ++i) {
            TimContact c;
            c.OwnerNuv = kOwner;
            c.DisplayAs = u"Contact " + jx::Utf8ToUtf16(std::to_string(1000 + i));
            c.ContactGroup = 1 + i % 3;
            ASSERT_NE(store.InsertContact(c), 0);
        }
        t.commit();
    }

    std::string dir_;
    std::map<int32_t, std::unique_ptr<appdb::TUserData>> data_;
    // What ChooseFile returns, for opening and for saving alike.
    QString chosen_;
    std::vector<QString> messages_;
    // Answers the file boxes with chosen_ and records the messages.
    struct Dialogs : WizardDialogs {
        explicit Dialogs(ImportExportWindows& t) : t(t) {}
        QString ChooseFile(QWidget*, bool) override { return t.chosen_; }
        QString ChooseFolder(QWidget*, const QString& current) override {
            // Without chooseFolder the answer is empty, as from a cancelled box.
            return chooseFolder ? chooseFolder(current) : QString();
        }
        void Message(QWidget*, const QString& text) override { t.messages_.push_back(text); }
        ImportExportWindows& t;
        std::function<QString(const QString& current)> chooseFolder;
    };
    // One object shared by every context this fixture hands out, so chooseFolder set on it reaches
    // the forms built afterwards.
    std::shared_ptr<Dialogs> dialogs_ = std::make_shared<Dialogs>(*this);
};

// Exports 1000 contacts to book.xml, records every value the progress bar takes, then imports the
// file into the other owner's database.
TEST_F(ImportExportWindows, ExportOfAThousandShowsProgressToTheEndAndImportRecreatesGroups) {
    addContacts(1000);
    chosen_ = QString::fromStdString(dir_ + "/book.xml");
    TfrmImportExportBase exportForm(JobKind::ExportFile, context(kOwner));
    auto* bar = exportForm.findChild<QProgressBar*>("ProgressBar1");
    std::vector<int> values;
    QObject::connect(bar, &QProgressBar::valueChanged, [&](int v) { values.push_back(v); });
    // Runs once Execute's event loop has started: the form is already busy or at step 2, and
    // clicking btnNext after the end closes it with OK, so Execute returns true.
    QTimer::singleShot(0, [&] {
        EXPECT_TRUE(exportForm.Busy() || exportForm.Step() == 2);
        exportForm.WaitForEnd();
        exportForm.findChild<QPushButton*>("btnNext")->click();
    });
    EXPECT_TRUE(exportForm.Execute());
    EXPECT_EQ(exportForm.Result(), JobResult::Finished);
    EXPECT_EQ(exportForm.StatusText(), TrFormat(2841, {chosen_}));
    // A sorted list of 1000 values running from 1 to 1000 means the bar showed each count once, in
    // order.
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), 1);  // from the first contact
    EXPECT_EQ(values.back(), 1000);
    EXPECT_EQ(values.size(), 1000u);  // every step shown
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_EQ(bar->maximum(), 1000);
    {
        // xmllint --noout exits 0 only for well-formed XML; the spawn itself must succeed, so
        // xmllint has to be on the path.
        auto lint = platform::Spawn({"xmllint", "--noout", dir_ + "/book.xml"});
        ASSERT_TRUE(lint.has_value());
        EXPECT_EQ(lint->Wait(), 0);
    }

    TfrmImportExportBase importForm(JobKind::ImportFile, context(kOther));
    // Without a chosen file, Next shows message 2801 and the form stays at step 0.
    importForm.Next();  // no file chosen yet
    EXPECT_EQ(messages_.back(), Tr(2801));
    EXPECT_EQ(importForm.Step(), 0);
    importForm.Browse();
    EXPECT_EQ(importForm.findChild<QLineEdit*>("edtOutlookContactFolder")->text(), chosen_);
    importForm.Next();
    EXPECT_EQ(importForm.Step(), 1);
    // btnNext stays disabled while the job runs and is enabled again at its end.
    EXPECT_FALSE(importForm.findChild<QPushButton*>("btnNext")->isEnabled());
    importForm.WaitForEnd();
    EXPECT_EQ(importForm.Result(), JobResult::Finished);
    EXPECT_EQ(importForm.StatusText(), Tr(2803));
    EXPECT_EQ(importForm.findChild<QLabel*>("lblOKCount")->text(), TrFormat(2213, {"1000"}));
    EXPECT_TRUE(importForm.findChild<QPushButton*>("btnNext")->isEnabled());
    TContactsDB other(kOther, data_[kOther]->Connection(), [](int id) { return GetLangStr(id); });
    ContactList list;
    ASSERT_TRUE(other.LoadContacts(list));
    EXPECT_EQ(list.size(), 1000u);
    // The group captioned Family is found in the other owner's database with id 2.
    EXPECT_EQ(other.FindGroupByCaption(u"Family"), 2);
}

// A well-formed XML file that is not a contact file is refused at Browse: message 2808 is shown
// and the box stays empty.
TEST_F(ImportExportWindows, NotAContactFileIsRefusedWhenChosen) {
    std::ofstream(dir_ + "/page.xml") << "<html><body>no</body></html>";
    chosen_ = QString::fromStdString(dir_ + "/page.xml");
    TfrmImportExportBase form(JobKind::ImportFile, context(kOwner));
    form.Browse();
    EXPECT_EQ(messages_.back(), Tr(2808));
    EXPECT_TRUE(form.findChild<QLineEdit*>("edtOutlookContactFolder")->text().isEmpty());
}

// dir_/vcards was never created, so the folder import fails; the form still ends idle with btnNext
// enabled, and clicking it accepts the form.
TEST_F(ImportExportWindows, MissingMailFolderAndUnwritableFileEndAsFailuresTheUserCanClose) {
    TfrmImportExportBase form(JobKind::ImportFolder, context(kOwner));
    form.Next();
    form.WaitForEnd();
    EXPECT_EQ(form.Result(), JobResult::Failed);
    // section('%', 0, 0) keeps the text before the first '%', so the check does not depend on the
    // value filled in.
    EXPECT_TRUE(form.StatusText().startsWith(Tr(2215).section('%', 0, 0)));
    EXPECT_TRUE(form.StatusText().contains("vcards"));
    EXPECT_FALSE(form.Busy());
    EXPECT_TRUE(form.findChild<QPushButton*>("btnNext")->isEnabled());
    form.findChild<QPushButton*>("btnNext")->click();
    EXPECT_EQ(form.result(), QDialog::Accepted);

    addContacts(3);
    // dir_/plain is a regular file, so nothing can be created under it and the export must fail
    // instead of reporting success text 2841.
    std::ofstream(dir_ + "/plain") << "x";
    chosen_ = QString::fromStdString(dir_ + "/plain/out.xml");
    TfrmImportExportBase exportForm(JobKind::ExportFile, context(kOwner));
    QTimer::singleShot(0, [&] {
        exportForm.WaitForEnd();
        exportForm.findChild<QPushButton*>("btnNext")->click();
    });
    exportForm.Execute();
    EXPECT_EQ(exportForm.Result(), JobResult::Failed);
    EXPECT_NE(exportForm.StatusText(), TrFormat(2841, {chosen_}));
}

// good.vcf is complete, cut.vcf lacks END:VCARD and empty.vcf is empty: one contact stored, two
// refused, with two notes in the order cut, then empty.
TEST_F(ImportExportWindows, ResultPageNamesEachRefusedFileAndTheChosenFolderIsUsed) {
    const std::string other = dir_ + "/elsewhere";
    std::filesystem::create_directories(other);
    std::ofstream(other + "/good.vcf") << "BEGIN:VCARD\nVERSION:3.0\nFN:Good\nEND:VCARD\n";
    std::ofstream(other + "/cut.vcf") << "BEGIN:VCARD\nVERSION:3.0\nFN:Cut\n";
    std::ofstream(other + "/empty.vcf") << "";
    ImportExportContext c = context(kOwner);
    c.folderPath = dir_ + "/vcards";
    int changed = 0;
    c.contactsChanged = [&changed] { ++changed; };
    // The folder box must receive the path shown in the edit box as its current folder; it answers
    // with the other folder.
    dialogs_->chooseFolder = [&](const QString& current) {
        EXPECT_EQ(current.toStdString(), dir_ + "/vcards");
        return QString::fromStdString(other);
    };
    TfrmImportExportBase form(JobKind::ImportFolder, c);
    auto* box = form.findChild<QLineEdit*>("edtOutlookContactFolder");
    EXPECT_EQ(box->text().toStdString(), dir_ + "/vcards");  // the real path, not a name
    auto* browse = form.findChild<QPushButton*>("btnBrowseOutlookFolder");
    ASSERT_TRUE(browse->isEnabled());
    browse->click();
    EXPECT_EQ(box->text().toStdString(), other);
    form.Next();
    form.WaitForEnd();
    EXPECT_EQ(form.Result(), JobResult::Finished);
    EXPECT_EQ(form.findChild<QLabel*>("lblOKCount")->text(), TrFormat(2213, {"1"}));
    EXPECT_EQ(form.findChild<QLabel*>("lblErrorCount")->text(), TrFormat(2214, {"2"}));
    QStringList notes = form.Notes();
    ASSERT_EQ(notes.size(), 2);
    EXPECT_TRUE(notes[0].startsWith("cut.vcf: ")) << notes[0].toStdString();
    EXPECT_TRUE(notes[0].contains("END:VCARD"));
    EXPECT_EQ(notes[1], "empty.vcf: the file is empty");
    EXPECT_TRUE(form.findChild<QListWidget*>("lstNotes")->isVisibleTo(&form));
    EXPECT_EQ(changed, 1);
}

// Another program and the user changed the same field of one card: the export's result page
// names the contact and the field, and the open address book shows the card's value at once.
TEST_F(ImportExportWindows, ExportNamesAFieldChangedOnBothSidesAndRefreshesTheAddressBook) {
    // The card is first imported, then its TITLE is changed in the database (Manager) and in the
    // file (Director) before the folder export runs.
    const std::string folder = dir_ + "/vcards";
    std::filesystem::create_directories(folder);
    const std::string card =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:both\r\nFN:Eva Moll\r\nTITLE:Clerk\r\nEND:VCARD\r\n";
    std::ofstream(folder + "/eva.vcf", std::ios::binary) << card;
    int changed = 0;
    ImportExportContext c = context(kOwner);
    c.contactsChanged = [&changed] { ++changed; };
    {
        TfrmImportExportBase form(JobKind::ImportFolder, c);
        form.Next();
        form.WaitForEnd();
        ASSERT_EQ(form.Result(), JobResult::Finished);
    }
    TContactsDB store(kOwner, data_[kOwner]->Connection(), [](int id) { return GetLangStr(id); });
    TimContact eva;
    ASSERT_TRUE(store.FindByEntryID("both", eva));
    eva.HeadShip = u"Manager";
    ASSERT_TRUE(store.UpdateContact(eva));
    std::ofstream(folder + "/eva.vcf", std::ios::binary | std::ios::trunc)
        << "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:both\r\nFN:Eva "
           "Moll\r\nTITLE:Director\r\nEND:VCARD\r\n";
    // Only the export's call of contactsChanged is counted.
    changed = 0;
    TfrmImportExportBase form(JobKind::ExportFolder, c);
    form.Next();
    form.WaitForEnd();
    EXPECT_EQ(form.Result(), JobResult::Finished);
    QStringList notes = form.Notes();
    ASSERT_EQ(notes.size(), 1);
    std::string label = GetLangStr(1212);  // the editor's label of the job title
    while (!label.empty() && (label.back() == ':' || label.back() == ' ')) label.pop_back();
    EXPECT_TRUE(notes[0].startsWith(QString::fromStdString("Eva Moll: " + label + " was changed")))
        << notes[0].toStdString();
    EXPECT_TRUE(notes[0].contains("\"Director\" is kept")) << notes[0].toStdString();
    EXPECT_TRUE(notes[0].contains("\"Manager\" from here is not")) << notes[0].toStdString();
    // At the form's own size the line wraps: all of it, both values, is in sight.
    form.show();
    QCoreApplication::processEvents();
    auto* list = form.findChild<QListWidget*>("lstNotes");
    ASSERT_TRUE(list);
    const QRect line = list->visualItemRect(list->item(0));
    EXPECT_LE(line.right(), list->viewport()->width()) << line.width();
    EXPECT_GT(line.height(), 2 * list->fontMetrics().height()) << line.height();
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    EXPECT_EQ(changed, 1);
    ASSERT_TRUE(store.FindByEntryID("both", eva));
    EXPECT_EQ(eva.HeadShip, u"Director");
}

// With the vCard folder missing, the job fails; the bar must then have a real range and no
// progress, not the endless 0..0 range.
TEST_F(ImportExportWindows, FailedJobStopsTheProgressBar) {
    TfrmImportExportBase form(JobKind::ImportFolder, context(kOwner));
    auto* bar = form.findChild<QProgressBar*>("ProgressBar1");
    form.Next();
    form.WaitForEnd();
    EXPECT_EQ(form.Result(), JobResult::Failed);
    // A range of 0..0 is the busy indicator that never stops.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), 0);
}

// The chooser offers four jobs, describes row 0 with 2250 and row 1 with 2251; opening row 1 with
// two contacts writes two .vcf files into dir_/vcards.
TEST_F(ImportExportWindows, ChooserDescribesEachJobAndOpensItsForm) {
    TfrmImportExport chooser(context(kOwner));
    EXPECT_EQ(chooser.Jobs()->count(), 4);
    EXPECT_EQ(chooser.Jobs()->item(2)->text(), Tr(2232));
    EXPECT_EQ(chooser.Description(), Tr(2250));
    chooser.Jobs()->setCurrentRow(1);
    EXPECT_EQ(chooser.Description(), Tr(2251));
    std::filesystem::create_directories(dir_ + "/vcards");
    addContacts(2);
    QString title;
    // chooser.Next does not return until the job form closes, so the timer drives that form: Next
    // starts the job, WaitForEnd waits for it and the second Next closes the form.
    QTimer::singleShot(0, [&] {
        TfrmImportExportBase* job = chooser.CurrentJob();
        ASSERT_NE(job, nullptr);
        title = job->windowTitle();
        job->Next();
        job->WaitForEnd();
        job->Next();
    });
    chooser.Next();
    EXPECT_EQ(title, Tr(2873));
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/vcards"))
        files += e.path().extension() == ".vcf";
    EXPECT_EQ(files, 2);
}

}  // namespace
