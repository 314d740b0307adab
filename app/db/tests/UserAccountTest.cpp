/*
 * Unit tests for the in-memory account types, with no database involved. They cover the
 * bound-number merge, primary number and Clear of TUserAccount, lookup and delete in TBindNumbers,
 * and TNNameCodeList loaded from a dsproto::Table. They also cover TCallItem::Clear and the
 * UTF-8/UTF-16 converters. Each test builds its object by hand and checks which fields change and
 * which are kept.
 */
#include <gtest/gtest.h>

#include "appdb/UserAccount.h"
#include "foundation/Funbase.h"

using namespace appdb;

namespace {

// Gathers the bound numbers in list order through GetBindNumbers.
std::vector<std::string> numbers(const TUserAccount& a) {
    std::vector<std::string> out;
    a.GetBindNumbers(out);
    return out;
}

}  // namespace

TEST(UserAccount, MergeKeepsMentionedNumbersAndAddsNewOnes) {
    TUserAccount a;
    a.BindNumbers.Add("765", false);
    a.BindNumbers.Add("999", true);
    // "00765" is taken as the existing "765", which keeps its text and disabled flag; "999" is not
    // in the list and drops out; "678" is new and is added enabled.
    a.MergeBindNumbers({"00765", "678"});
    EXPECT_EQ(numbers(a), (std::vector<std::string>{"765", "678"}));
    EXPECT_FALSE(a.BindNumbers.Items(0).Enabled);  // an existing entry keeps its flag
    EXPECT_TRUE(a.BindNumbers.Items(1).Enabled);

    a.MergeBindNumbers({});
    EXPECT_EQ(a.BindNumbers.Count(), 0);
}

TEST(UserAccount, PrimaryNumber) {
    TUserAccount a;
    a.Number = 1234;
    // With no bound numbers, setting the account's own number as primary yields the "Not
    // available" text.
    a.SetPrimaryNumber("1234");
    EXPECT_EQ(a.PrimaryNumber, "Not available");
    a.BindNumbers.Add("5551000", true);
    a.SetPrimaryNumber("5551000");
    EXPECT_EQ(a.GetPrimaryNumber(), "5551000");
    // After the bound entry is deleted the field still holds the number, yet GetPrimaryNumber
    // reports "Not available".
    a.BindNumbers.Delete(0);
    EXPECT_EQ(a.PrimaryNumber, "5551000");
    EXPECT_EQ(a.GetPrimaryNumber(), "Not available");
}

TEST(UserAccount, ClearLeavesSessionAndVoicemailFields) {
    TUserAccount a;
    a.Passwd = "00112233445566778899aabbccddeeff";
    a.Alias = u"alias";
    a.Number = 7;
    a.AccountValue = 3;
    a.SavePasswd = false;
    a.LoggedIn = true;
    a.VMPasswd = "80796";
    a.BaseInfoStyle = 4;
    a.BindNumbers.Add("1", true);
    // Clear resets identity and saved data and sets SavePasswd back to true, but leaves LoggedIn,
    // VMPasswd and BaseInfoStyle.
    a.Clear();
    EXPECT_TRUE(a.Passwd.empty());
    EXPECT_TRUE(a.Alias.empty());
    EXPECT_EQ(a.Number, 0);
    EXPECT_EQ(a.AccountValue, 0);
    EXPECT_TRUE(a.SavePasswd);
    EXPECT_EQ(a.BindNumbers.Count(), 0);
    EXPECT_TRUE(a.LoggedIn);
    EXPECT_EQ(a.VMPasswd, "80796");
    EXPECT_EQ(a.BaseInfoStyle, 4);
}

TEST(BindNumbers, IndexOfIsExactAndDeleteOutOfRangeIsHarmless) {
    TBindNumbers b;
    b.Add("Ab1", true);
    b.Add("ab1", false);
    // Lookup is case-sensitive: only the exact spelling is found.
    EXPECT_EQ(b.IndexOf("ab1"), 1);
    EXPECT_EQ(b.IndexOf("AB1"), -1);
    // Positions past the end and below zero are ignored.
    b.Delete(5);
    b.Delete(-1);
    EXPECT_EQ(b.Count(), 2);
}

TEST(NameCodeList, LoadFromRowsAndFindByCode) {
    dsproto::Table t;
    t.columns = {"GroupID", "Caption"};
    t.rows.push_back({dsproto::Value(1), dsproto::Value("Friends")});
    t.rows.push_back({dsproto::Value(2), dsproto::Value()});
    TNNameCodeList l;
    l.Add(u"old", u"9");
    // Loading replaces the earlier "old" entry; a null caption becomes an empty name, and each
    // code is the text of the integer column.
    l.LoadFromDataSet(t, "Caption", "GroupID");
    ASSERT_EQ(l.Count(), 2);
    EXPECT_EQ(l.Items(0).Name, u"Friends");
    EXPECT_EQ(l.Items(1).Name, u"");
    EXPECT_EQ(l.IndexOfCode(u"2"), 1);
    EXPECT_EQ(l.IndexOfCode(u"9"), -1);
}

TEST(CallItem, ClearKeepsStatus) {
    TCallItem c;
    c.OwnNumber = 1;
    c.RemoteNumber = "2";
    c.Talked = c.Incoming = true;
    c.Status = 42;
    c.Clear();
    EXPECT_EQ(c.OwnNumber, 0);
    EXPECT_TRUE(c.RemoteNumber.empty());
    EXPECT_FALSE(c.Talked || c.Incoming);
    EXPECT_EQ(c.Status, 42);
    EXPECT_GT(c.CallTime, 40000.0);  // some day after 2009
    // Clear stamps both times with one value.
    EXPECT_EQ(c.CallTime, c.TalkStart);
}

TEST(Utf, RoundTripAndInvalidInput) {
    // A two-byte and a four-byte sequence; the latter needs a surrogate pair in UTF-16.
    const std::string s = "caf\xC3\xA9 \xF0\x9F\x98\x80";
    EXPECT_EQ(jx::Utf16ToUtf8(jx::Utf8ToUtf16(s)), s);
    // The literal is split so that 'a' is not read as part of the \xFF escape; the invalid byte
    // becomes one U+FFFD and decoding goes on.
    EXPECT_EQ(jx::Utf8ToUtf16("\xFF"
                              "a"),
              u"\uFFFD"
              u"a");
}
