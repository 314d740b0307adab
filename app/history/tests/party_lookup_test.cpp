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
                if (ending ? (c->size() >= n.size() && c->ends_with(n)) : *c == n) return r;
            }
        }
        return std::nullopt;
    }
};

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
    ASSERT_TRUE(lookup.Lookup(1001, "x", info));
    EXPECT_EQ(info.name, "Shown");
    EXPECT_EQ(info.source, kPartyFriend);
    EXPECT_EQ(info.number, "x");
    ASSERT_TRUE(lookup.Lookup(1002, "1002", info));
    EXPECT_EQ(info.name, "User2");
    EXPECT_EQ(info.numberType, 1);
    ASSERT_TRUE(lookup.Lookup(0, "1003", info));
    EXPECT_EQ(info.name, "1003");
    EXPECT_EQ(info.id, 1003);
}

TEST(PartyLookup, NotFoundDescribesTheTypedNumber) {
    FakeDirectory dir;
    TPartyLookup lookup(1, dir);
    TPartyInfo info;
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
            if (s[0] == 'F') friendSearches.push_back(s);
        }
        EXPECT_EQ(friendSearches, c.friendSearches) << c.number;
        EXPECT_EQ(dir.searches.size(), 2 * c.friendSearches.size()) << c.number;
    }
}

TEST(PartyLookup, ContactFoundByEndingMatch) {
    FakeDirectory dir;
    PartyRow contact;
    contact.id = 77;
    contact.displayAs = "Chen";
    contact.mPhone = "008613812345678";
    dir.contacts = {contact};
    TPartyLookup lookup(1, dir);
    TPartyInfo info;
    ASSERT_TRUE(lookup.Lookup(0, "13812345678", info));
    EXPECT_EQ(info.id, 77);
    EXPECT_EQ(info.name, "Chen");
    EXPECT_EQ(info.numberType, 0);  // found only by the ending
    EXPECT_EQ(info.source, kPartyContact);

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
    ASSERT_TRUE(lookup.Lookup(0, "5551234", info));
    EXPECT_EQ(info.name, "Friend");
    EXPECT_EQ(info.numberType, 2);
    // An id that isn't a friend but is a contact.
    ASSERT_TRUE(lookup.Lookup(9, "nothing", info));
    EXPECT_EQ(info.name, "Contact");
}

}  // namespace
}  // namespace ombrix
