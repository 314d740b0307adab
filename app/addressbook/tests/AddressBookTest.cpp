/*
 * Checks the address book decisions with gtest. Table-driven tests cover pinyin initials, quick
 * jump, call entries, suggestions and the mailto URL. AddressBookFixture runs the editors, card
 * deletion and group edits against a scratch user database. For each test, the fixture opens that
 * database for kOwner in a fresh temporary folder, inserts the default groups and builds a
 * TContactMgmt over it that reports to RecordingViews. Tear-down deletes the folder.
 */
#include "addressbook/AddressBook.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "RecordingViews.h"
#include "ScratchUserData.h"
#include "appdb/UserData.h"
#include "foundation/Funbase.h"
#include "testsupport/TempDir.h"

namespace ombrix {
namespace {

constexpr int32_t kOwner = 5550001;

// Text source handed to the user data and the manager: any text id comes back as "text N", so
// expected strings such as "[text 1502]" name the id used.
std::string text(int id) {
    return "text " + std::to_string(id);
}

// Tests each range's bounds and the codes just outside them. This includes the unmapped stretch
// 0xD189..0xD1B8 between 'X' and 'Y' and the ASCII pair 0x4141.
TEST(Pinyin, RangeBoundsAndGaps) {
    struct Case {
        uint16_t code;
        char initial;
    } cases[] = {{0xB0A0, 0},   {0xB0A1, 'A'}, {0xB0C4, 'A'}, {0xB0C5, 'B'}, {0xB9FE, 'H'},
                 {0xBBF7, 'J'}, {0xC5B6, 'O'}, {0xD188, 'X'}, {0xD189, 0},   {0xD1B8, 0},
                 {0xD1B9, 'Y'}, {0xD4D1, 'Z'}, {0xD7F9, 'Z'}, {0xD7FA, 0},   {0x4141, 0}};
    for (const auto& c : cases) EXPECT_EQ(PinyinInitial(c.code), c.initial) << std::hex << c.code;

    // Empty, accented, ASCII and emoji first characters all give 0.
    struct Name {
        std::u16string name;
        char initial;
    } names[] = {{u"张三", 'Z'}, {u"王", 'W'}, {u"李", 'L'}, {u"啊", 'A'},
                 {u"", 0},       {u"é", 0},    {u"Anna", 0}, {u"\U0001F600", 0}};
    for (const auto& n : names)
        EXPECT_EQ(DisplayNameInitial(n.name), n.initial) << jx::Utf16ToUtf8(n.name);
}

// Index 3 starts in the 'A' range, so 'A' from focus 1 lands there before wrapping back to Anna.
// An empty name never matches, and '1' finds "10 Downing" by its first character.
TEST(QuickJump, LettersWrapAroundAndGb2312CardsCount) {
    const std::vector<std::u16string> cards = {u"10 Downing", u"Anna", u"bob", u"啊呀", u""};
    struct Case {
        int focused;
        char16_t key;
        int expected;
    } cases[] = {
        {-1, u'A', 1},          {1, u'A', 3}, {3, u'A', 1},  // Anna, the 0xB0A1 card, Anna again
        {-1, JumpKey(u'a'), 1},                              // a typed lower case
        {1, u'B', 2},           {2, u'B', 2},  // the only match is the focused card itself
        {3, u'1', 0},                          // the "123" button
        {2, u'Q', -1},                         // nothing: focus stays
    };
    for (const auto& c : cases)
        EXPECT_EQ(JumpTo(cards, c.focused, c.key), c.expected)
            << "from " << c.focused << " key " << static_cast<char>(c.key);
    EXPECT_EQ(JumpTo({}, -1, u'A'), -1);
}

TEST(CallMenus, EntriesInOrderWithTheirKinds) {
    TimContact mobileOnly;
    mobileOnly.MPhone = u"13800001111";
    auto e = CallEntries(mobileOnly);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].tag, 1);
    EXPECT_EQ(e[0].textId, 1411);
    EXPECT_EQ(e[0].number, "13800001111");
    EXPECT_EQ(NumberedCaption(0, u"Mobile 1"), u"(&0) Mobile 1");

    EXPECT_TRUE(CallEntries(TimContact{}).empty());

    TimContact all;
    all.UserID = 1511001;
    all.APhone = u"1";
    all.MPhone = u"2";
    all.CPhone = u"3";
    all.HPhone = u"4";
    all.FaxNumber = u"5";
    std::vector<int> tags, texts;
    for (const auto& x : CallEntries(all)) {
        tags.push_back(x.tag);
        texts.push_back(x.textId);
    }
    // Tags follow the field order, with APhone before MPhone, so they are not sorted while the
    // text ids are.
    EXPECT_EQ(tags, (std::vector<int>{0, 2, 1, 3, 4, 5}));
    EXPECT_EQ(texts, (std::vector<int>{1409, 1410, 1411, 1412, 1413, 1414}));
    EXPECT_EQ(CallEntries(all)[0].number, "1511001");
}

TEST(Suggestions, NamesAndCompanyInTheirOrder) {
    using V = std::vector<std::u16string>;
    EXPECT_EQ(SuggestDisplayAs(u"Li", u"Wei", u"Acme"),
              (V{u"Li, Wei", u"Wei Li", u"Acme", u"Li, Wei (Acme)", u"Acme (Li, Wei)"}));
    EXPECT_EQ(SuggestDisplayAs(u"", u"", u"Acme"), (V{u"Acme"}));
    EXPECT_EQ(SuggestDisplayAs(u"Li", u"", u""), (V{u"Li"}));
    EXPECT_EQ(SuggestDisplayAs(u"", u"Wei", u"Acme"),
              (V{u"Wei", u"Acme", u"Wei (Acme)", u"Acme (Wei)"}));
    EXPECT_TRUE(SuggestDisplayAs(u"", u"", u"").empty());
}

class AddressBookFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string tmpl = ombrix::testsupport::MakeTempFolder("addressbook");
        dir_ = tmpl;
        appdb::TUserData::Settings s = ombrix::testsupport::ScratchUserData(dir_, text);
        data_ = std::make_unique<appdb::TUserData>(s, nullptr);
        ASSERT_TRUE(data_->OpenUserDatabase(kOwner, "", true, false));
        data_->InsertDefaultGroups();  // as at the first login
        manager_ = std::make_unique<TContactMgmt>(kOwner, data_->Connection(), text, &views_);
    }
    // The manager is released before the user data whose Connection() it was built with; only then
    // is the folder removed.
    void TearDown() override {
        manager_.reset();
        data_.reset();
        std::filesystem::remove_all(dir_);
    }
    ContactPtr stored(const std::string& name) {
        auto c = std::make_shared<TimContact>();
        c->OwnerNuv = kOwner;
        c->DisplayAs = jx::Utf8ToUtf16(name);
        EXPECT_TRUE(manager_->AddContact(*c));
        return c;
    }
    size_t listed() {
        EXPECT_TRUE(manager_->ReloadContacts());
        return manager_->Contacts().size();
    }

    std::string dir_;
    RecordingViews views_;
    std::unique_ptr<appdb::TUserData> data_;
    std::unique_ptr<TContactMgmt> manager_;
};

// The own card sits between two others. Deletion runs last to first and leaves the own card in the
// database. After a reload Contacts() lists none of the three, so it counts only the other cards.
TEST_F(AddressBookFixture, DeletingThreeSelectedCardsKeepsTheOwnCard) {
    auto a = stored("Anna"), b = stored("Bob");
    const TimContact& own = manager_->OwnContact();
    std::vector<SelectedCard> cards = {{a->ContactID, false, a->DisplayAs},
                                       {own.ContactID, true, own.DisplayAs},
                                       {b->ContactID, false, b->DisplayAs}};
    auto out = DeleteCards(cards, [&](int32_t id) { return manager_->DeleteContact(id); });
    EXPECT_EQ(out.deleted, (std::vector<int32_t>{b->ContactID, a->ContactID}));
    EXPECT_EQ(out.keptOwnName, u"[text 1502]");
    EXPECT_TRUE(out.failed.empty());
    EXPECT_EQ(listed(), 0u);
    // A second TContactsDB on the same connection reads the own card back, showing it was not
    // deleted.
    TContactsDB again(kOwner, data_->Connection(), text);
    EXPECT_EQ(again.OwnContact().ContactID, own.ContactID);
}

TEST_F(AddressBookFixture, EditorOkNeedsADisplayNameAndAFailedSaveStaysOpen) {
    auto fresh = std::make_shared<TimContact>();
    fresh->OwnerNuv = kOwner;
    TContactEditorModel editor(*manager_, fresh, EditorMode::New);
    TimContact boxes = *fresh;
    EXPECT_EQ(editor.Ok(boxes), TContactEditorModel::Result::Close);  // nothing typed
    EXPECT_FALSE(editor.Saved());

    boxes.FirstName = u"Li";
    // A first name alone is a change without a display name, so OK refuses and closing would ask.
    EXPECT_EQ(editor.Ok(boxes), TContactEditorModel::Result::NeedDisplayName);
    EXPECT_EQ(editor.CloseQuery(boxes), TContactEditorModel::Result::Ask);
    boxes.DisplayAs = u"Li";
    EXPECT_EQ(editor.Ok(boxes), TContactEditorModel::Result::Close);
    EXPECT_TRUE(editor.Saved());
    EXPECT_NE(fresh->ContactID, 0);
    EXPECT_EQ(fresh->DisplayAs, u"Li");
    EXPECT_EQ(listed(), 1u);
    // Saved: a second OK or a close stores nothing more.
    EXPECT_EQ(editor.CloseQuery(TimContact{}), TContactEditorModel::Result::Close);

    // Editing a contact whose row is gone: the save fails and the editor stays open.
    auto copy = std::make_shared<TimContact>(*fresh);
    // Removing the row first makes UpdateContact fail in the Edit-mode editor, for both Ok and
    // AnswerYes.
    ASSERT_TRUE(manager_->DeleteContact(fresh->ContactID));
    TContactEditorModel stale(*manager_, copy, EditorMode::Edit);
    TimContact edited = *copy;
    edited.DisplayAs = u"Li Wei";
    EXPECT_EQ(stale.Ok(edited), TContactEditorModel::Result::SaveFailed);
    EXPECT_FALSE(stale.Saved());
    EXPECT_EQ(copy->DisplayAs, u"Li");  // the contact keeps its values
    EXPECT_EQ(stale.AnswerYes(edited), TContactEditorModel::Result::SaveFailed);
}

// Yes stores the boxes even with DisplayAs cleared, which OK would refuse. The row is read back by
// EntryID to check this.
TEST_F(AddressBookFixture, ClosingWithYesStoresEvenWithoutADisplayName) {
    auto c = stored("Anna");
    TContactEditorModel editor(*manager_, c, EditorMode::Edit);
    TimContact boxes = *c;
    EXPECT_EQ(editor.CloseQuery(boxes), TContactEditorModel::Result::Close);
    boxes.DisplayAs.clear();
    boxes.MPhone = u"123";
    ASSERT_EQ(editor.CloseQuery(boxes), TContactEditorModel::Result::Ask);
    EXPECT_EQ(editor.AnswerYes(boxes), TContactEditorModel::Result::Close);
    EXPECT_TRUE(editor.Saved());
    TimContact back;
    ASSERT_TRUE(manager_->Store().FindByEntryID(c->EntryID, back));
    EXPECT_EQ(back.MPhone, u"123");
    EXPECT_EQ(back.DisplayAs, u"");
}

// The own card is taken from the manager, so its UserID equals OwnerNuv. Group 1 sits at position
// 0, and positions -1 and Count() map back to group 1.
TEST_F(AddressBookFixture, OwnCardKeepsItsNumberAndGroupsMapToPositions) {
    auto own = std::make_shared<TimContact>(manager_->OwnContact());
    TContactEditorModel editor(*manager_, own, EditorMode::Edit);
    EXPECT_TRUE(editor.IsOwnCard());
    EXPECT_FALSE(editor.NumberEditable());
    auto other = stored("Bob");
    EXPECT_TRUE(TContactEditorModel(*manager_, other, EditorMode::Edit).NumberEditable());

    manager_->EditContact(other);  // reloads the groups
    int n = manager_->Groups().Count();
    ASSERT_GE(n, 1);
    EXPECT_EQ(editor.GroupIndexOf(1), 0);
    EXPECT_EQ(editor.GroupIndexOf(999), -1);
    EXPECT_EQ(editor.GroupIdAt(0), 1);
    EXPECT_EQ(editor.GroupIdAt(n), 1);  // the "edit groups" entry
    EXPECT_EQ(editor.GroupIdAt(-1), 1);
}

// Ids 0 and 1 are refused before any name check. A caption with quotes is stored and found as
// given. A group in use gives 1304 and stays until its member is moved to group 1.
TEST_F(AddressBookFixture, GroupEditorProtectsTheDefaultGroupAndUsedGroups) {
    TGroupEditorModel groups(*manager_);
    EXPECT_EQ(groups.Add(u""), 1301);
    EXPECT_EQ(groups.Replace(1, u"New name"), 1303);
    EXPECT_EQ(groups.Replace(0, u"New name"), 1303);
    EXPECT_EQ(groups.Delete(1), 1302);
    EXPECT_EQ(groups.Delete(0), 1302);
    EXPECT_FALSE(groups.Changed());

    ASSERT_EQ(groups.Add(u"Golf \"club\""), 0);
    EXPECT_TRUE(groups.Changed());
    int32_t golf = manager_->Store().FindGroupByCaption(u"Golf \"club\"");
    ASSERT_GT(golf, 1);
    EXPECT_EQ(groups.Replace(golf, u"Golf"), 0);
    EXPECT_EQ(manager_->Store().FindGroupByCaption(u"Golf"), golf);

    auto member = stored("Member");
    member->ContactGroup = golf;
    ASSERT_TRUE(manager_->UpdateContact(*member));
    EXPECT_EQ(groups.Delete(golf), 1304);
    EXPECT_EQ(manager_->Store().FindGroupByCaption(u"Golf"), golf);
    member->ContactGroup = 1;
    ASSERT_TRUE(manager_->UpdateContact(*member));
    EXPECT_EQ(groups.Delete(golf), 0);
    EXPECT_EQ(manager_->Store().FindGroupByCaption(u"Golf"), 0);
}

// No Yes is simulated here, so the test calls NewContact with the recorded number itself. The
// editor then opens in New mode with the number as APhone and the owner set.
TEST_F(AddressBookFixture, QuestionAfterATypedCallOpensTheEditorWithTheNumber) {
    std::string number = "008613800001111";
    manager_->AskAddContact(number);
    number.assign("overwritten");  // the window holds its own copy
    ASSERT_EQ(views_.asked.size(), 1u);
    EXPECT_EQ(views_.asked[0], "008613800001111");
    manager_->NewContact(jx::Utf8ToUtf16(views_.asked[0]));
    ASSERT_EQ(views_.opened.size(), 1u);
    EXPECT_EQ(views_.opened[0].second, EditorMode::New);
    EXPECT_EQ(views_.opened[0].first->APhone, u"008613800001111");
    EXPECT_EQ(views_.opened[0].first->OwnerNuv, kOwner);
}

}  // namespace
}  // namespace ombrix

namespace ombrix {
namespace {

// Short addresses give the bare scheme. Longer ones keep no raw '?', '=' or '&', so no query part
// can be formed from the address.
TEST(MailTo, AddressCannotAddHeaders) {
    EXPECT_EQ(MailToUrl(u"a@b"), "mailto:");
    EXPECT_EQ(MailToUrl(u"li@example.com"), "mailto:li%40example.com");
    EXPECT_EQ(MailToUrl(u"x@y.z?bcc=evil@x&body=hi"),
              "mailto:x%40y.z%3Fbcc%3Devil%40x%26body%3Dhi");
}

}  // namespace
}  // namespace ombrix
