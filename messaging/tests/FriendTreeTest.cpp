// The friend tree on a real tree view: both views, counts, the protected
// group, renaming, deleting and dragging, and what the host hears of it.
#include <gtest/gtest.h>

#include <QTreeWidget>
#include <cstring>
#include <set>

#include "FakeHost.h"
#include "ParlovineMain.h"
#include "QtTestEnv.h"
#include "TextUtil.h"
#include "UserDataFixture.h"
#include "morvandel/Morvandel.h"
#include "platform/main_loop.h"
#include "platform/registry.h"

namespace parlovine {
namespace {

using test::FakeHost;

// Each host callback the library makes, logged as one text line; SetUp resets it.
struct HostLog {
    std::vector<std::string> calls;
} gHost;

QTreeWidget* gTree = nullptr;
// Per-user registry key under which the tree's AsGroup view choice is stored.
constexpr const char* kViewKey = "Software\\Tarv1511\\Ombrix\\1.0\\Parlovine\\1001\\GroupShowStyle";

// Creates a top-level item when parent is null, otherwise a child item; the returned item pointer
// is the node handle the library keeps. The tree arrives as a QWidget pointer because that is how
// rec_.FriendTree holds it.
void* AddChild(void* tree, void* parent, const char16_t* text) {
    auto* item = parent
                     ? new QTreeWidgetItem(static_cast<QTreeWidgetItem*>(parent))
                     : new QTreeWidgetItem(static_cast<QTreeWidget*>(static_cast<QWidget*>(tree)));
    item->setText(0, QString::fromStdU16String(text));
    return item;
}
void Clear(void* tree) {
    static_cast<QTreeWidget*>(static_cast<QWidget*>(tree))->clear();
}
void DeleteNode(void*, void* node) {
    delete static_cast<QTreeWidgetItem*>(node);
}
void SetText(void* node, const char16_t* text) {
    static_cast<QTreeWidgetItem*>(node)->setText(0, QString::fromStdU16String(text));
}
// Hands back 77 as the new group's id; the test then looks the group up under 77.
void GroupCreated(int32_t* id, const char16_t* caption) {
    *id = 77;
    gHost.calls.push_back("created " + ToUtf8(caption));
}
void GroupDeleted(int32_t id) {
    gHost.calls.push_back("deleted " + std::to_string(id));
}
void GroupRenamed(int32_t id, const char16_t* c) {
    gHost.calls.push_back("renamed " + std::to_string(id) + " " + ToUtf8(c));
}
void FriendMoved(int32_t f, int32_t g, const char16_t*) {
    gHost.calls.push_back("moved " + std::to_string(f) + " " + std::to_string(g));
}

// Runs the library on a real QTreeWidget with the tree and group callbacks wired to the functions
// above. It adds friend 1004 in group 9, which has no group record.
class ParlovineTree : public test::UserDataFixture {
protected:
    void SetUp() override {
        TestApp();
        UserDataFixture::SetUp();
        // 1004 sits in a group that does not exist.
        Exec(
            "insert into nuvFriendList (OwnerNuv, UserID, GroupID, DisplayAs) values (1001, 1004, "
            "9, 'Dan')");
        // The friend row matches the list row, so 1004 is a known friend whose group is missing.
        Exec("insert into nuvFriends (OwnerNuv, UserID, Alias) values (1001, 1004, 'dan')");
        platform::MainLoop().BindToCurrentThread();
        Settings::Instance().Reset();
        FakeHost::Get().Reset();
        gHost = {};
        tree_ = std::make_unique<QTreeWidget>();
        gTree = tree_.get();
        FakeHost::Get().Fill(rec_);
        rec_.FriendTree = static_cast<QWidget*>(tree_.get());
        rec_.Funcs[kSlotTreeAddChild] = reinterpret_cast<void*>(&AddChild);
        rec_.Funcs[kSlotTreeClear] = reinterpret_cast<void*>(&Clear);
        rec_.Funcs[kSlotTreeDeleteNode] = reinterpret_cast<void*>(&DeleteNode);
        rec_.Funcs[kSlotSetNodeText] = reinterpret_cast<void*>(&SetText);
        rec_.Funcs[kSlotGroupCreated] = reinterpret_cast<void*>(&GroupCreated);
        rec_.Funcs[kSlotGroupDeleted] = reinterpret_cast<void*>(&GroupDeleted);
        rec_.Funcs[kSlotGroupRenamed] = reinterpret_cast<void*>(&GroupRenamed);
        rec_.Funcs[kSlotFriendMoved] = reinterpret_cast<void*>(&FriendMoved);
        TChatMgmt::Options options;
        options.statusPause = std::chrono::milliseconds(0);
        options.checkerPass = std::chrono::hours(1);
        SetManagerOptions(options);
        Init(nullptr, &rec_);
        // Every question the manager asks gets yes for an answer.
        Manager()->SetQuestion([](const std::u16string&) { return true; });
        // Each test starts in the group view (the store lives as long as the process).
        platform::RegistryStore::Default().WriteDword(platform::RegRoot::CurrentUser, kViewKey,
                                                      "AsGroup", 1);
        SetParams(kParamConnection, Db().handle(), 0);
        std::vector<uint8_t> info(792, 0);
        int32_t own = 1001;
        std::memcpy(info.data(), &own, 4);
        PutDoEvent(1, info.data(), 792);
        platform::MainLoop().ProcessPending();
    }
    void TearDown() override {
        Uninit();
        platform::MainLoop().ProcessPending();
        // The tree is destroyed only after Uninit and the pending work have run, while its items
        // still exist.
        tree_.reset();
        gTree = nullptr;
        SetManagerOptions({});
        Settings::Instance().Reset();
        UserDataFixture::TearDown();
    }
    // Status events are processed on the main loop only; no Qt events are pumped here.
    void State(int32_t id, uint8_t s) {
        TFriendStatusRec r{0, id, s};
        PutDoEvent(48, &r, sizeof r);
        platform::MainLoop().ProcessPending();
    }
    // Every node as "root/child" texts.
    std::vector<std::string> Shown() {
        std::vector<std::string> out;
        for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
            auto* g = tree_->topLevelItem(i);
            out.push_back(g->text(0).toStdString());
            for (int j = 0; j < g->childCount(); ++j)
                out.push_back("  " + g->child(j)->text(0).toStdString());
        }
        return out;
    }
    // Collects the friend id of every second-level node that maps to a friend. A multiset is used
    // so a friend shown twice would count twice; group headers and nodes without a friend are
    // skipped.
    std::multiset<int32_t> FriendsShown() {
        std::multiset<int32_t> ids;
        for (int i = 0; i < tree_->topLevelItemCount(); ++i)
            for (int j = 0; j < tree_->topLevelItem(i)->childCount(); ++j)
                if (auto f = Manager()->FriendOfNode(tree_->topLevelItem(i)->child(j)))
                    ids.insert(f->UserId);
        return ids;
    }

    ParlovineInitRec rec_{};
    std::unique_ptr<QTreeWidget> tree_;
};

// 1002 is online and 1003 has state 8. Work shows (1/1) and Friends (0/1), so state 8 counts as
// offline, and 1004 appears only in the list view.
TEST_F(ParlovineTree, BothViewsShowEveryFriendOnce) {
    State(1002, 1);
    State(1003, 8);
    EXPECT_TRUE(Manager()->AsGroup());
    EXPECT_EQ(FriendsShown(), (std::multiset<int32_t>{1002, 1003})) << "1004 has no group here";
    auto work = Manager()->Groups().Find(2);
    EXPECT_EQ(work->Node ? static_cast<QTreeWidgetItem*>(work->Node)->text(0).toStdString() : "",
              "Work(1/1)");
    auto friends = Manager()->Groups().Find(1);
    EXPECT_EQ(static_cast<QTreeWidgetItem*>(friends->Node)->text(0).toStdString(), "Friends(0/1)")
        << "appear offline counts as offline";
    // Menu ids 1005 and 1004 switch to the list view and the group view. Two rounds show the
    // switch repeats cleanly.
    for (int round = 0; round < 2; ++round) {
        Manager()->PopupMenuClick(1005, nullptr);  // list view
        EXPECT_FALSE(Manager()->AsGroup());
        EXPECT_EQ(FriendsShown(), (std::multiset<int32_t>{1002, 1003, 1004}));
        ASSERT_EQ(tree_->topLevelItemCount(), 2);
        // Online(1) holds 1002; Offline(2) holds 1003 and 1004.
        EXPECT_EQ(tree_->topLevelItem(0)->text(0).toStdString(), "Online(1)");
        EXPECT_EQ(tree_->topLevelItem(1)->text(0).toStdString(), "Offline(2)");
        Manager()->PopupMenuClick(1004, nullptr);  // group view
        EXPECT_EQ(FriendsShown(), (std::multiset<int32_t>{1002, 1003}));
    }
    // A friend going online moves between the pseudo groups.
    Manager()->PopupMenuClick(1005, nullptr);
    // In the list view, 1003 coming online raises the online header to Online(2) without losing or
    // repeating any friend.
    State(1003, 1);
    EXPECT_EQ(tree_->topLevelItem(0)->text(0).toStdString(), "Online(2)");
    EXPECT_EQ(FriendsShown(), (std::multiset<int32_t>{1002, 1003, 1004}));
    // The choice is kept for this user.
    EXPECT_EQ(platform::RegistryStore::Default().ReadDword(platform::RegRoot::CurrentUser, kViewKey,
                                                           "AsGroup"),
              0u);
}

TEST_F(ParlovineTree, ProtectedGroupRenameAndDelete) {
    auto defaultGroup = Manager()->Groups().Find(1);
    // Group 1 is protected: its first two menu items are disabled and both edit and remove are
    // refused.
    auto menu = Manager()->PrepareGroupMenu(defaultGroup);
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_FALSE(menu[1].enabled);
    EXPECT_FALSE(Manager()->EditGroupName(defaultGroup->Node));
    EXPECT_FALSE(Manager()->RemoveGroupNode(defaultGroup, 1));

    auto work = Manager()->Groups().Find(2);
    EXPECT_TRUE(Manager()->PrepareGroupMenu(work)[1].enabled);
    // Ending an edit with the unchanged caption sends nothing to the host. The caption is still
    // rewritten with its counts: 0 online of 1 member, since no state event arrived.
    std::u16string same = u"Work";
    Manager()->FinishGroupEdit(work->Node, same);
    EXPECT_TRUE(gHost.calls.empty()) << "the same caption tells the host nothing";
    EXPECT_EQ(same, u"Work(0/1)");
    // The new caption reaches the host exactly as typed, markup included.
    std::u16string renamed = u"Office <b>";
    Manager()->FinishGroupEdit(work->Node, renamed);
    EXPECT_EQ(gHost.calls, std::vector<std::string>{"renamed 2 Office <b>"});

    gHost.calls.clear();
    // Removing group 2 gives the host a single delete call, moves its friend into group 1 locally,
    // and every friend is still shown once.
    ASSERT_TRUE(Manager()->RemoveGroupNode(work, 1));
    EXPECT_EQ(gHost.calls, std::vector<std::string>{"deleted 2"}) << "no move per friend";
    EXPECT_EQ(Manager()->Friends().Find(1002)->GroupId, 1);
    EXPECT_EQ(FriendsShown(), (std::multiset<int32_t>{1002, 1003}));
    EXPECT_FALSE(Manager()->Groups().Find(2));

    // The new node becomes a group only when its edit finishes: the host gets a create call and
    // assigns the id 77, and the caption gains (0/0).
    void* node = Manager()->NewGroup();
    std::u16string name = u"Golfers";
    Manager()->FinishGroupEdit(node, name);
    EXPECT_EQ(gHost.calls.back(), "created Golfers");
    ASSERT_TRUE(Manager()->Groups().Find(77));
    EXPECT_EQ(name, u"Golfers(0/0)");
}

TEST_F(ParlovineTree, DraggingBetweenGroups) {
    // A move of 2 pixels on both axes stays under the threshold; 3 pixels on one axis passes it.
    EXPECT_FALSE(TChatMgmt::DragThresholdPassed(10, 10, 12, 12));
    EXPECT_TRUE(TChatMgmt::DragThresholdPassed(10, 10, 13, 10));
    EXPECT_TRUE(TChatMgmt::DragThresholdPassed(10, 10, 10, 7));
    auto bob = Manager()->Friends().Find(1002);  // in Work (2)
    auto work = Manager()->Groups().Find(2);
    auto golf = Manager()->Groups().Find(5);
    auto defaultGroup = Manager()->Groups().Find(1);
    // A drop back onto the friend's own group is refused. A drop onto Golf makes one move call and
    // updates both group captions.
    EXPECT_FALSE(Manager()->CanDrop(bob, work->Node)) << "its own group";
    EXPECT_TRUE(Manager()->CanDrop(bob, defaultGroup->Node)) << "group 1 takes drops";
    Manager()->DropFriend(bob, golf->Node);
    EXPECT_EQ(gHost.calls, std::vector<std::string>{"moved 1002 5"});
    EXPECT_EQ(bob->GroupId, 5);
    EXPECT_EQ(static_cast<QTreeWidgetItem*>(golf->Node)->text(0).toStdString(), "Golf(0/1)");
    EXPECT_EQ(static_cast<QTreeWidgetItem*>(work->Node)->text(0).toStdString(), "Work(0/0)");
    EXPECT_EQ(FriendsShown(), (std::multiset<int32_t>{1002, 1003}));
    // A drop on a friend node changes nothing.
    Manager()->DropFriend(bob, Manager()->Friends().Find(1003)->Node);
    EXPECT_EQ(gHost.calls.size(), 1u);
}

TEST_F(ParlovineTree, DoubleClickOpensAChatWithAnOnlineFriend) {
    // Double-clicking the online 1002 creates a session and opens one window.
    State(1002, 1);
    auto bob = Manager()->Friends().Find(1002);
    emit tree_->itemDoubleClicked(static_cast<QTreeWidgetItem*>(bob->Node), 0);
    EXPECT_EQ(FakeHost::Get().sessionsCreated, 1);
    ASSERT_EQ(Manager()->Windows().size(), 1u);
    // An offline friend without a mobile number gets no chat.
    auto carol = Manager()->Friends().Find(1003);
    // 1003 is offline and has no mobile number, so no session is created. The first friend menu
    // item is disabled.
    emit tree_->itemDoubleClicked(static_cast<QTreeWidgetItem*>(carol->Node), 0);
    EXPECT_EQ(FakeHost::Get().sessionsCreated, 1);
    auto items = Manager()->PrepareFriendMenu(carol);
    EXPECT_FALSE(items[0].enabled);
    EXPECT_EQ(items[1].caption, u"(&0) 1003");
}

}  // namespace
}  // namespace parlovine
