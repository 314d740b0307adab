/*
 * Tests TContactsDB and TContactMgmt against a real user database, created afresh in a temporary
 * folder for each fixture test. The fixture's text function answers every id with "text <id>", so
 * a test can tell which language text reached a record or a window. The store tests cover the
 * field table against the actual schema, the own record, insert and update rules, groups,
 * EntryIDs, bound hostile text, and error reporting after tables are dropped. The manager tests
 * replace the windows with fakes that record each call in a shared log, and check that the list,
 * the window, the editors and the change events move together.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "ScratchUserData.h"
#include "appdb/UserData.h"
#include "contacts/ContactFields.h"
#include "contacts/ContactMgmt.h"
#include "foundation/Funbase.h"
#include "testsupport/TempDir.h"

namespace ombrix {
namespace {

// The owner number of every fixture database; person() puts it into OwnerNuv, so LoadContacts
// lists the contacts made here.
constexpr int32_t kOwner = 5550001;

// A real, keyed User.dat made from the template.
class ContactsFixture : public ::testing::Test {
protected:
    // Each test gets its own folder and a freshly opened user database for kOwner; the ASSERT
    // stops the test if the database cannot be opened.
    void SetUp() override {
        const std::string tmpl = ombrix::testsupport::MakeTempFolder("contacts");
        dir_ = tmpl;
        appdb::TUserData::Settings s = ombrix::testsupport::ScratchUserData(dir_, text);
        data_ = std::make_unique<appdb::TUserData>(s, nullptr);
        ASSERT_TRUE(data_->OpenUserDatabase(kOwner, "", true, false));
    }
    void TearDown() override {
        // The user data is destroyed before the folder it lives in is removed.
        data_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Answers each text id with its number, so id 1502 gives "text 1502", which the own-record
    // checks expect in DisplayAs and Alias.
    static std::string text(int id) { return "text " + std::to_string(id); }
    appdb::Database& db() { return data_->Connection(); }
    // Runs a scalar query with one parameter; returns -1 when the query yields no row.
    int64_t count(const std::string& sql, int64_t arg) {
        auto s = db().prepare(sql);
        s.bind(1, arg);
        return s.step() ? s.getInt(0) : -1;
    }

    std::string dir_;
    std::unique_ptr<appdb::TUserData> data_;
};

// UserID defaults to 0, APhone is fixed, and OwnerNuv is kOwner, so the contact belongs to the
// fixture's owner.
TimContact person(const std::string& name, int32_t userId = 0) {
    TimContact c;
    c.OwnerNuv = kOwner;
    c.UserID = userId;
    c.DisplayAs = jx::Utf8ToUtf16(name);
    c.APhone = u"5551234";
    return c;
}

// The field table and the table in a new user database name the same columns,
// in the same order, with the same lengths.
TEST_F(ContactsFixture, FieldTableIsTheDatabaseTable) {
    std::vector<std::pair<std::string, int>> declared;
    auto info = db().prepare("pragma table_info(Contacts)");
    while (info.step()) {
        std::string type = info.getText(2);
        int length = type.rfind("varchar(", 0) == 0 ? std::stoi(type.substr(8)) : 0;
        declared.emplace_back(info.getText(1), length);
    }
    std::vector<std::pair<std::string, int>> table;
    for (const auto& f : ContactFields()) table.emplace_back(f.column, f.maxLength);
    // The vectors are compared whole, so a missing, extra, reordered or differently sized column
    // fails the test.
    EXPECT_EQ(table, declared);

    // Every column an insert writes comes back as written.
    TContactsDB store(kOwner, db(), text);
    TimContact c;
    c.OwnerNuv = kOwner;
    // Each text member gets its column name plus " value", so a value written to the wrong column
    // comes back under the wrong name and SameAs fails.
    for (const auto& f : ContactFields())
        if (auto member = f.Text()) c.*member = jx::Utf8ToUtf16(std::string(f.column) + " value");
    c.Alias = u"Alias value";
    // Non-default numbers make the integer columns part of the round trip too.
    c.UserID = 77;
    c.ContactGroup = 2;
    ASSERT_NE(store.InsertContact(c), 0);
    TimContact back;
    // The EntryID was generated when c was constructed, so this finds the row just inserted.
    ASSERT_TRUE(store.FindByEntryID(c.EntryID, back));
    EXPECT_TRUE(back.SameAs(c));
}

TEST_F(ContactsFixture, FirstLoginMakesExactlyOneOwnRecordThatIsNeverListed) {
    // The first round creates the own record. The second constructs a new store on the same
    // database and must find that record rather than make another, as the count below checks.
    for (int round = 0; round < 2; ++round) {
        TContactsDB store(kOwner, db(), text);
        EXPECT_EQ(store.OwnContact().UserID, kOwner);
        EXPECT_EQ(store.OwnContact().OwnerNuv, kOwner);
        EXPECT_EQ(store.OwnContact().DisplayAs, u"text 1502");
        EXPECT_EQ(store.OwnContact().Remark, u"text 1503");
        EXPECT_EQ(store.OwnContact().Alias, u"text 1502");
        EXPECT_EQ(store.OwnContact().AliasKey, std::to_string(kOwner));
        EXPECT_NE(store.OwnContact().ContactID, 0);
        ContactList list;
        ASSERT_TRUE(store.LoadContacts(list));
        EXPECT_TRUE(list.empty());
    }
    EXPECT_EQ(count("select count(*) from Contacts where UserID = ?1", kOwner), 1);
}

TEST_F(ContactsFixture, InsertUpdateAndListFollowTheTableRules) {
    TContactsDB store(kOwner, db(), text);
    // a has no alias and non-default friend values, so it tests the alias fallback and, later,
    // that an update keeps the friend columns.
    TimContact a = person("Bertha");
    a.IsFriend = true;
    a.FriendGroup = 7;
    ASSERT_NE(store.InsertContact(a), 0) << store.LastError();
    TimContact b = person("Anton", 1234);
    b.Alias = u"Toni";
    ASSERT_NE(store.InsertContact(b), 0);

    // An empty alias is stored as the shown name.
    TimContact found;
    // a's alias was empty, so the stored alias is its DisplayAs.
    ASSERT_TRUE(store.FindByEntryID(a.EntryID, found));
    EXPECT_EQ(found.Alias, u"Bertha");
    EXPECT_EQ(found.ContactID, a.ContactID);

    // An update leaves IsFriend and FriendGroup as the table has them.
    found.IsFriend = false;
    found.FriendGroup = 2;
    found.DisplayAs = u"Bertha B.";
    found.Alias.clear();
    ASSERT_TRUE(store.UpdateContact(found));
    TimContact again;
    ASSERT_TRUE(store.FindByEntryID(a.EntryID, again));
    EXPECT_TRUE(again.IsFriend);
    EXPECT_EQ(again.FriendGroup, 7);
    EXPECT_EQ(again.Alias, u"Bertha B.");

    // A row with a null UserID is not listed; the rest come by DisplayAs.
    db().exec("update Contacts set UserID = NULL where DisplayAs = 'Bertha B.'");
    TimContact c = person("Carl", 99);
    store.InsertContact(c);
    ContactList list;
    ASSERT_TRUE(store.LoadContacts(list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->DisplayAs, u"Anton");
    EXPECT_EQ(list[0]->Alias, u"Toni");
    EXPECT_EQ(list[1]->DisplayAs, u"Carl");

    // A contact that is gone cannot be updated, and says why.
    ASSERT_TRUE(store.DeleteContact(b.ContactID));
    EXPECT_FALSE(store.UpdateContact(b));
    EXPECT_FALSE(store.LastError().empty());
    EXPECT_FALSE(store.FindByEntryID(b.EntryID, found));
}

TEST_F(ContactsFixture, UpdatingTheOwnRecordRefreshesItInMemory) {
    TContactsDB store(kOwner, db(), text);
    // This is a copy of the own record. Updating it by its ContactID must refresh the store's
    // in-memory record as well.
    TimContact own = store.OwnContact();
    own.DisplayAs = u"Me myself";
    ASSERT_TRUE(store.UpdateContact(own));
    EXPECT_EQ(store.OwnContact().DisplayAs, u"Me myself");
    // A second store reads the own row back from the database, which shows the change was stored
    // and not only kept in memory.
    TContactsDB reopened(kOwner, db(), text);
    EXPECT_EQ(reopened.OwnContact().DisplayAs, u"Me myself");
    EXPECT_TRUE(reopened.OwnContact().SameAs(store.OwnContact()));
}

TEST_F(ContactsFixture, GroupInUseIsKeptUntilItsLastContactMoves) {
    TContactsDB store(kOwner, db(), text);
    // Group numbers are max + 1, so Work follows Home directly.
    int32_t home = store.AddGroup(u"Home");
    int32_t g = store.AddGroup(u"Work");
    ASSERT_GT(home, 0);
    ASSERT_EQ(g, home + 1);
    EXPECT_EQ(store.AddGroup(u""), 0);
    EXPECT_EQ(store.FindGroupByCaption(u"Work"), g);
    EXPECT_EQ(store.FindGroupByCaption(u""), 0);
    TimContact c = person("Dora");
    c.ContactGroup = g;
    ASSERT_NE(store.InsertContact(c), 0);

    // A group still used by Dora is refused, and the empty error marks this as a refusal rather
    // than a failure.
    EXPECT_FALSE(store.DeleteGroup(g));
    EXPECT_TRUE(store.LastError().empty());  // refused, not failed
    EXPECT_EQ(store.FindGroupByCaption(u"Work"), g);

    // Moving the last contact out of the group lets it be deleted.
    c.ContactGroup = home;
    ASSERT_TRUE(store.UpdateContact(c));
    EXPECT_TRUE(store.DeleteGroup(g));
    EXPECT_EQ(store.FindGroupByCaption(u"Work"), 0);
}

TEST(ContactEntryId, FreshIdsDifferAndHaveTheFixedForm) {
    TimContact a, b;
    for (const TimContact* c : {&a, &b}) {
        // 48 characters: the 16-character prefix plus 32 upper-case hex digits.
        EXPECT_EQ(c->EntryID.size(), 48u);
        EXPECT_EQ(c->EntryID.rfind("0000000040F2DB8C", 0), 0u);
        EXPECT_EQ(c->EntryID.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    }
    EXPECT_NE(a.EntryID, b.EntryID);
    TimContact copy;
    // Assign copies every member, and SameAs notices a change in a single text.
    copy.Assign(a);
    EXPECT_TRUE(copy.SameAs(a));
    copy.Remark = u"x";
    EXPECT_FALSE(copy.SameAs(a));
}

TEST_F(ContactsFixture, RowWithoutEntryIdGetsOneInMemoryOnly) {
    TContactsDB store(kOwner, db(), text);
    TimContact c = person("Eve", 42);
    store.InsertContact(c);
    // The EntryID is cleared directly in SQL, bypassing the store.
    db().exec("update Contacts set EntryID = NULL where UserID = 42");
    ContactList list;
    ASSERT_TRUE(store.LoadContacts(list));
    ASSERT_EQ(list.size(), 1u);
    // The loaded contact carries a 48-character EntryID made in memory, while the row keeps its
    // null, as the count checks.
    EXPECT_EQ(list[0]->EntryID.size(), 48u);
    EXPECT_EQ(count("select count(*) from Contacts where UserID = ?1 and EntryID is null", 42), 1);
}

// Hostile text stays data in every statement that takes text.
TEST_F(ContactsFixture, HostileTextStaysData) {
    // The texts hold quotes, LIKE wildcards, SQL fragments, a backslash and multibyte UTF-8.
    const std::vector<std::string> texts = {
        "O'Brien",
        "say \"hi\"",
        "100% _sure_",
        "x'; drop table Contacts; --",
        "\" or 1=1 --",
        "back\\slash",
        "\xe4\xbd\xa0\xe5\xa5\xbd",  // two CJK characters
    };
    TContactsDB store(kOwner, db(), text);
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        TimContact c = person(t, 7);
        c.Remark = jx::Utf8ToUtf16(t);
        // The EntryID also carries the text, so the lookup by EntryID binds it as well.
        c.EntryID = TimContact::kEntryIdPrefix + t;
        ASSERT_NE(store.InsertContact(c), 0) << store.LastError();
        TimContact back;
        ASSERT_TRUE(store.FindByEntryID(c.EntryID, back));
        EXPECT_EQ(jx::Utf16ToUtf8(back.DisplayAs), t);
        EXPECT_EQ(jx::Utf16ToUtf8(back.Remark), t);

        // Adding, finding and renaming a group all bind the same text.
        int32_t g = store.AddGroup(jx::Utf8ToUtf16(t));
        ASSERT_GT(g, 0) << store.LastError();
        EXPECT_EQ(store.FindGroupByCaption(jx::Utf8ToUtf16(t)), g);
        EXPECT_TRUE(store.RenameGroup(g, jx::Utf8ToUtf16(t + "!")));
        EXPECT_EQ(store.FindGroupByCaption(jx::Utf8ToUtf16(t + "!")), g);
    }
    // Nothing matched more than it should: a LIKE-ish caption finds no other group.
    EXPECT_EQ(store.FindGroupByCaption(u"%"), 0);
    ContactList list;
    ASSERT_TRUE(store.LoadContacts(list));
    // Every contact is listed, and the Contacts table survived the text that names a drop.
    EXPECT_EQ(list.size(), texts.size());
    EXPECT_TRUE(db().tableExists("Contacts"));
}

TEST_F(ContactsFixture, DatabaseErrorsAreReportedNotThrown) {
    TContactsDB store(kOwner, db(), text);
    TimContact c = person("Fred", 5);
    ASSERT_NE(store.InsertContact(c), 0);
    // Dropping both tables makes every later statement throw inside guarded.
    db().exec("drop table Contacts; drop table ContactGroup");

    TimContact d = person("Gina");
    EXPECT_EQ(store.InsertContact(d), 0);
    EXPECT_NE(store.LastError().find("insert contact"), std::string::npos) << store.LastError();
    EXPECT_FALSE(store.UpdateContact(c));
    EXPECT_FALSE(store.DeleteContact(c.ContactID));
    EXPECT_FALSE(store.LastError().empty());
    // The list and the group list start with entries, to show that a failed load empties them.
    ContactList list{std::make_shared<TimContact>()};
    EXPECT_FALSE(store.LoadContacts(list));
    EXPECT_TRUE(list.empty());
    appdb::TNNameCodeList groups;
    groups.Add(u"stale", u"9");
    EXPECT_FALSE(store.LoadGroups(groups));
    EXPECT_EQ(groups.Count(), 0);
    EXPECT_EQ(store.AddGroup(u"New"), 0);
    EXPECT_FALSE(store.RenameGroup(1, u"x"));
    EXPECT_FALSE(store.DeleteGroup(1));
    EXPECT_FALSE(store.LastError().empty());
    EXPECT_EQ(store.FindGroupByCaption(u"x"), 0);
    EXPECT_FALSE(store.FindByEntryID(c.EntryID, d));
    // Loading the own record also reports failure instead of throwing.
    EXPECT_FALSE(store.LoadOwnContact());
}

// ---- the manager with stand-in windows ---------------------------------

struct FakeEditor : IContactEditor {
    TContactMgmt* manager = nullptr;
    ContactPtr contact;
    EditorMode mode{};
    bool appOwned = false, shown = false;
    void ShowEditor() override { shown = true; }
    // Closing reports an unsaved close to the manager, as an editor must before it goes away.
    void CloseEditor() override { manager->EditorClosed(this, false); }
};

struct FakeWindow : IAddressBookWindow {
    // The log belongs to FakeViews, which outlives every window it creates.
    std::vector<std::string>* log;
    explicit FakeWindow(std::vector<std::string>* l) : log(l) {}
    void SetCaption(const std::u16string& c) override {
        log->push_back("caption " + jx::Utf16ToUtf8(c));
    }
    void SetBusy(bool b) override { log->push_back(b ? "busy" : "idle"); }
    void ClearCards() override { log->push_back("clear"); }
    void ShowOwnerCard(const TimContact& c) override {
        log->push_back("own " + jx::Utf16ToUtf8(c.DisplayAs));
    }
    void AddCard(const ContactPtr& c) override {
        log->push_back("card " + jx::Utf16ToUtf8(c->DisplayAs));
    }
    void RefreshCard(const ContactPtr& c) override {
        log->push_back("refresh " + jx::Utf16ToUtf8(c->DisplayAs));
    }
    void RemoveCard(int32_t id) override { log->push_back("remove " + std::to_string(id)); }
    void ShowWindow() override { log->push_back("show"); }
    void AskAddContact(std::string n) override { log->push_back("ask " + n); }
};

struct FakeViews : IContactViews {
    std::vector<std::string> log;
    // The editors stay owned here after the manager has forgotten them, so a test can still read
    // their contact and mode after closing.
    std::vector<std::unique_ptr<FakeEditor>> editors;
    std::unique_ptr<IAddressBookWindow> CreateAddressBook(TContactMgmt&) override {
        return std::make_unique<FakeWindow>(&log);
    }
    IContactEditor* CreateEditor(TContactMgmt& m, ContactPtr c, EditorMode mode,
                                 bool appOwned) override {
        auto e = std::make_unique<FakeEditor>();
        e->manager = &m;
        e->contact = std::move(c);
        e->mode = mode;
        e->appOwned = appOwned;
        editors.push_back(std::move(e));
        return editors.back().get();
    }
};

TEST_F(ContactsFixture, ManagerKeepsListWindowAndEditorsInStep) {
    // views is declared outside the inner block, so the editors outlive the manager and the final
    // check can still read their contacts.
    FakeViews views;
    std::vector<std::pair<int32_t, int32_t>> changes;
    {
        TContactMgmt mgmt(kOwner, db(), text, &views);
        // The handler is set before the seed is added; the expected events at the end have no
        // entry for that add.
        mgmt.OnContactChanged = [&](int32_t id, int32_t user) { changes.emplace_back(id, user); };
        TimContact seed = person("Anton", 11);
        ASSERT_TRUE(mgmt.AddContact(seed));
        mgmt.ShowAddressBook();
        // Expected order: caption, busy cursor, cleared cards, the owner's card, one card per
        // contact, idle cursor, then the window.
        EXPECT_EQ(views.log,
                  (std::vector<std::string>{"caption text 1408", "busy", "clear", "own text 1502",
                                            "card Anton", "idle", "show"}));
        views.log.clear();

        // A new contact saved by its editor joins the list and the window.
        mgmt.NewContact(u"5559876");
        ASSERT_EQ(views.editors.size(), 1u);
        FakeEditor& add = *views.editors[0];
        EXPECT_EQ(add.mode, EditorMode::New);
        EXPECT_FALSE(add.appOwned);
        EXPECT_TRUE(add.shown);
        EXPECT_EQ(add.contact->APhone, u"5559876");
        EXPECT_EQ(add.contact->OwnerNuv, kOwner);
        add.contact->DisplayAs = u"Berta";
        add.contact->UserID = 12;
        ASSERT_TRUE(mgmt.AddContact(*add.contact));
        // Once a saved new editor closes, the contact is listed after Anton and its card is added.
        // Neither call logs anything else to the window.
        mgmt.EditorClosed(&add, true);
        EXPECT_EQ(mgmt.IndexOfContact(add.contact->ContactID), 1);
        EXPECT_EQ(views.log, std::vector<std::string>{"card Berta"});

        // An unsaved new contact is dropped.
        mgmt.NewContact(u"1");
        // An unsaved close leaves the list at two contacts.
        mgmt.EditorClosed(views.editors[1].get(), false);
        EXPECT_EQ(mgmt.Contacts().size(), 2u);

        // Edit mode works on the listed contact itself.
        ContactPtr anton = mgmt.Contacts()[0];
        mgmt.EditContact(anton);
        // The editor holds the listed contact itself, so its edits change the listed object
        // directly.
        EXPECT_EQ(views.editors[2]->contact, anton);
        EXPECT_TRUE(views.editors[2]->appOwned);
        mgmt.EditorClosed(views.editors[2].get(), true);
        EXPECT_EQ(views.log.back(), "refresh Anton");
        // A null contact opens no editor, so the count stays at three.
        mgmt.EditContact(nullptr);
        EXPECT_EQ(views.editors.size(), 3u);

        ASSERT_TRUE(mgmt.DeleteContact(anton->ContactID));
        EXPECT_EQ(mgmt.IndexOfContact(anton->ContactID), -1);
        EXPECT_EQ(views.log.back(), "remove " + std::to_string(anton->ContactID));

        std::string number = "0044123";
        // The window gets its own copy, so changing number afterwards leaves the logged text as it
        // was.
        mgmt.AskAddContact(number);
        number = "changed";
        EXPECT_EQ(views.log.back(), "ask 0044123");

        std::u16string calledName;
        std::string calledNumber;
        mgmt.OnCallContact = [&](int32_t, const std::u16string& n, const std::string& num) {
            calledName = n;
            calledNumber = num;
        };
        // The name given here as UTF-8 arrives as UTF-16 in the event.
        mgmt.CallContact(12, "Berta", "5559876");
        EXPECT_EQ(calledName, u"Berta");
        EXPECT_EQ(calledNumber, "5559876");

        // Groups: the list follows every change; a group in use is refused.
        int32_t g = mgmt.AddGroup(u"Friends & \"Family\"");
        std::vector<std::u16string> names;
        mgmt.GetGroupNames(false, names);
        EXPECT_EQ(names.back(), u"Friends & \"Family\"");
        EXPECT_TRUE(mgmt.RenameGroup(g, u"Kin"));
        mgmt.GetGroupNames(false, names);
        EXPECT_EQ(names.back(), u"Kin");
        std::vector<std::u16string> untouched{u"keep"};
        // With skip true, the vector passed in is left unchanged.
        mgmt.GetGroupNames(true, untouched);
        EXPECT_EQ(untouched, std::vector<std::u16string>{u"keep"});

        // An editor still open at the end is closed by the manager.
        mgmt.NewContact(u"2");
    }
    // Exactly three events, in order: Berta with user 12 when saved, Anton with 11 after his edit,
    // and Anton with 0 after his delete.
    EXPECT_EQ((changes), (std::vector<std::pair<int32_t, int32_t>>{
                             {views.editors[0]->contact->ContactID, 12},
                             {views.editors[2]->contact->ContactID, 11},
                             {views.editors[2]->contact->ContactID, 0}}));
}

TEST_F(ContactsFixture, ManagerReportsStoreFailures) {
    // Null views: the manager runs without any windows.
    TContactMgmt mgmt(kOwner, db(), text, nullptr);
    db().exec("drop table Contacts");
    TimContact c = person("Hans");
    EXPECT_FALSE(mgmt.AddContact(c));
    EXPECT_FALSE(mgmt.LastError().empty());
    EXPECT_FALSE(mgmt.DeleteContact(3));
    EXPECT_FALSE(mgmt.ReloadContacts());
    db().exec("drop table ContactGroup");
    // With ContactGroup also gone, the manager returns 0 and passes the store's "add group"
    // message through LastError().
    EXPECT_EQ(mgmt.AddGroup(u"x"), 0);
    EXPECT_NE(mgmt.LastError().find("add group"), std::string::npos) << mgmt.LastError();
    mgmt.ShowAddressBook();  // no windows, no crash
}

}  // namespace
}  // namespace ombrix
