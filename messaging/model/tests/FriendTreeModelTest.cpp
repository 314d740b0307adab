// The friend tree's model without widgets: layout, order, captions, counts,
// pictures, legal moves, and what one presence change costs.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "parlovine_model/FriendTreeModel.h"
#include "parlovine_model/TextUtil.h"

namespace parlovine {
namespace {

class FriendTreeModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pseudo groups also go into groups_, yet the group view does not show them as roots.
        online_->GroupId = kOnlineGroupId;
        online_->Caption = u"Online";
        offline_->GroupId = kOfflineGroupId;
        offline_->Caption = u"Offline";
        AddGroup(7, u"Work");
        AddGroup(1, u"Friends");
        AddGroup(5, u"Golf");
        groups_.Add(kOfflineGroupId, offline_);
        groups_.Add(kOnlineGroupId, online_);
        // An unknown text number yields "?", so a missing presence word shows up in captions.
        model_.SetTexts([this](int32_t id) { return texts_.count(id) ? texts_[id] : u"?"; });
        // The order returns a three-way result like compare and counts each call, so the
        // complexity test can measure how many name comparisons an update costs.
        model_.SetNameOrder([this](const std::u16string& a, const std::u16string& b) {
            ++comparisons_;
            return a.compare(b);
        });
    }
    void AddGroup(int32_t id, std::u16string caption) {
        auto g = std::make_shared<TGroupInfo>();
        g->GroupId = id;
        g->Caption = std::move(caption);
        groups_.Add(id, g);
    }
    // State defaults to 0, which these tests treat as offline; friends_ keeps duplicate numbers.
    TFriendPtr AddFriend(int32_t id, std::u16string name, int32_t group, uint8_t state = 0) {
        auto f = std::make_shared<TFriendInfo>();
        f->UserId = id;
        f->Name = std::move(name);
        f->GroupId = group;
        f->State = state;
        friends_.Add(id, f);
        return f;
    }
    std::vector<std::u16string> RootCaptions() const {
        std::vector<std::u16string> out;
        for (const auto& r : model_.Roots()) out.push_back(model_.GroupCaption(*r.group));
        return out;
    }
    std::vector<std::u16string> Under(int32_t group) const {
        std::vector<std::u16string> out;
        // RootOf returns -1 for a group with no root, and Under then returns an empty list.
        const int r = model_.RootOf(group);
        if (r < 0) return out;
        for (const auto& f : model_.Roots()[static_cast<size_t>(r)].friends)
            out.push_back(model_.FriendCaption(*f));
        return out;
    }

    TFriendTable friends_;
    TGroupTable groups_;
    TGroupPtr online_ = std::make_shared<TGroupInfo>();
    TGroupPtr offline_ = std::make_shared<TGroupInfo>();
    std::map<int32_t, std::u16string> texts_ = {
        {4027, u"Offline"}, {4029, u"Online"}, {4030, u"Busy"}, {4032, u"Away"}};
    // model_ is declared after friends_, groups_, online_ and offline_, so members initialise in
    // that order and those exist before the model is built from them.
    TFriendTreeModel model_{friends_, groups_, online_, offline_};
    int comparisons_ = 0;
};

TEST_F(FriendTreeModelTest, GroupViewOrdersGroupsAndFriendsAndCounts) {
    AddFriend(11, u"Zoe", 1, 1);
    AddFriend(12, u"Adam", 1, 0);
    AddFriend(13, u"Bea", 1, 8);  // appears offline: offline for others
    AddFriend(14, u"", 7, 3);
    AddFriend(15, u"Lost", 99, 1);  // names no group
    // Captions read online/total: Zoe (state 1) is the one online friend of three in group 1, and
    // Bea's state 8 counts as offline.
    model_.Build();
    // Group 1 first, then by caption; the pseudo groups are no groups here.
    EXPECT_EQ(RootCaptions(),
              (std::vector<std::u16string>{u"Friends(1/3)", u"Golf(0/0)", u"Work(1/1)"}));
    // Online first, then by name.
    EXPECT_EQ(Under(1),
              (std::vector<std::u16string>{u"Zoe (Online)", u"Adam (Offline)", u"Bea (Offline)"}));
    // An empty name makes the caption use the number 14, and state 3 shows text 4030.
    EXPECT_EQ(Under(7), std::vector<std::u16string>{u"14 (Busy)"});
    // Friend 15 names group 99, which is not in the table, so the group view does not show him.
    EXPECT_FALSE(model_.Where(*friends_.Find(15)).Shown());
}

TEST_F(FriendTreeModelTest, ListViewShowsEveryFriendOnceUnderOnlineOrOffline) {
    AddFriend(11, u"Zoe", 1, 1);
    AddFriend(12, u"Adam", 1, 0);
    AddFriend(14, u"Carl", 7, 3);
    AddFriend(15, u"Lost", 99, 8);
    model_.SetAsGroup(false);
    model_.Build();
    // The list view has only the two pseudo roots: Offline holds Adam (0) and Lost (8), Online
    // holds Zoe (1) and Carl (3), whatever group each names.
    EXPECT_EQ(RootCaptions(), (std::vector<std::u16string>{u"Offline(2)", u"Online(2)"}));
    // The list view names the presence only from busy on.
    EXPECT_EQ(Under(kOnlineGroupId), (std::vector<std::u16string>{u"Carl (Busy)", u"Zoe"}));
    EXPECT_EQ(Under(kOfflineGroupId), (std::vector<std::u16string>{u"Adam", u"Lost"}));
    size_t shown = 0;
    for (const auto& r : model_.Roots()) shown += r.friends.size();
    // All four friends appear once, including the one whose group does not exist.
    EXPECT_EQ(shown, 4u);
}

TEST_F(FriendTreeModelTest, UpdateFindsTheFriendByWhereItWasPlaced) {
    AddFriend(11, u"Ann", 1, 0);
    TFriendPtr bob = AddFriend(12, u"Bob", 1, 0);
    AddFriend(13, u"Cid", 1, 0);
    model_.Build();
    // The record changes first, as a presence event does; the model still finds it.
    bob->State = 1;
    // Ann, Bob and Cid start offline in name order, so Bob is at index 1; as the only online
    // friend he moves to index 0 and the count becomes 1/3.
    auto [from, to] = model_.Update(bob);
    EXPECT_EQ(from, (TFriendTreeModel::Spot{0, 1}));
    EXPECT_EQ(to, (TFriendTreeModel::Spot{0, 0}));
    EXPECT_EQ(RootCaptions()[0], u"Friends(1/3)");
    bob->Name = u"Zed";
    bob->State = 0;
    // Offline again and renamed Zed, Bob sorts after Ann and Cid, to index 2.
    std::tie(from, to) = model_.Update(bob);
    EXPECT_EQ(from, (TFriendTreeModel::Spot{0, 0}));
    EXPECT_EQ(to, (TFriendTreeModel::Spot{0, 2}));
    EXPECT_EQ(RootCaptions()[0], u"Friends(0/3)");

    // List view: online and offline are different roots.
    model_.SetAsGroup(false);
    model_.Build();
    // State 5 counts as online in the list view, so Bob moves from the Offline root to the Online
    // root.
    bob->State = 5;
    std::tie(from, to) = model_.Update(bob);
    EXPECT_EQ(model_.Roots()[static_cast<size_t>(from.root)].group, offline_);
    EXPECT_EQ(model_.Roots()[static_cast<size_t>(to.root)].group, online_);
    EXPECT_EQ(RootCaptions(), (std::vector<std::u16string>{u"Offline(2)", u"Online(1)"}));
}

TEST_F(FriendTreeModelTest, EqualNamesStayApartAndEraseInsertKeepTheOrder) {
    TFriendPtr a = AddFriend(30, u"Sam", 1);
    TFriendPtr b = AddFriend(20, u"Sam", 1);
    model_.Build();
    // Equal names are ordered by number: 20 comes before 30 though it was added later.
    EXPECT_EQ(model_.Where(*b), (TFriendTreeModel::Spot{0, 0}));
    EXPECT_EQ(model_.Where(*a), (TFriendTreeModel::Spot{0, 1}));
    EXPECT_EQ(model_.Erase(*b), (TFriendTreeModel::Spot{0, 0}));
    EXPECT_FALSE(model_.Where(*b).Shown());
    EXPECT_EQ(model_.Where(*a), (TFriendTreeModel::Spot{0, 0}));
    // Insert reports the spot taken, and inserting a friend already shown changes nothing.
    EXPECT_EQ(model_.Insert(b), (TFriendTreeModel::Spot{0, 0}));
    // A second insert changes nothing.
    EXPECT_EQ(model_.Insert(b), (TFriendTreeModel::Spot{0, 0}));
    EXPECT_EQ(model_.Roots()[0].friends.size(), 2u);
}

TEST_F(FriendTreeModelTest, GroupsComeAndGo) {
    TFriendPtr f = AddFriend(11, u"Ann", 7, 1);
    model_.Build();
    // EraseRoot hands back the friends it removed and leaves the group without a root.
    const auto gone = model_.EraseRoot(7);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_FALSE(model_.Where(*f).Shown());
    EXPECT_EQ(model_.RootOf(7), -1);
    f->GroupId = 1;
    // Once the friend names group 1, Insert places him under that group's root.
    EXPECT_EQ(model_.Insert(f).root, model_.RootOf(1));
    EXPECT_EQ(RootCaptions(), (std::vector<std::u16string>{u"Friends(1/1)", u"Golf(0/0)"}));
    auto hobby = std::make_shared<TGroupInfo>();
    hobby->GroupId = 9;
    hobby->Caption = u"Chess";
    // The new root goes to index 1, after group 1 and before Golf by caption.
    EXPECT_EQ(model_.AddRoot(hobby), 1);
    EXPECT_EQ(RootCaptions(),
              (std::vector<std::u16string>{u"Friends(1/1)", u"Chess(0/0)", u"Golf(0/0)"}));
    // A changed caption does not move the root by itself; SortRoots returns true when it reorders
    // and false when nothing moved, leaving Sailing at index 2 after Golf.
    hobby->Caption = u"Sailing";
    EXPECT_TRUE(model_.SortRoots());
    EXPECT_FALSE(model_.SortRoots());
    EXPECT_EQ(model_.RootOf(9), 2);
}

TEST_F(FriendTreeModelTest, MovesAllowedOnlyBetweenRealGroups) {
    TFriendPtr f = AddFriend(11, u"Ann", 7);
    model_.Build();
    const TGroupInfo& friends = *groups_.Find(1);
    const TGroupInfo& work = *groups_.Find(7);
    // In the group view a friend may be dragged onto another real group, but not onto his own
    // group or a pseudo group.
    EXPECT_TRUE(model_.CanDrag(*f));
    EXPECT_TRUE(model_.CanDrop(*f, friends)) << "group 1 takes dragged friends";
    EXPECT_FALSE(model_.CanDrop(*f, work)) << "its own group";
    EXPECT_FALSE(model_.CanDrop(*f, *online_));
    model_.SetAsGroup(false);
    model_.Build();
    EXPECT_FALSE(model_.CanDrag(*f)) << "the list view's groups are no groups";
    EXPECT_FALSE(model_.CanDrop(*f, friends));

    const struct {
        int32_t id;
        bool editable;
    } cases[] = {{1, false}, {2, true}, {0xFFFE, true}, {0xFFFF, false}, {kOnlineGroupId, false}};
    for (const auto& c : cases) {
        TGroupInfo g;
        g.GroupId = c.id;
        EXPECT_EQ(TFriendTreeModel::Editable(&g), c.editable) << c.id;
    }
    EXPECT_FALSE(TFriendTreeModel::Editable(nullptr));
}

TEST_F(FriendTreeModelTest, FriendIconIndexTable) {
    const struct {
        uint8_t state;
        bool mobile;
        int index;
    } cases[] = {{1, false, 3}, {2, true, 9},  {3, false, 4}, {4, false, 8}, {5, true, 5},
                 {6, false, 6}, {7, false, 7}, {0, true, 10}, {8, false, 2}, {9, true, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(TFriendTreeModel::FriendIconIndex(c.state, c.mobile), c.index) << int(c.state);
}

TEST_F(FriendTreeModelTest, CaptionsFollowTheLanguageTexts) {
    TFriendPtr f = AddFriend(11, u"Ann", 1, 5);
    model_.Build();
    EXPECT_EQ(model_.FriendCaption(*f), u"Ann (Away)");
    // The caption looks up the presence word on each call, so changing the text changes it with no
    // rebuild.
    texts_[4032] = u"Abwesend";
    EXPECT_EQ(model_.FriendCaption(*f), u"Ann (Abwesend)");
}

// One presence change costs a few name comparisons however many friends there are.
TEST_F(FriendTreeModelTest, PresenceChangeComparesLogarithmically) {
    for (int32_t i = 0; i < 10000; ++i)
        AddFriend(100000 + i, u"Friend " + ToText((i * 7919) % 10000), i % 2 ? 1 : 7, 0);
    model_.Build();
    TFriendPtr f = friends_.Find(100000 + 4321);
    // With ceil(log2 10000) = 14, the bound is 4 * 14 + 4 = 60 comparisons per update.
    const int bound = 4 * static_cast<int>(std::ceil(std::log2(10000.0))) + 4;
    // The states switch between online and offline, so most updates move the friend from one part
    // of the group to the other.
    for (uint8_t state : {1, 3, 0, 8, 1}) {
        f->State = state;
        comparisons_ = 0;
        const auto [from, to] = model_.Update(f);
        ASSERT_TRUE(to.Shown());
        EXPECT_LE(comparisons_, bound) << int(state);
    }
    // Still in order afterwards.
    for (const auto& r : model_.Roots())
        for (size_t i = 1; i < r.friends.size(); ++i)
            EXPECT_TRUE(model_.FriendBefore(*r.friends[i - 1], *r.friends[i])) << i;
}

// Friends come and go, change presence, name and group in any order: each
// change reports where the friend was and is, and the groups stay as a fresh
// layout would put them (two records of one number included).
TEST_F(FriendTreeModelTest, ChangesReportTheirPlacesAndKeepTheOrder) {
    // A fixed seed makes every run repeat the same steps.
    std::mt19937 rng(11);
    std::vector<TFriendPtr> all;
    // Only 50 different names across 600 friends give many ties, and states 0 to 8 cover online,
    // offline and appearing offline.
    for (int32_t i = 0; i < 600; ++i)
        all.push_back(AddFriend(1000 + i, u"F" + ToText(static_cast<int32_t>(rng() % 50)),
                                i % 3 ? 1 : 7, static_cast<uint8_t>(rng() % 9)));
    all.push_back(AddFriend(1000, u"F1", 1, 1));  // the number twice
    for (bool asGroup : {true, false}) {
        model_.SetAsGroup(asGroup);
        model_.Build();
        for (int step = 0; step < 3000; ++step) {
            const TFriendPtr& f = all[rng() % all.size()];
            // The spot is taken before the record changes, so Update's from spot must equal it.
            const TFriendTreeModel::Spot before = model_.Where(*f);
            switch (rng() % 4) {
                case 0:
                    f->State = static_cast<uint8_t>(rng() % 9);
                    break;
                case 1:
                    f->Name = u"F" + ToText(static_cast<int32_t>(rng() % 50));
                    break;
                case 2:
                    f->GroupId = rng() % 2 ? 1 : 5;
                    break;
                default: {
                    // Erase must report the friend's old spot, and Insert must put him back where
                    // Roots shows him; continue skips the Update check.
                    const TFriendTreeModel::Spot gone = model_.Erase(*f);
                    ASSERT_EQ(gone, before);
                    ASSERT_FALSE(model_.Where(*f).Shown());
                    const TFriendTreeModel::Spot back = model_.Insert(f);
                    ASSERT_TRUE(back.Shown());
                    ASSERT_EQ(model_.Roots()[static_cast<size_t>(back.root)]
                                  .friends[static_cast<size_t>(back.index)],
                              f);
                    continue;
                }
            }
            const auto [from, to] = model_.Update(f);
            ASSERT_EQ(from, before) << step;
            ASSERT_TRUE(to.Shown());
            ASSERT_EQ(model_.Where(*f), to);
            ASSERT_EQ(
                model_.Roots()[static_cast<size_t>(to.root)].friends[static_cast<size_t>(to.index)],
                f);
        }
        // After the random steps, the roots' order and online counts are kept so a fresh Build can
        // be compared against them.
        std::vector<std::vector<TFriendPtr>> kept;
        std::vector<int> online;
        for (const auto& r : model_.Roots()) {
            kept.emplace_back(r.friends.begin(), r.friends.end());
            online.push_back(r.online);
        }
        model_.Build();
        ASSERT_EQ(kept.size(), model_.Roots().size());
        for (size_t r = 0; r < kept.size(); ++r) {
            const auto& fresh = model_.Roots()[r].friends;
            EXPECT_EQ(kept[r], std::vector<TFriendPtr>(fresh.begin(), fresh.end())) << r;
            EXPECT_EQ(online[r], model_.Roots()[r].online) << r;
        }
    }
}

}  // namespace
}  // namespace parlovine
