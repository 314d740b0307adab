/*
 * Drives the address book windows end to end against a real user database in a fresh temporary
 * folder. The fixture opens that database for one owner, inserts the default groups and builds the
 * contact manager. The manager is given a Prompts object that answers each question box from a
 * queue and records the text asked, the URLs opened and the calls placed. Each test adds contacts
 * through the manager, shows the main window, works it through buttons, actions and keys, and
 * checks both the widgets and what the store holds. A derived fixture puts the database on a small
 * disk it can fill, to check that refused saves leave the file unchanged and succeed once there is
 * room again.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <deque>
#include <filesystem>

#include "ScratchUserData.h"
#include "TopLevel.h"
#include "appdb/UserData.h"
#include "contacts/ContactFields.h"
#include "foundation/Funbase.h"
#include "lang/LangStrings.h"
#include "testsupport/SmallDisk.h"
#include "testsupport/TempDir.h"
#include "uiaddressbook/AddressBookWindows.h"
#include "uibase/UiText.h"

using namespace ombrix;
using namespace ombrix::ui;

namespace {

// Owner number for the database, for every added contact and for the own card; the call menu test
// finds these digits in the own card's call entry.
constexpr int32_t kOwner = 1511001;

class AddressBookWindows : public ::testing::Test {
protected:
    void SetUp() override {
        // The English file is loaded so that Tr and TrFormat give the texts the tests compare
        // against, such as "My card".
        LoadLanguageFile(OMBRIX_BIN_DIR "/English.lang", "", {});
        // Each test gets its own folder, which TearDown removes with everything in it.
        const std::string tmpl = ombrix::testsupport::MakeTempFolder("uibook");
        dir_ = tmpl;
        appdb::TUserData::Settings s =
            ombrix::testsupport::ScratchUserData(dir_, [](int id) { return GetLangStr(id); });
        data_ = std::make_unique<appdb::TUserData>(s, nullptr);
        // A fatal failure here ends SetUp before the manager is built, and the test body does not
        // run.
        ASSERT_TRUE(data_->OpenUserDatabase(kOwner, "", true, false));
        // The default groups are the three that the editor's group box and the group editor list.
        data_->InsertDefaultGroups();
        book_ = std::make_unique<TContactMgmt>(
            kOwner, data_->Connection(), [](int id) { return GetLangStr(id); }, &views_);
        // Each call is recorded as "id|name|number", e.g. "0|Anna|13800001111", so a test can
        // compare one string.
        book_->OnCallContact = [this](int32_t id, const std::u16string& name,
                                      const std::string& number) {
            calls_.push_back(std::to_string(id) + "|" + jx::Utf16ToUtf8(name) + "|" + number);
        };
        // Raw alias of book_ for the manager calls; it stays valid until TearDown resets book_.
        manager_ = book_.get();
    }
    // The manager goes first and pending events are processed before the database it uses is
    // closed and its folder deleted.
    void TearDown() override {
        book_.reset();
        QApplication::processEvents();
        data_.reset();
        std::filesystem::remove_all(dir_);
    }
    // EXPECT rather than ASSERT lets a failed add be reported without stopping the test. The
    // object passed to AddContact is the one returned, so tests can edit it and update it later.
    ContactPtr add(const std::u16string& name, const std::u16string& mobile = {}) {
        auto c = std::make_shared<TimContact>();
        c->OwnerNuv = kOwner;
        c->DisplayAs = name;
        c->MPhone = mobile;
        EXPECT_TRUE(manager_->AddContact(*c));
        return c;
    }
    // Returns the visible main window, or null if showing it failed.
    TfrmCMMainUI* show() {
        book_->ShowAddressBook();
        return VisibleTopLevel<TfrmCMMainUI>("TfrmCMMainUI");
    }
    // An empty string when no card has focus.
    QString focusedName(TfrmCMMainUI* w) {
        auto c = w->FocusedContact();
        return c ? QString::fromStdU16String(c->DisplayAs) : QString();
    }

    // Answers the boxes from answers_ and records what was asked and opened.
    struct Prompts : BookPrompts {
        explicit Prompts(AddressBookWindows& t) : t(t) {}
        // Every question is recorded before it is answered. With the queue empty the answer is Ok,
        // so a test that needs Yes or No queues it before the action.
        QMessageBox::StandardButton Ask(QWidget*, QMessageBox::Icon, const QString& text,
                                        QMessageBox::StandardButtons,
                                        QMessageBox::StandardButton) override {
            t.asked_.push_back(text);
            if (t.answers_.empty()) return QMessageBox::Ok;
            auto a = t.answers_.front();
            t.answers_.pop_front();
            return a;
        }
        void OpenUrl(const std::string& url) override { t.urls_.push_back(url); }
        AddressBookWindows& t;
    };

    std::string dir_;
    std::unique_ptr<appdb::TUserData> data_;
    // Declaration order matters: prompts_ must exist before views_ takes it. book_, declared after
    // views_, is destroyed before the views it points to.
    Prompts prompts_{*this};
    QtContactViews views_{prompts_};
    std::unique_ptr<TContactMgmt> book_;
    TContactMgmt* manager_ = nullptr;
    // A deque, so Ask can take answers from the front in the order the test queued them.
    std::deque<QMessageBox::StandardButton> answers_;
    std::vector<QString> asked_;
    std::vector<std::string> urls_, calls_;
};

TEST_F(AddressBookWindows, QuickJumpWithTheFirstGb2312CardAndTyping) {
    add(u"Anna");
    add(u"bob");
    add(u"10 Downing");
    add(u"啊呀");
    TfrmCMMainUI* w = show();
    ASSERT_NE(w, nullptr);
    // Four added contacts give five cards, because the own card always heads the list.
    ASSERT_EQ(w->CardCount(), 5);  // own card first
    EXPECT_EQ(w->Cards()->item(0)->text().section('\n', 0, 0), "My card");

    auto jump = [&](const char* button) {
        w->findChild<QToolButton*>(button)->click();
        return focusedName(w);
    };
    // Repeated clicks on one letter cycle through the cards under it: Anna, then the Chinese-named
    // card also filed under A, then back to Anna.
    EXPECT_EQ(jump("btnJumpA"), "Anna");
    EXPECT_EQ(jump("btnJumpA"), QString::fromUtf8("啊呀"));
    EXPECT_EQ(jump("btnJumpA"), "Anna");
    EXPECT_EQ(jump("btnJumpB"), "bob");
    // A name that starts with a digit is reached through the digits button.
    EXPECT_EQ(jump("btnJump123"), "10 Downing");
    EXPECT_EQ(jump("btnJumpQ"), "10 Downing");               // no match: focus stays
    // Typing a letter into the list also jumps, and leaves exactly one card selected.
    QTest::keyClick(w->Cards(), Qt::Key_A, Qt::NoModifier);  // typed "a"
    EXPECT_EQ(focusedName(w), "Anna");
    EXPECT_EQ(w->Cards()->selectedItems().size(), 1);
}

TEST_F(AddressBookWindows, CallMenusFollowTheFocusedCardAndReachTheController) {
    add(u"Anna", u"13800001111");
    add(u"Empty");
    TfrmCMMainUI* w = show();
    w->JumpTo(u'A');
    QMenu* calls = w->CallMenu();
    ASSERT_EQ(calls->actions().size(), 1);
    // One action per number: an accelerator prefix "(&0) " followed by string 1411 filled with the
    // number.
    EXPECT_EQ(calls->actions()[0]->text(), "(&0) " + TrFormat(1411, {"13800001111"}));
    EXPECT_TRUE(calls->isEnabled());
    EXPECT_TRUE(w->findChild<QToolButton*>("btnCalls")->isEnabled());
    // Triggering the action reaches the fixture's OnCallContact with the card's id, name and
    // number.
    calls->actions()[0]->trigger();
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0], "0|Anna|13800001111");

    // A contact without numbers empties the menu and disables both the menu and its button.
    w->JumpTo(u'E');
    EXPECT_TRUE(calls->actions().isEmpty());
    EXPECT_FALSE(calls->isEnabled());
    EXPECT_FALSE(w->findChild<QToolButton*>("btnCalls")->isEnabled());

    w->JumpTo(u'M');  // own card: its number is a call entry
    ASSERT_EQ(calls->actions().size(), 1);
    EXPECT_TRUE(calls->actions()[0]->text().contains("1511001"));
}

TEST_F(AddressBookWindows, OwnCardIsProtectedAndMultiDeleteKeepsIt) {
    add(u"Anna");
    add(u"Bob");
    TfrmCMMainUI* w = show();
    // Row 0 is the own card: deleting it asks only Tr(1401), queues no answer and deletes nothing.
    w->Cards()->setCurrentRow(0);
    w->DeleteFocused();
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0], Tr(1401));
    EXPECT_EQ(w->CardCount(), 3);

    w->Cards()->selectAll();
    // The Yes answers the delete confirmation Tr(1404). The following notice Tr(1405) about "[My
    // card]" gets the default Ok, and everything but the own card is removed.
    answers_ = {QMessageBox::Yes};
    w->findChild<QAction*>("actDelContact")->trigger();
    EXPECT_EQ(asked_[1], Tr(1404));
    ASSERT_EQ(asked_.size(), 3u);
    EXPECT_EQ(asked_[2], TrFormat(1405, {"[My card]"}));
    EXPECT_EQ(w->CardCount(), 1);
    EXPECT_TRUE(w->Cards()->selectedItems().isEmpty());
    // After a reload, Contacts() is empty, so the own card is not among the stored contacts.
    ASSERT_TRUE(manager_->ReloadContacts());
    EXPECT_TRUE(manager_->Contacts().empty());

    // Answering No deletes nothing.
    add(u"Carl");
    // Showing again refreshes the open window, which now holds the own card and Carl.
    w = show();
    w->Cards()->selectAll();
    answers_ = {QMessageBox::No};
    w->findChild<QAction*>("actDelContact")->trigger();
    EXPECT_EQ(w->CardCount(), 2);
}

TEST_F(AddressBookWindows, NewContactWithSuggestionsIsSavedAndGetsACard) {
    TfrmCMMainUI* w = show();
    w->findChild<QAction*>("actNewContact")->trigger();
    auto* editor = VisibleTopLevel<TfrmEditContact>("TfrmEditContact");
    ASSERT_NE(editor, nullptr);
    editor->findChild<QLineEdit*>("edtFirstName")->setText("Li");
    editor->findChild<QLineEdit*>("edtLastName")->setText("Wei");
    editor->findChild<QLineEdit*>("edtCompanyName")->setText("Acme");
    // From first name, last name and company the editor offers five display names. The last is
    // "Acme (Li, Wei)" and the first, "Li, Wei", is selected and used in the title.
    editor->SuggestDisplayAs();
    auto* display = editor->findChild<QComboBox*>("cmbDisplayAs");
    ASSERT_EQ(display->count(), 5);
    EXPECT_EQ(display->itemText(4), "Acme (Li, Wei)");
    EXPECT_EQ(display->currentText(), "Li, Wei");
    EXPECT_EQ(editor->windowTitle(), "Li, Wei" + Tr(1203));
    EXPECT_EQ(editor->findChild<QLineEdit*>("edtNuv")->maxLength(), 8);
    // Groups: the manager's three, then "edit groups".
    EXPECT_EQ(editor->findChild<QComboBox*>("cmbGroup")->count(), 4);
    // The editor closes only once events are processed, hence the processEvents before checking
    // that it is gone.
    EXPECT_TRUE(editor->OkClick());
    QApplication::processEvents();
    EXPECT_EQ(VisibleTopLevel<TfrmEditContact>("TfrmEditContact"), nullptr);
    EXPECT_EQ(w->CardCount(), 2);
    EXPECT_EQ(w->Cards()->item(1)->text().section('\n', 0, 0), "Li, Wei");
}

TEST_F(AddressBookWindows, EditorTakesWhatTheTableHoldsSoAnEditShortensNothing) {
    // Each box as long as its column in the user database.
    std::map<std::string, int> declared;
    // Column 1 of table_info is the name and column 2 the declared type. For "varchar(40)",
    // substr(8) gives "40)" and stoi stops at ')' to return 40. Columns of any other type are not
    // recorded.
    auto info = data_->Connection().prepare("pragma table_info(Contacts)");
    while (info.step()) {
        std::string type = info.getText(2);
        if (type.rfind("varchar(", 0) == 0) declared[info.getText(1)] = std::stoi(type.substr(8));
    }
    auto full = std::make_shared<TimContact>();
    full->OwnerNuv = kOwner;
    // Each value fills its column exactly, so a box shorter than its column would cut it on save.
    full->DisplayAs = std::u16string(static_cast<size_t>(declared["DisplayAs"]), u'D');
    full->PostCode = u"SW1A 1AA-0000-99";  // 16: a full post code as an import stores it
    full->Country = std::u16string(static_cast<size_t>(declared["Country"]), u'C');
    full->FirstName = std::u16string(static_cast<size_t>(declared["FirstName"]), u'F');
    ASSERT_TRUE(manager_->AddContact(*full));
    manager_->EditContact(full);
    auto* editor = VisibleTopLevel<TfrmEditContact>("TfrmEditContact");
    ASSERT_NE(editor, nullptr);
    // Every text field with an edit box must map to a varchar column, and the box must accept
    // exactly that many characters.
    for (const auto& f : ContactFields()) {
        if (!f.edit || !f.Text()) continue;
        SCOPED_TRACE(f.column);
        ASSERT_TRUE(declared.count(f.column));
        EXPECT_EQ(editor->findChild<QLineEdit*>(f.edit)->maxLength(), declared[f.column]);
    }
    EXPECT_EQ(editor->findChild<QComboBox*>("cmbDisplayAs")->lineEdit()->maxLength(),
              declared["DisplayAs"]);
    // Only the mobile number changes; the values at full length must come back unchanged after the
    // save.
    editor->findChild<QLineEdit*>("edtMPhone")->setText("+44 20 7946 0000");
    EXPECT_TRUE(editor->OkClick());
    QApplication::processEvents();
    TimContact back;
    ASSERT_TRUE(manager_->Store().FindByEntryID(full->EntryID, back));
    EXPECT_EQ(back.PostCode, u"SW1A 1AA-0000-99");
    EXPECT_EQ(back.Country, full->Country);
    EXPECT_EQ(back.FirstName, full->FirstName);
    EXPECT_EQ(back.DisplayAs, full->DisplayAs);
    EXPECT_EQ(back.MPhone, u"+44 20 7946 0000");
}

TEST_F(AddressBookWindows, CloseAsksYesNoCancelAndAFailedSaveStaysOpen) {
    auto anna = add(u"Anna");
    TfrmCMMainUI* w = show();
    manager_->EditContact(anna);
    auto* editor = VisibleTopLevel<TfrmEditContact>("TfrmEditContact");
    ASSERT_NE(editor, nullptr);
    editor->findChild<QLineEdit*>("edtMPhone")->setText("123");
    // Closing with unsaved changes asks Tr(1201), and Cancel keeps the editor open.
    answers_ = {QMessageBox::Cancel};
    editor->close();
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(asked_.back(), Tr(1201));

    // The row vanished behind the editor's back: Yes cannot store, so it stays open.
    ASSERT_TRUE(manager_->DeleteContact(anna->ContactID));
    answers_ = {QMessageBox::Yes};
    editor->close();
    EXPECT_TRUE(editor->isVisible());
    EXPECT_TRUE(asked_.back().startsWith(Tr(1229)));
    EXPECT_FALSE(editor->OkClick());
    EXPECT_TRUE(editor->isVisible());

    // No discards the changes. The close completes once events are processed.
    answers_ = {QMessageBox::No};
    editor->close();
    QApplication::processEvents();
    EXPECT_EQ(VisibleTopLevel<TfrmEditContact>("TfrmEditContact"), nullptr);

    // Yes with an empty display name stores it.
    auto bob = add(u"Bob");
    manager_->EditContact(bob);
    editor = VisibleTopLevel<TfrmEditContact>("TfrmEditContact");
    // An empty display name is not rejected: Yes stores it as an empty string.
    editor->findChild<QComboBox*>("cmbDisplayAs")->setEditText("");
    answers_ = {QMessageBox::Yes};
    editor->close();
    QApplication::processEvents();
    TimContact back;
    ASSERT_TRUE(manager_->Store().FindByEntryID(bob->EntryID, back));
    EXPECT_EQ(back.DisplayAs, u"");
    (void)w;
}

TEST_F(AddressBookWindows, TypedNumberQuestionOpensTheEditorWithTheNumberAndOwnNumberIsLocked) {
    show();
    answers_ = {QMessageBox::Yes};
    // A typed number prompts Tr(1407) with that number. Yes opens a new editor titled Tr(1204)
    // with the number in edtAPhone.
    book_->AskAddContact("0085261234567");
    EXPECT_EQ(asked_.back(), TrFormat(1407, {"0085261234567"}));
    auto* editor = VisibleTopLevel<TfrmEditContact>("TfrmEditContact");
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->findChild<QLineEdit*>("edtAPhone")->text(), "0085261234567");
    EXPECT_EQ(editor->windowTitle(), Tr(1204));
    editor->close();
    QApplication::processEvents();

    // Editing a copy of the own contact locks its Nuv box, and saving updates the manager's own
    // contact.
    manager_->EditContact(std::make_shared<TimContact>(manager_->OwnContact()));
    editor = VisibleTopLevel<TfrmEditContact>("TfrmEditContact");
    ASSERT_NE(editor, nullptr);
    EXPECT_FALSE(editor->findChild<QLineEdit*>("edtNuv")->isEnabled());
    editor->findChild<QLineEdit*>("edtEmail")->setText("me@example.com");
    EXPECT_TRUE(editor->OkClick());
    EXPECT_EQ(manager_->OwnContact().EMail, u"me@example.com");
}

TEST_F(AddressBookWindows, SendMailAndGroupEditor) {
    auto anna = add(u"Anna");
    anna->EMail = u"anna@example.com?cc=x";
    ASSERT_TRUE(manager_->UpdateContact(*anna));
    TfrmCMMainUI* w = show();
    w->JumpTo(u'A');
    w->findChild<QAction*>("actSendMail")->trigger();
    ASSERT_EQ(urls_.size(), 1u);
    // '@', '?' and '=' are percent-encoded, so "?cc=x" stays part of the address instead of
    // becoming a mailto header.
    EXPECT_EQ(urls_[0], "mailto:anna%40example.com%3Fcc%3Dx");

    manager_->EditContact(anna);  // loads the groups
    // The group editor works on the groups that the EditContact call above loaded into the
    // manager.
    TfrmCmEditGroup groups(*manager_, prompts_);
    groups.FillList();
    auto* list = groups.findChild<QListWidget*>("lstGroup");
    ASSERT_EQ(list->count(), 3);
    list->setCurrentRow(0);
    // Row 0 cannot be deleted. A new name enables Add but not Replace until a row and a name
    // differ in that way.
    EXPECT_FALSE(groups.findChild<QPushButton*>("btnDel")->isEnabled());
    groups.findChild<QLineEdit*>("edtGroupName")->setText("Golf");
    EXPECT_TRUE(groups.findChild<QPushButton*>("btnAdd")->isEnabled());
    EXPECT_FALSE(groups.findChild<QPushButton*>("btnReplace")->isEnabled());
    groups.findChild<QPushButton*>("btnAdd")->click();
    EXPECT_EQ(list->count(), 4);
    EXPECT_TRUE(groups.Changed());
    list->setCurrentRow(1);  // "Family"
    EXPECT_TRUE(groups.findChild<QPushButton*>("btnDel")->isEnabled());
    // With Anna now in group 2, deleting row 1 is refused with Tr(1304) and the list keeps its
    // four rows.
    anna->ContactGroup = 2;
    ASSERT_TRUE(manager_->UpdateContact(*anna));
    groups.findChild<QPushButton*>("btnDel")->click();
    EXPECT_EQ(asked_.back(), Tr(1304));
    EXPECT_EQ(list->count(), 4);
}

// The same address book on a disk of its own that the test can fill.
class AddressBookOnAFullDisk : public AddressBookWindows {
protected:
    void SetUp() override {
        // Without a usable small disk the test is skipped with the reason it gives.
        if (!disk_.Ready()) GTEST_SKIP() << disk_.WhyNot();
        const std::string tmp = ombrix::testsupport::TempRoot().string();
        ::setenv("TMPDIR", disk_.path().c_str(), 1);
        AddressBookWindows::SetUp();
        ::setenv("TMPDIR", tmp.c_str(), 1);
    }
    void TearDown() override {
        // TearDown runs only when SetUp went past the skip, since nothing was built otherwise.
        if (disk_.Ready()) AddressBookWindows::TearDown();
    }
    ombrix::testsupport::SmallDisk disk_;
};

// HOME is full: each save the user makes in the address book (a new contact, an edit, a
// delete, several deletes, a new group) is refused with a message that says why, the file
// keeps what it held, and with room again the open editors save what they hold.
TEST_F(AddressBookOnAFullDisk, EverySaveSaysWhyAndTheOpenEditorsSaveOnceThereIsRoom) {
    auto anna = add(u"Anna");
    add(u"Bob");
    TfrmCMMainUI* w = show();
    ASSERT_EQ(w->CardCount(), 3);
    // The groups are loaded and the editor closed while there is still room, so only the later
    // saves meet a full disk.
    manager_->EditContact(anna);  // loads the groups
    VisibleTopLevel<TfrmEditContact>("TfrmEditContact")->close();
    QApplication::processEvents();
    const std::string file = data_->DatabaseFile(kOwner);
    // A byte copy of the database file, compared after all the refused saves.
    const std::string before = ombrix::testsupport::ReadFile(file);
    disk_.Fill();
    // Passes only when the last message starts with the given text and contains "full", i.e. it
    // says why the save failed.
    auto toldWhy = [&](const QString& start) {
        if (asked_.empty()) return ::testing::AssertionFailure() << "nothing was said";
        const QString& last = asked_.back();
        if (!last.startsWith(start) || !last.contains("full"))
            return ::testing::AssertionFailure() << last.toStdString();
        return ::testing::AssertionSuccess();
    };

    w->findChild<QAction*>("actNewContact")->trigger();
    auto* created = VisibleTopLevel<TfrmEditContact>("TfrmEditContact");
    ASSERT_NE(created, nullptr);
    created->findChild<QComboBox*>("cmbDisplayAs")->setEditText("Carl");
    EXPECT_FALSE(created->OkClick());
    EXPECT_TRUE(toldWhy(Tr(1229)));

    manager_->EditContact(anna);
    TfrmEditContact* edited = nullptr;
    // Editing Anna opens a second editor beside the unsaved new one, found as the other visible
    // editor window.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* e = qobject_cast<TfrmEditContact*>(top); e && e != created && e->isVisible())
            edited = e;
    ASSERT_NE(edited, nullptr);
    edited->findChild<QLineEdit*>("edtMPhone")->setText("555");
    EXPECT_FALSE(edited->OkClick());
    EXPECT_TRUE(toldWhy(Tr(1229)));

    // Row 2 is Bob, after the own card and Anna.
    w->Cards()->setCurrentRow(2);  // Bob
    answers_ = {QMessageBox::Yes};
    w->DeleteFocused();
    EXPECT_TRUE(toldWhy(TrFormat(1406, {"Bob"})));

    w->Cards()->selectAll();
    answers_ = {QMessageBox::Yes};
    w->findChild<QAction*>("actDelContact")->trigger();
    // The refused multi-delete names both contacts in one message, and all three cards stay.
    EXPECT_TRUE(toldWhy(TrFormat(1406, {"Bob, Anna"})));
    EXPECT_EQ(w->CardCount(), 3);

    TfrmCmEditGroup groups(*manager_, prompts_);
    groups.FillList();
    const int groupCount = groups.findChild<QListWidget*>("lstGroup")->count();
    groups.findChild<QLineEdit*>("edtGroupName")->setText("Golf");
    groups.findChild<QPushButton*>("btnAdd")->click();
    // The group message has no fixed start here; only "full" is checked, and the list keeps its
    // old count.
    EXPECT_TRUE(toldWhy(""));
    EXPECT_EQ(groups.findChild<QListWidget*>("lstGroup")->count(), groupCount);

    EXPECT_TRUE(ombrix::testsupport::ReadFile(file) == before) << "User.dat was changed";
    // Once the disk is freed, both open editors save what they still hold: Carl as a new contact
    // and Anna's new number.
    disk_.Free();
    EXPECT_TRUE(created->OkClick());
    EXPECT_TRUE(edited->OkClick());
    QApplication::processEvents();
    EXPECT_EQ(w->CardCount(), 4);
    ASSERT_TRUE(manager_->ReloadContacts());
    std::vector<std::u16string> names;
    // Contacts() leaves out the own card, so three entries remain, each as "name/mobile".
    for (const auto& c : manager_->Contacts()) names.push_back(c->DisplayAs + u"/" + c->MPhone);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Anna/555", u"Bob/", u"Carl/"}));
}

}  // namespace

TEST_F(AddressBookWindows, CardsTakeADarkThemesColours) {
    add(u"Anna");
    const QPalette before = QApplication::palette();
    QPalette dark;
    for (auto role : {QPalette::Base, QPalette::AlternateBase, QPalette::Window, QPalette::Button})
        dark.setColor(role, QColor(0x2a, 0x2a, 0x2a));
    for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        dark.setColor(role, QColor(0xee, 0xee, 0xee));
    QApplication::setPalette(dark);
    TfrmCMMainUI* w = show();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->CardCount(), 2);
    // No selection and no current row, so the highlight colour does not cover the card being
    // measured.
    w->Cards()->clearSelection();
    w->Cards()->setCurrentRow(-1);
    QApplication::processEvents();
    const QImage shot = w->Cards()->viewport()->grab().toImage();
    const QRect card = w->Cards()->visualItemRect(w->Cards()->item(1));
    ASSERT_FALSE(card.isEmpty());
    // Inside the card's border, below its text: the card's own background.
    const QColor inside = shot.pixelColor(card.left() + 4, card.bottom() - 4);
    EXPECT_LT(inside.lightness(), 100) << inside.name().toStdString();
    // Its text is the theme's light text.
    int lightest = 0;
    // The lightest pixel anywhere in the card must be brighter than 180, which only the theme's
    // light text gives.
    for (int y = card.top(); y <= card.bottom(); ++y)
        for (int x = card.left(); x <= card.right(); ++x)
            lightest = std::max(lightest, shot.pixelColor(x, y).lightness());
    EXPECT_GT(lightest, 180);
    // The old palette is put back so later tests draw with it.
    QApplication::setPalette(before);
}

TEST_F(AddressBookWindows, ALanguageChangeRecaptionsTheOpenBookAndItsEditor) {
    TfrmCMMainUI* w = show();
    ASSERT_NE(w, nullptr);
    manager_->EditContact(std::make_shared<TimContact>(manager_->OwnContact()));
    auto* editor = VisibleTopLevel<TfrmEditContact>("TfrmEditContact");
    ASSERT_NE(editor, nullptr);
    auto lines = std::vector<std::string>{"1408=Carnet", "1415=Fichier", "1015=D'accord"};
    // Only these three strings change, so the assertions show that the open book and editor both
    // took the new texts.
    ombrix::LanguageStrings().SetLines(lines);
    AnnounceLanguageChange();
    EXPECT_EQ(w->windowTitle(), "Carnet");
    EXPECT_EQ(w->findChild<QMenu*>("menuItemFile")->title(), "Fichier");
    EXPECT_EQ(editor->findChild<QPushButton*>("btnOK")->text(), "D'accord");
    // English is loaded and announced again so later tests see the usual texts.
    LoadLanguageFile(OMBRIX_BIN_DIR "/English.lang", "", {});
    AnnounceLanguageChange();
}
