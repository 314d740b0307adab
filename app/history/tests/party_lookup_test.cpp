/*
 * Tests TPartyLookup against FakeDirectory, an in-memory IPartyDirectory. The fake records each
 * number search as a source letter, '=' for exact or '~' for ending, and the number, which lets
 * tests check the search order: friends before contacts, exact before ending, the variants with
 * and without a leading 0, and exact-only search for short numbers. SqlLookup then runs the same
 * lookup through SqlPartyDirectory on a scratch user database seeded with two friends, the owner's
 * own profile and contacts of two owners. It checks owner filtering and that wildcard and quote
 * characters in a number match only as literal text.
 */
#include <gtest/gtest.h>

#include "history/PartyLookup.h"

namespace ombrix {
namespace {

// Rows in memory; records every number search it is asked.
class FakeDirectory : public IPartyDirectory {
public:
    std::vector<PartyRow> friends, contacts;
    std::vector<std::string> searches;

    std::optional<PartyRow> FriendById(std::int32_t, std::int32_t id) override {
        return ById(friends, id);
    }
    std::optional<PartyRow> FriendByNumber(std::int32_t, const std::string& n, bool e) override {
        // "F=" marks an exact friend search and "F~" an ending one; TrunkZero compares these
        // strings.
        searches.push_back("F" + std::string(e ? "~" : "=") + n);
        return ByNumber(friends, n, e);
    }
    std::optional<PartyRow> ContactById(std::int32_t, std::int32_t id) override {
        return ById(contacts, id);
    }
    std::optional<PartyRow> ContactByNumber(std::int32_t, const std::string& n, bool e) override {
        searches.push_back("C" + std::string(e ? "~" : "=") + n);
        return ByNumber(contacts, n, e);
    }

private:
    // Ignores the owner; returns the first row whose id equals the one asked for.
    static std::optional<PartyRow> ById(const std::vector<PartyRow>& rows, std::int32_t id) {
        for (const auto& r : rows) {
            if (r.id == id) return r;
        }
        return std::nullopt;
    }
    static std::optional<PartyRow> ByNumber(const std::vector<PartyRow>& rows, const std::string& n,
                                            bool ending) {
        for (const auto& r : rows) {
            for (const std::string* c :
                 {&r.userId, &r.aPhone, &r.mPhone, &r.cPhone, &r.hPhone, &r.faxNumber}) {
                // Checks the same six columns as the SQL, in the same order, and returns the first
                // row with any hit, as the id-ordered SQL does.
                if (ending ? (c->size() >= n.size() && c->ends_with(n)) : *c == n) return r;
            }
        }
        return std::nullopt;
    }
};

// The id doubles as UserID text; every phone column stays empty.
PartyRow Friend(std::int32_t id, std::string display, std::string alias, std::string user) {
    PartyRow r;
    r.id = id;
    r.userId = std::to_string(id);
    r.displayAs = std::move(display);
    r.alias = std::move(alias);
    r.userName = std::move(user);
    return r;
}

TEST(PartyLookup, FriendNameChoice) {
    FakeDirectory dir;
    dir.friends = {Friend(1001, "Shown", "Al", "User"), Friend(1002, "", "", "User2"),
                   Friend(1003, "", "", "")};
    TPartyLookup lookup(1, dir);
    TPartyInfo info;
    // Found by id; the name comes from DisplayAs, and the number stays as passed in even though it
    // matches no column.
    ASSERT_TRUE(lookup.Lookup(1001, "x", info));
    EXPECT_EQ(info.name, "Shown");
    EXPECT_EQ(info.source, kPartyFriend);
    EXPECT_EQ(info.number, "x");
    // With DisplayAs and Alias empty, the name is the UserName; the number equals the UserID text,
    // giving number type 1.
    ASSERT_TRUE(lookup.Lookup(1002, "1002", info));
    EXPECT_EQ(info.name, "User2");
    EXPECT_EQ(info.numberType, 1);
    // Id 0 finds nothing by id, so the number search finds the row through its UserID; with every
    // name empty the name is "1003", the same text as the number and the UserID.
    ASSERT_TRUE(lookup.Lookup(0, "1003", info));
    EXPECT_EQ(info.name, "1003");
    EXPECT_EQ(info.id, 1003);
}

TEST(PartyLookup, NotFoundDescribesTheTypedNumber) {
    FakeDirectory dir;
    TPartyLookup lookup(1, dir);
    TPartyInfo info;
    // Preset so the test shows that a failed lookup resets the id to 0.
    info.id = 99;
    EXPECT_FALSE(lookup.Lookup(0, "12345678", info));
    EXPECT_EQ(info.id, 0);
    EXPECT_EQ(info.name, "12345678");
    EXPECT_EQ(info.number, "12345678");
    EXPECT_EQ(info.numberType, 0);
    EXPECT_EQ(info.source, kPartyTyped);
}

TEST(PartyLookup, TrunkZeroHandling) {
    struct Case {
        const char* number;
        std::vector<std::string> friendSearches;
    } cases[] = {
        // 13...: tried as passed, then with a 0 in front.
        {"13812345678", {"F=13812345678", "F~13812345678", "F=013812345678", "F~013812345678"}},
        // 013...: tried without the 0 first, then as passed in.
        {"013812345678", {"F=13812345678", "F~13812345678", "F=013812345678", "F~013812345678"}},
        // Others once; short numbers only exactly.
        {"5550100", {"F=5550100", "F~5550100"}},
        {"555", {"F=555"}},
    };
    for (const Case& c : cases) {
        FakeDirectory dir;
        TPartyLookup lookup(1, dir);
        TPartyInfo info;
        EXPECT_FALSE(lookup.Lookup(0, c.number, info));
        std::vector<std::string> friendSearches;
        for (const auto& s : dir.searches) {
            // Keeps only the friend searches in the order they were made.
            if (s[0] == 'F') friendSearches.push_back(s);
        }
        EXPECT_EQ(friendSearches, c.friendSearches) << c.number;
        // Contacts get as many searches as friends; for example, "555" gives one friend and one
        // contact search, 2 in all.
        EXPECT_EQ(dir.searches.size(), 2 * c.friendSearches.size()) << c.number;
    }
}

TEST(PartyLookup, ContactFoundByEndingMatch) {
    FakeDirectory dir;
    PartyRow contact;
    contact.id = 77;
    contact.displayAs = "Chen";
    // Stored with a longer prefix, so only an ending match on the 11-digit number can find it.
    contact.mPhone = "008613812345678";
    dir.contacts = {contact};
    TPartyLookup lookup(1, dir);
    TPartyInfo info;
    ASSERT_TRUE(lookup.Lookup(0, "13812345678", info));
    EXPECT_EQ(info.id, 77);
    EXPECT_EQ(info.name, "Chen");
    EXPECT_EQ(info.numberType, 0);  // found only by the ending
    EXPECT_EQ(info.source, kPartyContact);

    // Now HPhone matches the number with its leading 0 removed exactly, so the exact search finds
    // it before any ending search; the reported number stays the text passed in.
    contact.hPhone = "13812345678";
    dir.contacts = {contact};
    ASSERT_TRUE(lookup.Lookup(0, "013812345678", info));
    EXPECT_EQ(info.numberType, 5);  // HPhone equals the tried text
    EXPECT_EQ(info.number, "013812345678");
}

TEST(PartyLookup, FriendsComeBeforeContacts) {
    FakeDirectory dir;
    PartyRow f = Friend(2001, "Friend", "", "");
    f.aPhone = "5551234";
    PartyRow c;
    c.id = 9;
    c.displayAs = "Contact";
    c.aPhone = "5551234";
    dir.friends = {f};
    dir.contacts = {c};
    TPartyLookup lookup(1, dir);
    TPartyInfo info;
    // The friend wins even though a contact has the same APhone; number type 2 is APhone.
    ASSERT_TRUE(lookup.Lookup(0, "5551234", info));
    EXPECT_EQ(info.name, "Friend");
    EXPECT_EQ(info.numberType, 2);
    // An id that isn't a friend but is a contact.
    ASSERT_TRUE(lookup.Lookup(9, "nothing", info));
    EXPECT_EQ(info.name, "Contact");
}

}  // namespace
}  // namespace ombrix

// ---- on a real user database ----------------------------------------------

#include <filesystem>

#include "ScratchUserData.h"
#include "appdb/UserData.h"
#include "history/SqlPartyDirectory.h"
#include "testsupport/TempDir.h"

namespace ombrix {
namespace {

class SqlLookup : public ::testing::Test {
protected:
    static constexpr std::int32_t kOwner = 5550001;

    void SetUp() override {
        const std::string tmpl = ombrix::testsupport::MakeTempFolder("lookup");
        dir_ = tmpl;
        data_ = std::make_unique<appdb::TUserData>(
            ombrix::testsupport::ScratchUserData(dir_, nullptr), nullptr);
        ASSERT_TRUE(data_->OpenUserDatabase(kOwner, "", true, false));
        auto& db = data_->Connection();
        // Binds every argument as text, in order, to ?1, ?2 and so on, then runs the statement.
        auto exec = [&](const std::string& sql, std::vector<std::string> args) {
            appdb::Statement st(db, sql);
            for (std::size_t i = 0; i < args.size(); ++i) st.bind(static_cast<int>(i + 1), args[i]);
            st.run();
        };
        const std::string owner = std::to_string(kOwner);
        // Two friends and the owner's own profile.
        exec(
            "insert into nuvFriendList (OwnerNuv, UserID, GroupID, DisplayAs) values (?1, ?2, 1, "
            "?3)",
            {owner, "7001", "Shown Name"});
        exec(
            "insert into nuvFriendList (OwnerNuv, UserID, GroupID, DisplayAs) values (?1, ?2, 1, "
            "?3)",
            {owner, "7002", ""});
        exec(
            "insert into nuvFriends (OwnerNuv, UserID, UserName, Alias, APhone) values (?1, ?2, "
            "?3, ?4, ?5)",
            {owner, "7001", "u7001", "a7001", "5551111"});
        exec(
            "insert into nuvFriends (OwnerNuv, UserID, UserName, Alias, HPhone) values (?1, ?2, "
            "?3, '', ?4)",
            {owner, "7002", "u7002", "5552222"});
        // The owner's own profile: UserID equals OwnerNuv and it has no friend-list row, so only
        // the view's second branch returns it.
        exec(
            "insert into nuvFriends (OwnerNuv, UserID, UserName, Alias) values (?1, ?1, 'me', "
            "'Me')",
            {owner});
        exec("insert into Contacts (OwnerNuv, UserID, DisplayAs, MPhone) values (?1, 0, ?2, ?3)",
             {owner, "Chen", "008613812345678"});
        // Five digits, the shortest length that still gets an ending match, so the wildcard
        // numbers below reach the LIKE search.
        exec("insert into Contacts (OwnerNuv, UserID, DisplayAs, APhone) values (?1, 0, ?2, ?3)",
             {owner, "Percent", "12345"});
        // Belongs to another owner, so no lookup by kOwner may return it.
        exec("insert into Contacts (OwnerNuv, UserID, DisplayAs, APhone) values (?1, 0, ?2, ?3)",
             {"999", "Someone else's", "5553333"});
    }
    void TearDown() override {
        // The database is closed before its folder is removed.
        data_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::string dir_;
    std::unique_ptr<appdb::TUserData> data_;
};

TEST_F(SqlLookup, FindsFriendsContactsAndTheOwner) {
    SqlPartyDirectory dir(data_->Connection());
    TPartyLookup lookup(kOwner, dir);
    TPartyInfo info;
    ASSERT_TRUE(lookup.Lookup(7001, "", info));
    EXPECT_EQ(info.name, "Shown Name");
    // Friend 7002 has an empty DisplayAs and Alias, so the name falls back to the UserName; the
    // match is HPhone, type 5.
    ASSERT_TRUE(lookup.Lookup(0, "5552222", info));
    EXPECT_EQ(info.id, 7002);
    EXPECT_EQ(info.name, "u7002");
    EXPECT_EQ(info.numberType, 5);
    // The owner's own number finds the profile row through the view; the name is its Alias, since
    // that row's DisplayAs is empty.
    ASSERT_TRUE(lookup.Lookup(0, std::to_string(kOwner), info));
    EXPECT_EQ(info.name, "Me");
    EXPECT_EQ(info.numberType, 1);
    // Found only by the ending of the prefixed MPhone, so the number type is 0.
    ASSERT_TRUE(lookup.Lookup(0, "13812345678", info));
    EXPECT_EQ(info.name, "Chen");
    EXPECT_EQ(info.source, kPartyContact);
    EXPECT_EQ(info.numberType, 0);
    // Another owner's contact is not found.
    EXPECT_FALSE(lookup.Lookup(0, "5553333", info));
}

TEST_F(SqlLookup, HostileNumbersStayData) {
    SqlPartyDirectory dir(data_->Connection());
    TPartyLookup lookup(kOwner, dir);
    TPartyInfo info;
    // If read as patterns, '%' and '_' could match the stored "12345", and quotes could alter the
    // query; each number must fail and come back as the typed text.
    for (const char* number : {"%2345", "1_345", "_____", "%%%%%", "' or 1=1 --", "\" or \"\"=\"",
                               "12345') or ('1'='1"}) {
        EXPECT_FALSE(lookup.Lookup(0, number, info)) << number;
        EXPECT_EQ(info.name, number);
    }
    EXPECT_EQ(EndingLikePattern("a%b_c\\"), "%a\\%b\\_c\\\\");
    // The plain number matches that contact exactly.
    ASSERT_TRUE(lookup.Lookup(0, "12345", info));
    EXPECT_EQ(info.name, "Percent");
}

}  // namespace
}  // namespace ombrix
