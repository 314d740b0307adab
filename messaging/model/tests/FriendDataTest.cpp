// Friend data read from a User.dat that the data-server client filled.
#include <gtest/gtest.h>

#include "UserDataFixture.h"
#include "parlovine_model/FriendMgmts.h"

namespace parlovine {
namespace {

class ParlovineFriendData : public test::UserDataFixture {
protected:
    void SetUp() override {
        UserDataFixture::SetUp();
        // The fixture's database is already set up by this point, so the manager's handle is
        // valid; every log call is captured in logs_ so tests can check for silence or for a given
        // message.
        mgmt_ = std::make_unique<TFriendMgmt>(
            Db().handle(),
            [this](int32_t level, const std::string& t) { logs_.emplace_back(level, t); });
        // Owner 1001 is the same number the own-profile check below asks for.
        mgmt_->SetOwnerNumber(1001);
    }
    std::unique_ptr<TFriendMgmt> mgmt_;
    std::vector<std::pair<int32_t, std::string>> logs_;
};

TEST_F(ParlovineFriendData, GroupsOwnProfileAndFriendsFromTheSyncedFile) {
    TGroupTable groups;
    mgmt_->LoadGroups(groups);
    // The server's groups and the new file's default ones, ordered by caption.
    const auto rows = appdb::queryTable(Db(), "select GroupID from FriendGroup").rows.size();
    ASSERT_EQ(static_cast<size_t>(groups.Count()), rows);
    ASSERT_GE(groups.Count(), 3);
    // Starting at 1 compares each neighbouring pair, which checks that captions never decrease
    // along the table.
    for (int i = 1; i < groups.Count(); ++i)
        EXPECT_LE(groups.Items(i - 1)->Caption, groups.Items(i)->Caption);
    EXPECT_EQ(groups.Find(5)->Caption, u"Golf");
    EXPECT_EQ(groups.Find(2)->Caption, u"Work");

    TFriendInfo own;
    own.UserId = 1001;
    mgmt_->LoadOwnerData(own);
    EXPECT_EQ(own.Name, u"me");
    EXPECT_EQ(own.Mobile, u"555");

    TFriendTable friends;
    mgmt_->LoadUsers(friends);
    ASSERT_EQ(friends.Count(), 2);
    auto bob = friends.Find(1002);
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->Name, u"Bob");
    EXPECT_EQ(bob->GroupId, 2);
    EXPECT_EQ(bob->Mobile, u"222");
    EXPECT_EQ(bob->State, 0);
    // A freshly loaded friend is tied to no tree node yet.
    EXPECT_EQ(bob->Node, nullptr);
    EXPECT_FALSE(bob->PublishEmail) << "a NULL e-mail stays none";
    EXPECT_EQ(friends.Find(1003)->GroupId, 1);
    // A successful load of groups, owner and friends writes no log line at all.
    EXPECT_TRUE(logs_.empty());
}

TEST_F(ParlovineFriendData, NamePrecedenceAndCaps) {
    // With DisplayAs and Alias both emptied, Bob's name falls back to UserName; friend 1003 has
    // all three NULL and gets an empty name, and his 40-digit mobile comes back cut to 32
    // characters.
    Exec("update nuvFriendList set DisplayAs='' where UserID=1002");
    Exec(
        "update nuvFriends set Alias='', UserName='bob-user', PublishEMail='b@x.invalid' "
        "where UserID=1002");
    Exec("update nuvFriendList set DisplayAs=NULL where UserID=1003");
    Exec("update nuvFriends set Alias=NULL, UserName=NULL, Mobile='" + std::string(40, '9') +
         "' where UserID=1003");
    TFriendTable friends;
    mgmt_->LoadUsers(friends);
    EXPECT_EQ(friends.Find(1002)->Name, u"bob-user");
    // value_or gives a visible "?" if the e-mail stayed unset, instead of failing on an empty
    // optional.
    EXPECT_EQ(friends.Find(1002)->PublishEmail.value_or(u"?"), u"b@x.invalid");
    EXPECT_EQ(friends.Find(1003)->Name, u"");
    EXPECT_EQ(friends.Find(1003)->Mobile.size(), 32u);
}

TEST_F(ParlovineFriendData, ReloadUserAndErrors) {
    TFriendTable friends;
    mgmt_->LoadUsers(friends);
    // Alias changes in the database after the load, and DisplayAs is emptied so the alias is what
    // the reload must pick up.
    Exec("update nuvFriends set Alias='robert' where UserID=1002");
    Exec("update nuvFriendList set DisplayAs='' where UserID=1002");
    auto bob = friends.Find(1002);
    // State is set before the reload to show that ReloadUser refreshes the stored fields but
    // leaves presence alone.
    bob->State = 3;
    mgmt_->ReloadUser(*bob);
    EXPECT_EQ(bob->Name, u"robert");
    EXPECT_EQ(bob->State, 3) << "presence stays";

    // No longer in the list: nothing changes.
    TFriendInfo gone;
    gone.UserId = 4242;
    gone.Name = u"kept";
    mgmt_->ReloadUser(gone);
    EXPECT_EQ(gone.Name, u"kept");

    // Dropping the table makes the load query fail: the table ends empty and exactly one level-0
    // line is logged.
    Exec("drop table nuvFriends");
    mgmt_->LoadUsers(friends);
    EXPECT_EQ(friends.Count(), 0);
    ASSERT_EQ(logs_.size(), 1u);
    EXPECT_EQ(logs_[0].first, 0);
    // rfind with position 0 only matches at the start, so this checks the message prefix.
    EXPECT_EQ(logs_[0].second.rfind("Load Users fail, ", 0), 0u) << logs_[0].second;

    // A manager with no database handle cannot read groups and reports it through the same log
    // callback.
    TFriendMgmt none(nullptr,
                     [this](int32_t l, const std::string& t) { logs_.emplace_back(l, t); });
    TGroupTable groups;
    none.LoadGroups(groups);
    EXPECT_EQ(logs_.back().second.rfind("Load groups fail, ", 0), 0u);
}

TEST(ParlovineSimpleIntKey, DuplicatesOrderAndSharedRecords) {
    TGroupTable t;
    auto a = std::make_shared<TGroupInfo>();
    auto b = std::make_shared<TGroupInfo>();
    // Duplicate keys are kept: Find returns the first entry added under a key, IndexOf counts
    // positions in insertion order, and a position past the end yields nullptr.
    t.Add(7, a);
    t.Add(7, b);
    t.Add(-3, b);
    EXPECT_EQ(t.Find(7), a);
    EXPECT_EQ(t.IndexOf(-3), 2);
    EXPECT_EQ(t.Items(3), nullptr);
    // Deleting 5 leaves all three entries in place.
    t.Delete(5);
    EXPECT_EQ(t.Count(), 3);
    // Remove(7) takes out only the first entry under 7, so b, added second, is found next.
    t.Remove(7);
    EXPECT_EQ(t.Find(7), b);
    TGroupTable copy;
    // The copy holds the same shared records, so clearing the original leaves the copy's two
    // entries intact.
    copy.Assign(t);
    t.Clear();
    EXPECT_EQ(copy.Count(), 2);
    EXPECT_EQ(copy.Items(0), b) << "the copy shares the records";
}

}  // namespace
}  // namespace parlovine
