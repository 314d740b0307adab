// The friend tree on the program's tree view over a real User.dat: both views,
// counts, sort order, dragging, group editing and removing, menus and tips.
// Group and friend changes travel as the program sends them, through the data
// server calls, and are checked on the local data server.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTest>
#include <QTreeWidget>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "FakeHost.h"
#include "FriendTreeDelegate.h"
#include "UserDataFixture.h"
#include "dataserver/DataServerCalls.h"
#include "dsproto/Codec.h"
#include "foundation/Funbase.h"
#include "helpers/AppHelpers.h"
#include "morvandel/Morvandel.h"
#include "parlovine_model/TextUtil.h"
#include "parlovine_widgets/ParlovineMain.h"
#include "parlovine_widgets/ParlovineUtils.h"
#include "platform/main_loop.h"
#include "platform/url.h"
#include "testsupport/Contrast.h"
#include "testsupport/WaitFor.h"
#include "uibase/JxControls.h"

namespace parlovine {
namespace {

using test::FakeHost;

// What the tree's host functions were asked, beside what reached the server.
struct HostCalls {
    // Group ids with the captions the library reported for created and renamed groups.
    std::vector<std::pair<int32_t, std::u16string>> created, renamed;
    std::vector<int32_t> deleted, removed;
    std::vector<std::pair<int32_t, int32_t>> moved;
    std::vector<std::tuple<int32_t, std::u16string, std::string>> called;
    // Counts requests for the new-friend window.
    int newFriend = 0;
};

// Emptied in SetUp, so each test sees only its own calls.
HostCalls gCalls;
// AddChild checks that the library passes back this tree; TearDown clears it.
QTreeWidget* gTree = nullptr;
dataserver::TdmDataClient* gClient = nullptr;
dataserver::TDataServerCalls* gServerCalls = nullptr;
// Server requests sent and not yet answered. Each host function raises it before sending, and its
// callback, run from the main loop, lowers it; Settle waits for zero.
int gPending = 0;

QTreeWidgetItem* AsItem(void* node) {
    return static_cast<QTreeWidgetItem*>(node);
}
// A null parent makes a top-level item. The Qt tree owns the item, and the item's address is the
// node handle the library later hands to DeleteNode and SetText.
void* AddChild(void* tree, void* parent, const char16_t* text) {
    EXPECT_EQ(tree, gTree);
    auto* item = parent ? new QTreeWidgetItem(AsItem(parent)) : new QTreeWidgetItem(gTree);
    item->setText(0, QString::fromStdU16String(text ? text : u""));
    return item;
}
void Clear(void*) {
    gTree->clear();
}
// Deleting a QTreeWidgetItem detaches it from its parent and deletes its children with it.
void DeleteNode(void*, void* node) {
    delete AsItem(node);
}
// Set only while the host writes a caption, so the itemChanged handler in ReportChanges ignores
// that write instead of reporting it back as a user edit.
bool gHostWriting = false;
void SetText(void* node, const char16_t* text) {
    gHostWriting = true;
    AsItem(node)->setText(0, QString::fromStdU16String(text));
    gHostWriting = false;
}
// As the program does: every change of an item it did not make itself is
// reported as an edit, and the answer becomes the item's text.
void ReportChanges(QTreeWidget* tree) {
    // Each change the host did not write itself goes to TreeEdited. At most 1024 characters are
    // copied into a 1025-slot buffer, so the text always stays terminated, and 2050 is that
    // buffer's size in bytes. TreeEdited may rewrite the buffer, for example appending counts to
    // give "Work(0/1)", and SetText writes the result back with gHostWriting raised, so the write
    // is not reported again.
    QObject::connect(tree, &QTreeWidget::itemChanged, tree, [](QTreeWidgetItem* item, int) {
        if (gHostWriting) return;
        std::u16string text = item->text(0).toStdU16String();
        std::vector<char16_t> buffer(1025, 0);
        std::copy(text.begin(), text.begin() + std::min<size_t>(text.size(), 1024), buffer.begin());
        TreeEdited(item->treeWidget(), item, buffer.data(), 2050);
        SetText(item, buffer.data());
    });
}
// The program answers a new group at once with the id the server took.
void GroupCreated(int32_t* id, const char16_t* caption) {
    // The group is added synchronously on the data client. Zeroing *id on failure is how the
    // refusal reaches the library; the last part of the new-group test expects no node to remain
    // then.
    gCalls.created.emplace_back(*id, caption);
    if (gClient->AddFriendGroup(*id, jx::Utf16ToUtf8(caption)) != 0) *id = 0;
}
void GroupDeleted(int32_t id) {
    gCalls.deleted.push_back(id);
    ++gPending;
    // Asynchronous: the callback runs from the main loop once the server answers, and Settle waits
    // for it.
    gServerCalls->RemoveFriendGroup(id, [](int) { --gPending; });
}
void GroupRenamed(int32_t id, const char16_t* caption) {
    gCalls.renamed.emplace_back(id, caption);
    ++gPending;
    gServerCalls->RenameFriendGroup(id, jx::Utf16ToUtf8(caption), [](int) { --gPending; });
}
void FriendRemoved(int32_t id) {
    gCalls.removed.push_back(id);
    ++gPending;
    gServerCalls->RemoveFriend(id, [](int) { --gPending; });
}
// The caption argument is not used; only the friend and target group ids are recorded and sent.
void FriendMoved(int32_t id, int32_t group, const char16_t*) {
    gCalls.moved.emplace_back(id, group);
    ++gPending;
    gServerCalls->MoveFriend(id, group, [](int) { --gPending; });
}
void CallFriend(int32_t id, const char16_t* name, const char* number) {
    gCalls.called.emplace_back(id, name, number);
}
void NewFriendWindow() {
    ++gCalls.newFriend;
}

using test::gOpened;
using test::RecordOpen;

// Each test starts logged in as number 1001 over the fixture's User.dat, with the library drawing
// into a real tree widget through the host functions above and group or friend changes reaching
// the local data server.
class FriendTreeView : public test::UserDataFixture {
protected:
    // Order matters here. The main loop is bound before anything posts to it, and texts are set
    // before Init so captions come from them. The tree exists before Fill and Init because the
    // record points at it. The tree slots are overwritten after Fill so this file's Qt-based
    // functions replace FakeHost's node list.
    void SetUp() override {
        UserDataFixture::SetUp();
        platform::MainLoop().BindToCurrentThread();
        ModuleHost().Reset();
        FakeHost::Get().Reset();
        gCalls = {};
        gOpened.clear();
        gPending = 0;
        SetWebPageOpener(&RecordOpen);
        auto& texts = FakeHost::Get().texts;
        texts[4007] = u"New group";
        texts[4008] = u"%s (%d)%s";
        texts[4009] = u"Empty group%s";
        texts[4010] = u"Click to collapse%s";
        texts[4011] = u"Click to expand%s";
        texts[4006] = u"Send e-mail ";
        texts[4024] = u"Remove %s and block?";
        texts[4025] = u"Remove %s?";
        // As English.lang has them.
        // The friend-voicemail prefix differs from the own voicemail's access number.
        texts[2120] = u"1511000";
        texts[2123] = u"1511999";
        tree_ = std::make_unique<ombrix::ui::JxTreeViewEx>();
        tree_->setObjectName(QStringLiteral("friendTree"));
        tree_->resize(240, 300);
        gTree = tree_.get();
        ReportChanges(tree_.get());
        gClient = static_cast<dataserver::TdmDataClient*>(data_->DataClient());
        // Server answers are posted to the main loop, so their callbacks run only when a test
        // pumps it; this is what Settle waits on.
        calls_ = std::make_unique<dataserver::TDataServerCalls>(
            *gClient,
            [](std::function<void()> fn) { platform::MainLoop().PostTask(std::move(fn)); });
        gServerCalls = calls_.get();

        FakeHost::Get().Fill(rec_);
        rec_.Controls.FriendTree = tree_.get();
        // A generic lambda, so any function pointer type can be stored in a slot through the same
        // cast.
        auto slot = [this](HostSlot s, auto fn) { rec_.Funcs[s] = reinterpret_cast<void*>(fn); };
        slot(kSlotTreeAddChild, &AddChild);
        slot(kSlotTreeClear, &Clear);
        slot(kSlotTreeDeleteNode, &DeleteNode);
        slot(kSlotSetNodeText, &SetText);
        slot(kSlotGroupCreated, &GroupCreated);
        slot(kSlotGroupDeleted, &GroupDeleted);
        slot(kSlotGroupRenamed, &GroupRenamed);
        slot(kSlotFriendRemoved, &FriendRemoved);
        slot(kSlotFriendMoved, &FriendMoved);
        slot(kSlotCallFriend, &CallFriend);
        slot(kSlotNewFriend, &NewFriendWindow);

        registry_ = std::make_unique<platform::RegistryStore>(dir_ + "/reg");
        TChatMgmt::Options options;
        options.statusPause = std::chrono::milliseconds(1);
        options.checkerPass = std::chrono::hours(1);
        options.registry = registry_.get();
        // The manager options are set before Init.
        SetManagerOptions(options);
        Init(nullptr, &rec_);
        SetParams(kParamConnection, Db().handle(), 0);
        SetParams(kParamUserFolder, u"/home/u/", 0);
        // The program's tree colour (0x00BBGGRR).
        const int32_t color = 0xFFF2E8;
        SetParams(kParamTreeColor, &color, 4);
        // Records every question the library asks and answers it with answer_, so a test picks yes
        // or no before the action.
        Manager()->SetQuestion([this](const std::u16string& text) {
            questions_.push_back(text);
            return answer_;
        });
        Login();
    }
    // Uninit runs first, then tasks still queued on the main loop are drained while the server
    // calls object exists. The tree is destroyed only after the library has let go of it.
    void TearDown() override {
        Uninit();
        platform::MainLoop().ProcessPending();
        SetManagerOptions({});
        SetWebPageOpener(nullptr);
        ModuleHost().Reset();
        calls_.reset();
        gServerCalls = nullptr;
        gTree = nullptr;
        tree_.reset();
        UserDataFixture::TearDown();
    }
    void Pump() { platform::MainLoop().ProcessPending(); }
    // Posts event 1 with a zeroed 792-byte block whose first four bytes hold the own number 1001
    // in native byte order, then pumps so the queued work runs.
    void Login() {
        std::vector<uint8_t> info(792, 0);
        const int32_t number = 1001;
        std::memcpy(info.data(), &number, 4);
        PutDoEvent(1, info.data(), static_cast<int32_t>(info.size()));
        Pump();
    }
    // Waits for the server's answers to what the host sent.
    void Settle() {
        // The ASSERT after the wait catches a wait that gave up with answers still outstanding.
        ombrix::testsupport::WaitPumping([this] { Pump(); }, [] { return gPending == 0; });
        ASSERT_EQ(gPending, 0);
    }
    // The record is zero-initialised so every field besides the number and state is 0.
    void FriendState(int32_t number, uint8_t state) {
        ::TFriendStatusRec rec{};
        rec.Number = number;
        rec.State = state;
        PutDoEvent(::CE_FriendStatus, &rec, sizeof rec);
        Pump();
        // The turn ends: the next change is one of its own.
        QCoreApplication::processEvents();
    }
    TFriendTree& Tree() { return Manager()->Tree(); }

    // Top-level captions in display order, including their counts, such as "Work(0/1)".
    QStringList Roots() const {
        QStringList out;
        for (int i = 0; i < tree_->topLevelItemCount(); ++i) out << tree_->topLevelItem(i)->text(0);
        return out;
    }
    QStringList Children(int root) const {
        QStringList out;
        QTreeWidgetItem* r = tree_->topLevelItem(root);
        for (int i = 0; r && i < r->childCount(); ++i) out << r->child(i)->text(0);
        return out;
    }
    double ArrowContrast();
    QTreeWidgetItem* Root(const QString& prefix) const {
        for (int i = 0; i < tree_->topLevelItemCount(); ++i)
            if (tree_->topLevelItem(i)->text(0).startsWith(prefix)) return tree_->topLevelItem(i);
        return nullptr;
    }
    // A friend's node handle is a QTreeWidgetItem because AddChild made it; an unknown id gives
    // null.
    QTreeWidgetItem* FriendItem(int32_t id) {
        TFriendPtr f = Manager()->Friends().Find(id);
        return f ? static_cast<QTreeWidgetItem*>(f->Node) : nullptr;
    }
    // Every friend's node count over the whole tree.
    std::map<QString, int> Shown() const {
        std::map<QString, int> out;
        for (int i = 0; i < tree_->topLevelItemCount(); ++i)
            for (const QString& c : Children(i)) ++out[c.section(' ', 0, 0)];
        return out;
    }
    // Scrolls first, because visualItemRect gives a rectangle outside the viewport for a row that
    // is off screen.
    QPoint Center(QTreeWidgetItem* item) const {
        tree_->scrollToItem(item);
        return tree_->visualItemRect(item).center();
    }
    // Sent straight to the viewport, which is where the tree widget handles mouse input, with the
    // global position mapped from the viewport's coordinates.
    void Send(QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QWidget* vp = tree_->viewport();
        QMouseEvent e(type, QPointF(pos), QPointF(vp->mapToGlobal(pos)), button, buttons,
                      Qt::NoModifier);
        QApplication::sendEvent(vp, &e);
    }
    // Presses on one node, moves by (dx, dy) in steps and lets go over another point.
    void DragFrom(QTreeWidgetItem* from, QPoint to) {
        const QPoint start = Center(from);
        Send(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
        Send(QEvent::MouseMove, start, Qt::NoButton, Qt::LeftButton);
        Send(QEvent::MouseMove, start + QPoint(0, 3), Qt::NoButton, Qt::LeftButton);
        Send(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
        Send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
    }
    // Actions are found by their "tag" property, not their text. Callers dereference the result
    // directly, so a missing tag crashes the test.
    QAction* MenuItem(QMenu* menu, int tag) {
        for (QAction* a : menu->actions())
            if (a->property("tag").toInt() == tag) return a;
        return nullptr;
    }
    // The first root is selected and its menu prepared so the group menu's view actions are
    // current before one is triggered.
    void SwitchView(bool asGroup) {
        Tree().Select(tree_->topLevelItem(0));
        Tree().PrepareMenu(tree_->topLevelItem(0));
        MenuItem(Tree().GroupMenu(), asGroup ? TFriendTree::kGroupView : TFriendTree::kListView)
            ->trigger();
    }
    // Every node of every root, in order, with its caption and picture.
    void ExpectViewIsModel(const std::string& view) {
        // Both structural checks are ASSERTs, so the child indexing below never goes past the
        // item's children.
        const auto& roots = Tree().Model().Roots();
        ASSERT_EQ(tree_->topLevelItemCount(), static_cast<int>(roots.size())) << view;
        for (size_t r = 0; r < roots.size(); ++r) {
            QTreeWidgetItem* root = tree_->topLevelItem(static_cast<int>(r));
            EXPECT_EQ(root, roots[r].group->Node) << view;
            EXPECT_EQ(root->text(0).toStdU16String(), Tree().GroupCaption(*roots[r].group));
            ASSERT_EQ(root->childCount(), static_cast<int>(roots[r].friends.size())) << view;
            size_t i = 0;
            for (const TFriendPtr& f : roots[r].friends) {
                QTreeWidgetItem* item = root->child(static_cast<int>(i++));
                ASSERT_EQ(item, f->Node) << view << " " << f->UserId;
                EXPECT_EQ(item->text(0).toStdU16String(), Tree().FriendCaption(*f));
                EXPECT_EQ(item->data(0, Qt::UserRole).toInt(),
                          TFriendTree::FriendIconIndex(f->State, !f->Mobile.empty()));
            }
        }
    }
    // What the view shows, read row by row from the top as a person sees it:
    // each group's caption, then its friends' captions while it is open.
    void ExpectRowsShownAsModel(const std::string& view) {
        // indexBelow walks only the rows on screen and skips the children of a closed group, which
        // is why the expected list leaves those friends out.
        std::vector<std::u16string> expected;
        for (const auto& root : Tree().Model().Roots()) {
            expected.push_back(Tree().GroupCaption(*root.group));
            if (!static_cast<QTreeWidgetItem*>(root.group->Node)->isExpanded()) continue;
            for (const TFriendPtr& f : root.friends) expected.push_back(Tree().FriendCaption(*f));
        }
        std::vector<std::u16string> shown;
        for (QModelIndex row = tree_->model()->index(0, 0); row.isValid();
             row = tree_->indexBelow(row))
            shown.push_back(row.data().toString().toStdU16String());
        EXPECT_EQ(shown, expected) << view;
    }
    // Ids run from 2000, and every third friend (i % 3 == 0) goes to group 1, the rest to group 2.
    // With 40 friends, 14 land in group 1 and 26 in group 2. RefreshFriendAll makes the library
    // reload them.
    void AddFriends(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string id = std::to_string(2000 + i);
            Exec("INSERT INTO nuvFriends (OwnerNuv, UserId, UserName, Alias) VALUES (1001, " + id +
                 ", 'F" + id + "', 'F" + id + "')");
            Exec("INSERT INTO nuvFriendList (OwnerNuv, UserId, GroupID, DisplayAs) VALUES (1001, " +
                 id + ", " + std::to_string(i % 3 == 0 ? 1 : 2) + ", 'F" + id + "')");
        }
        RefreshFriendAll();
    }
    std::vector<localdataserver::DemoGroup> ServerGroups() { return server_.Account(1001).groups; }
    // Returns -1 when the server no longer has the friend, as after a removal.
    int32_t ServerGroupOf(int32_t id) {
        for (auto& f : server_.Account(1001).friends)
            if (f.userId == id) return f.groupId;
        return -1;
    }

    // Zero-initialised, so any slot left unset by Fill or the slot calls stays null.
    ParlovineInitRec rec_{};
    std::unique_ptr<ombrix::ui::JxTreeViewEx> tree_;
    std::unique_ptr<dataserver::TDataServerCalls> calls_;
    std::unique_ptr<platform::RegistryStore> registry_;
    std::vector<std::u16string> questions_;
    bool answer_ = true;
};

// Friend 1003 is Carol in group 1 and 1002 is Bob in Work. A group's picture index 1 marks it open
// and 0 closed.
TEST_F(FriendTreeView, GroupViewCountsSortsAndDrawsGroups) {
    // Group 1 first, then by caption; counts are online/all.
    EXPECT_EQ(Roots(), QStringList({"Friends(0/1)", "Golf(0/0)", "Group 2303(0/0)", "Work(0/1)"}));
    EXPECT_EQ(Children(0), QStringList({"Carol (Offline)"}));
    EXPECT_EQ(Children(3), QStringList({"Bob (Offline)"}));
    QTreeWidgetItem* work = Root("Work");
    EXPECT_TRUE(work->font(0).bold());
    EXPECT_EQ(work->foreground(0).color(), QColor(0, 0, 255));
    EXPECT_EQ(work->sizeHint(0).height(), 20);
    // Offline without a Mobile number; Bob has one.
    EXPECT_EQ(FriendItem(1003)->data(0, Qt::UserRole).toInt(), 2);
    EXPECT_EQ(FriendItem(1002)->data(0, Qt::UserRole).toInt(), 10);

    // A click opens and closes a group and its picture follows.
    Send(QEvent::MouseButtonPress, Center(work), Qt::LeftButton, Qt::LeftButton);
    EXPECT_TRUE(work->isExpanded());
    EXPECT_EQ(work->data(0, Qt::UserRole).toInt(), 1);
    Send(QEvent::MouseButtonPress, Center(work), Qt::LeftButton, Qt::LeftButton);
    EXPECT_FALSE(work->isExpanded());
    EXPECT_EQ(work->data(0, Qt::UserRole).toInt(), 0);
}

TEST_F(FriendTreeView, EveryFriendOnceInBothViewsAndAMissingGroupOnlyInTheList) {
    // Only the in-memory friend changes; the database and server keep the old group.
    Manager()->Friends().Find(1003)->GroupId = 99;  // names no group
    // In the list view the roots are the presence groups, and Carol is still listed under them.
    SwitchView(false);
    EXPECT_EQ(Roots(), QStringList({"Offline(2)", "Online(0)"}));
    EXPECT_EQ(Shown(), (std::map<QString, int>{{"Bob", 1}, {"Carol", 1}}));
    // The list view adds the presence only from state 3 on.
    EXPECT_EQ(Children(0), QStringList({"Bob", "Carol"}));
    SwitchView(true);
    EXPECT_EQ(Shown(), (std::map<QString, int>{{"Bob", 1}}));
    SwitchView(false);
    EXPECT_EQ(Shown(), (std::map<QString, int>{{"Bob", 1}, {"Carol", 1}}));
    // The choice is kept for the next login.
    EXPECT_EQ(registry_->ReadDword(
                  platform::RegRoot::CurrentUser,
                  "Software\\Tarv1511\\Ombrix\\1.0\\Parlovine\\1001\\GroupShowStyle", "AsGroup"),
              0u);
    EXPECT_TRUE(registry_->ValueExists(
        platform::RegRoot::CurrentUser,
        "Software\\Tarv1511\\Ombrix\\1.0\\Parlovine\\1001\\GroupShowStyle", "ShowOfflineGroup"));
    // Event 3 logs out; logging in again makes the library read the stored view choice back.
    PutDoEvent(3, nullptr, 0);
    Pump();
    Login();
    EXPECT_FALSE(Tree().AsGroup());
    EXPECT_EQ(Roots(), QStringList({"Offline(2)", "Online(0)"}));
}

TEST_F(FriendTreeView, PresenceMovesFriendsAndCountsStateEightAsOffline) {
    SwitchView(false);
    // State 1 puts Bob in the Online root, with picture 9 for online with a Mobile number.
    FriendState(1002, 1);
    EXPECT_EQ(Roots(), QStringList({"Offline(1)", "Online(1)"}));
    EXPECT_EQ(Children(1), QStringList({"Bob"}));
    EXPECT_EQ(FriendItem(1002)->data(0, Qt::UserRole).toInt(), 9);
    // State 8 sends Bob back to the Offline count.
    FriendState(1002, 8);
    EXPECT_EQ(Roots(), QStringList({"Offline(2)", "Online(0)"}));
    EXPECT_EQ(Shown(), (std::map<QString, int>{{"Bob", 1}, {"Carol", 1}}));

    SwitchView(true);
    // Both in one group: the online one goes first whatever the names say.
    Manager()->Friends().Find(1002)->GroupId = 1;
    SwitchView(false);
    SwitchView(true);
    EXPECT_EQ(Children(0), QStringList({"Bob (Offline)", "Carol (Offline)"}));
    // State 3 puts Carol first with the Busy text and counts her as online in "Friends(1/2)";
    // state 8 takes her back out of the count.
    FriendState(1003, 3);
    EXPECT_EQ(Children(0)[0], "Carol (Busy)");
    EXPECT_EQ(Roots()[0], "Friends(1/2)");
    FriendState(1003, 8);
    EXPECT_EQ(Roots()[0], "Friends(0/2)");
}

// Pictures are drawn from their SVG at the asked pixel ratio; a skin's bitmap
// in the images folder still wins.
TEST_F(FriendTreeView, PicturesAreDrawnAtTheScreensPixelRatio) {
    namespace fs = std::filesystem;
    // One folder holds only the SVG, the other the SVG and a PNG of the same name.
    const fs::path svgOnly = fs::path(dir_) / "svg", withBitmap = fs::path(dir_) / "bmp";
    for (const fs::path& folder : {svgOnly, withBitmap}) {
        fs::create_directories(folder);
        fs::copy_file(fs::path(OMBRIX_PICTURES) / "status_online_16x16.svg",
                      folder / "status_online_16x16.svg");
    }
    fs::copy_file(fs::path(OMBRIX_PICTURES) / "status_online_16x16.png",
                  withBitmap / "status_online_16x16.png");
    const struct {
        fs::path folder;
        qreal ratio;
        int pixels;
        qreal pictureRatio;
    } cases[] = {{svgOnly, 2.0, 32, 2.0},
                 {svgOnly, 1.0, 16, 1.0},
                 {svgOnly, 1.5, 24, 1.5},
                 {withBitmap, 2.0, 16, 1.0}};
    for (const auto& c : cases) {
        const std::u16string folder = jx::Utf8ToUtf16(c.folder.string() + "/");
        SetParams(kParamImageFolder, folder.c_str(), 0);
        QPixmap pix;
        // The .ico name is asked for, yet the .svg or .png in the folder answers it.
        ASSERT_TRUE(LoadPicture("status_online_16x16.ico", c.ratio, pix));
        EXPECT_EQ(pix.width(), c.pixels) << c.folder << " " << c.ratio;
        EXPECT_EQ(pix.devicePixelRatio(), c.pictureRatio);
        EXPECT_EQ(pix.deviceIndependentSize().toSize(), QSize(16, 16));
    }
    QPixmap none;
    EXPECT_FALSE(LoadPicture("no_such_picture.bmp", 2.0, none));
}

// Without friends the tree offers the guide page; nothing opens by itself.
TEST_F(FriendTreeView, AnEmptyFriendListOffersTheGuidePageOnAClick) {
    FakeHost::Get().texts[4240] = u"No friends yet? Click here.";
    SetParams(kParamPasswordKey, "00ff00ff00ff00ff00ff00ff00ff00ff", 32);
    SetParams(kParamWebSite, "127.0.0.1:8080", 14);  // the program's "Web Site"
    auto* guide = tree_->findChild<QPushButton*>(QStringLiteral("friendTreeGuide"));
    ASSERT_NE(guide, nullptr);
    EXPECT_TRUE(guide->isHidden()) << "there are friends";
    tree_->show();
    // Emptying the friend list and logging out and in again gives a login with no friends.
    Exec("DELETE FROM nuvFriendList");
    PutDoEvent(3, nullptr, 0);
    Pump();
    Login();
    EXPECT_TRUE(gOpened.empty());
    ASSERT_FALSE(guide->isHidden());
    EXPECT_EQ(guide->text(), "No friends yet? Click here.");
    // Inside the view, in colours readable on the tree.
    EXPECT_TRUE(tree_->rect().contains(guide->geometry())) << guide->geometry().y();
    EXPECT_GT(std::abs(guide->palette().color(QPalette::ButtonText).lightness() -
                       guide->palette().color(QPalette::Button).lightness()),
              100);
    QTest::mouseClick(guide, Qt::LeftButton);
    ASSERT_EQ(gOpened.size(), 1u);
    // The expected address comes from the same helper with the same site, number and key, so only
    // the "&lang=" suffix is checked by hand.
    const std::string page = platform::AccountPageUrl("127.0.0.1:8080", 1001,
                                                      "00ff00ff00ff00ff00ff00ff00ff00ff", "guide");
    EXPECT_EQ(gOpened[0].rfind(page + "&lang=", 0), 0u) << gOpened[0];
    // The program's own account pages open on this same site.
    EXPECT_EQ(
        gOpened[0].rfind("http://127.0.0.1:8080/voip/softphone/main.html?user_id=1001&pwd=", 0),
        0u);
    // The site is cleared so later page addresses use the built-in host again.
    SetParams(kParamWebSite, "", 0);
    // A friend arrives: the entry goes; after the logout it stays gone.
    Exec(
        "INSERT INTO nuvFriendList (OwnerNuv, UserId, GroupID, DisplayAs) VALUES (1001, 1002, 2, "
        "'Bob')");
    // RefreshFriendAll reloads the list without a new login, so the guide follows the friend count
    // straight away.
    RefreshFriendAll();
    EXPECT_TRUE(guide->isHidden());
    Exec("DELETE FROM nuvFriendList");
    RefreshFriendAll();
    EXPECT_FALSE(guide->isHidden());
    PutDoEvent(3, nullptr, 0);
    Pump();
    EXPECT_TRUE(guide->isHidden());
    EXPECT_EQ(gOpened.size(), 1u);
}

// A burst of presence events in one turn: the first shows at once, the rest are
// drawn together when the turn ends, and the view then says what the model says.
TEST_F(FriendTreeView, ABurstOfPresenceChangesEndsWithTheViewAsTheModel) {
    // 40 extra friends give enough rows for the order and the batching to show.
    AddFriends(40);
    Tree().Select(FriendItem(2007));
    for (bool asGroup : {true, false}) {
        SwitchView(asGroup);
        tree_->expandAll();
        Tree().Select(FriendItem(2007));
        // The first change, then mixed states and some friends twice, all posted
        // before the loop runs.
        const uint8_t first = asGroup ? 1 : 3;
        auto post = [](int32_t number, uint8_t state) {
            ::TFriendStatusRec rec{};
            rec.Number = number;
            rec.State = state;
            PutDoEvent(::CE_FriendStatus, &rec, sizeof rec);
        };
        // Everything is posted before Pump, so one turn handles the whole burst.
        post(2000, first);
        const uint8_t states[] = {1, 3, 0, 5, 8, 1, 0};
        // The offset shifts the cycle between views: for i = 1 the group view posts state 3 and
        // the list view state 0. 2003 and 2017 then get a second change in the same turn.
        for (int i = 1; i < 40; ++i) post(2000 + i, states[(i + (asGroup ? 0 : 1)) % 7]);
        post(2003, 4);
        post(2017, 0);
        post(2003, 0);
        Pump();
        // The first change of the turn is on the view already.
        EXPECT_EQ(FriendItem(2000)->data(0, Qt::UserRole).toInt(),
                  TFriendTree::FriendIconIndex(first, false));
        // The rest when the turn ends.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        ExpectViewIsModel(asGroup ? "groups" : "list");
        EXPECT_EQ(Tree().Selected(), static_cast<void*>(FriendItem(2007)));
        // Every root that has friends must still be open after the redraw.
        for (int i = 0; i < tree_->topLevelItemCount(); ++i)
            EXPECT_TRUE(tree_->topLevelItem(i)->isExpanded() ||
                        tree_->topLevelItem(i)->childCount() == 0);
    }
}

// Friends come online, go away and offline one at a time with the groups open:
// each change is drawn in its own turn, the rows keep the model's order and the
// selection stays on its friend.
TEST_F(FriendTreeView, SingleChangesKeepTheRowsInTheModelsOrder) {
    // Each step changes one friend and checks the whole view against the model.
    AddFriends(40);
    const uint8_t states[] = {1, 0, 3, 8, 5, 1, 0, 6};
    for (bool asGroup : {true, false}) {
        SwitchView(asGroup);
        tree_->expandAll();
        Tree().Select(FriendItem(2011));
        for (int step = 0; step < 120; ++step) {
            // 17 and 40 have no common factor, so every 40 steps touch each friend once, and 120
            // steps do three rounds. Step 3 gives 51 % 40 = 11, so it changes the selected friend
            // 2011 itself.
            const int32_t id = 2000 + (step * 17) % 40;
            // The state comes from (step * 5 + offset) % 8; at step 3 in the group view that is 15
            // % 8 = 7, state 6.
            FriendState(id, states[(step * 5 + (asGroup ? 0 : 3)) % 8]);
            ExpectViewIsModel((asGroup ? "groups, step " : "list, step ") + std::to_string(step));
            // ExpectViewIsModel's ASSERTs end only that helper, so the test stops here itself.
            if (HasFatalFailure()) return;
            ExpectRowsShownAsModel((asGroup ? "groups, step " : "list, step ") +
                                   std::to_string(step));
            EXPECT_EQ(Tree().Selected(), static_cast<void*>(FriendItem(2011))) << step;
            EXPECT_EQ(tree_->currentItem(), FriendItem(2011)) << step;
            // The highlight moves with the friend, not stays on its old row.
            EXPECT_EQ(tree_->selectedItems(), QList<QTreeWidgetItem*>{FriendItem(2011)}) << step;
        }
    }
}

// In the group view, root 0 is Friends and root 3 is Work.
TEST_F(FriendTreeView, ALanguageChangeRecaptionsEveryNodeAtOnce) {
    FriendState(1002, 3);
    auto& texts = FakeHost::Get().texts;
    texts[4027] = u"Hors ligne";
    texts[4030] = u"Occupé";
    texts[4029] = u"En ligne";
    texts[4081] = u"Déconnectés";
    // The program hands its text lookup again after loading another language.
    SetParams(kParamLangStr, rec_.Params[kParamLangStr], 0);
    EXPECT_EQ(Children(0), QStringList({"Carol (Hors ligne)"}));
    EXPECT_EQ(Children(3), QStringList({"Bob (Occupé)"}));
    SwitchView(false);
    SetParams(kParamLangStr, rec_.Params[kParamLangStr], 0);
    // The pseudo groups take their new names and their order follows.
    texts[4029] = u"A-en-ligne";
    SetParams(kParamLangStr, rec_.Params[kParamLangStr], 0);
    EXPECT_EQ(Roots(), QStringList({"A-en-ligne(1)", "Déconnectés(1)"}));
    EXPECT_EQ(Children(0), QStringList({"Bob (Occupé)"}));
}

TEST_F(FriendTreeView, DragStartsBeyondTwoPixels) {
    const struct {
        int dx, dy;
        bool starts;
    } cases[] = {{2, 2, false}, {-2, -2, false}, {3, 0, true}, {0, 3, true}, {-3, 1, true}};
    QTreeWidgetItem* work = Root("Work");
    work->setExpanded(true);
    for (const auto& c : cases) {
        QTreeWidgetItem* bob = FriendItem(1002);
        // The press point is 10 pixels left of the row's centre, still within Bob's row.
        const QPoint start = Center(bob) - QPoint(10, 0);
        Send(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
        Send(QEvent::MouseMove, start, Qt::NoButton, Qt::LeftButton);
        EXPECT_EQ(Tree().DragStart(), start);
        Send(QEvent::MouseMove, start + QPoint(c.dx, c.dy), Qt::NoButton, Qt::LeftButton);
        EXPECT_EQ(Tree().Dragging(), c.starts) << c.dx << "," << c.dy;
        Send(QEvent::MouseButtonRelease, start, Qt::LeftButton, Qt::NoButton);
        EXPECT_FALSE(Tree().Dragging());
        // After the release the drag start returns to its no-drag marker.
        EXPECT_EQ(Tree().DragStart(), QPoint(TFriendTree::kNoDragStart, TFriendTree::kNoDragStart));
    }
    EXPECT_TRUE(gCalls.moved.empty());
}

TEST_F(FriendTreeView, DroppingOnAGroupMovesTheFriendOnTheServer) {
    Root("Friends")->setExpanded(true);
    Root("Work")->setExpanded(true);
    // Onto its own group: refused.
    DragFrom(FriendItem(1003), Center(Root("Friends")));
    EXPECT_TRUE(gCalls.moved.empty());
    // Onto a friend node: nothing.
    DragFrom(FriendItem(1003), Center(FriendItem(1002)));
    EXPECT_TRUE(gCalls.moved.empty());
    // Onto another group.
    DragFrom(FriendItem(1003), Center(Root("Golf")));
    // Golf is group 5 on the server, and the tree shows the move at once, before the server
    // answers.
    ASSERT_EQ(gCalls.moved, (std::vector<std::pair<int32_t, int32_t>>{{1003, 5}}));
    EXPECT_FALSE(Tree().Dragging());
    EXPECT_EQ(Roots(), QStringList({"Friends(0/0)", "Golf(0/1)", "Group 2303(0/0)", "Work(0/1)"}));
    // ServerGroupOf reads the server's own record, which is only current once the move's answer
    // has arrived.
    Settle();
    EXPECT_EQ(ServerGroupOf(1003), 5);
    // Group 1 takes a dragged friend like any other group.
    DragFrom(FriendItem(1002), Center(Root("Friends")));
    Settle();
    EXPECT_EQ(ServerGroupOf(1002), 1);
    EXPECT_EQ(Shown(), (std::map<QString, int>{{"Bob", 1}, {"Carol", 1}}));
    EXPECT_EQ(Root("Friends")->child(0)->text(0), "Bob (Offline)");
    // The list view's pseudo groups are no place to drag from or to.
    SwitchView(false);
    Root("Offline")->setExpanded(true);
    DragFrom(FriendItem(1002), Center(Root("Online")));
    EXPECT_FALSE(Tree().Dragging());
    // Only the two earlier moves were sent; the list-view drag neither started nor sent one.
    EXPECT_EQ(gCalls.moved.size(), 2u);
}

TEST_F(FriendTreeView, ProtectedGroupAndPseudoGroupsKeepTheirMenusShut) {
    // Group 1 (Friends) may be neither renamed nor deleted, while the others may.
    const struct {
        const char* group;
        bool editable;
    } cases[] = {{"Friends", false}, {"Work", true}, {"Golf", true}};
    for (const auto& c : cases) {
        Tree().Select(Root(c.group));
        QMenu* menu = Tree().PrepareMenu(Root(c.group));
        ASSERT_EQ(menu, Tree().GroupMenu());
        EXPECT_EQ(MenuItem(menu, TFriendTree::kRenameGroup)->isEnabled(), c.editable) << c.group;
        EXPECT_EQ(MenuItem(menu, TFriendTree::kDeleteGroup)->isEnabled(), c.editable) << c.group;
        EXPECT_TRUE(MenuItem(menu, TFriendTree::kGroupView)->isChecked());
        EXPECT_FALSE(MenuItem(menu, TFriendTree::kOptions)->isVisible());
    }
    // The exports refuse group 1 too.
    Tree().Select(Root("Friends"));
    // The exports are called directly, not through the disabled menu items.
    EditGroupName();
    EXPECT_FALSE(Root("Friends")->flags() & Qt::ItemIsEditable);
    RemoveGroup();
    EXPECT_TRUE(questions_.empty());
    EXPECT_TRUE(gCalls.deleted.empty());
    // In the list view the Online root is a presence group, so renaming and removing must do
    // nothing there either.
    SwitchView(false);
    Tree().Select(Root("Online"));
    Tree().PrepareMenu(Root("Online"));
    EXPECT_FALSE(MenuItem(Tree().GroupMenu(), TFriendTree::kRenameGroup)->isEnabled());
    EXPECT_TRUE(MenuItem(Tree().GroupMenu(), TFriendTree::kListView)->isChecked());
    EditGroupName();
    RemoveGroup();
    EXPECT_TRUE(gCalls.renamed.empty());
    EXPECT_TRUE(gCalls.deleted.empty());
}

TEST_F(FriendTreeView, RenamingAGroupReachesTheServerOnlyWhenTheCaptionChanges) {
    QTreeWidgetItem* work = Root("Work");
    Tree().Select(work);
    EditGroupName();
    EXPECT_EQ(work->text(0), "Work");
    EXPECT_TRUE(work->flags() & Qt::ItemIsEditable);
    // sizeof gives 128 bytes for the 64 UTF-16 units, matching the byte size that ReportChanges
    // passes.
    char16_t buffer[64] = u"Work";
    TreeEdited(tree_.get(), work, buffer, sizeof buffer);
    tree_->closePersistentEditor(work);  // the view closes its editor after the commit
    // Unchanged text comes back with the counts appended and sends no rename.
    EXPECT_EQ(std::u16string(buffer), u"Work(0/1)");
    EXPECT_TRUE(gCalls.renamed.empty());
    EXPECT_FALSE(work->flags() & Qt::ItemIsEditable);

    // Markup in a caption is text like any other.
    Tree().Select(work);
    EditGroupName();
    std::u16string markup = u"<b>Office</b>";
    std::copy(markup.begin(), markup.end(), buffer);
    buffer[markup.size()] = 0;
    TreeEdited(tree_.get(), work, buffer, sizeof buffer);
    tree_->closePersistentEditor(work);
    // As ReportChanges would do, the rewritten buffer becomes the item's text.
    SetText(work, buffer);
    EXPECT_EQ(work->text(0), "<b>Office</b>(0/1)");
    ASSERT_EQ(gCalls.renamed.size(), 1u);
    Settle();
    bool found = false;
    // Group 2 is Work, now with the markup stored as its plain caption.
    for (auto& g : ServerGroups()) found |= g.id == 2 && g.caption == "<b>Office</b>";
    EXPECT_TRUE(found);
    // Group 1 first, the rest sorted by their new captions.
    QStringList rest = Roots().mid(1);
    QStringList sorted = rest;
    std::sort(sorted.begin(), sorted.end(),
              [](const QString& a, const QString& b) { return a.localeAwareCompare(b) < 0; });
    EXPECT_EQ(rest, sorted);
    EXPECT_TRUE(rest.contains("<b>Office</b>(0/1)"));

    // In place, as the user types it; the pictures and colours the tree sets
    // meanwhile rename nothing.
    tree_->show();
    // Closed editors are only deleted once their deferred deletion runs; without this, findChild
    // could return a stale editor.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the closed editors
    const size_t renames = gCalls.renamed.size();
    Tree().Select(work);
    EditGroupName();
    auto* editor = tree_->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), "<b>Office</b>");
    editor->setText("Desk");
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(editor, &enter);
    QCoreApplication::processEvents();  // the commit is queued
    EXPECT_EQ(work->text(0), "Desk(0/1)");
    ASSERT_EQ(gCalls.renamed.size(), renames + 1);
    EXPECT_EQ(gCalls.renamed.back().second, u"Desk");
    // A presence change and two view switches set captions through SetText, which must not count
    // as further renames.
    FriendState(1002, 1);
    SwitchView(false);
    SwitchView(true);
    EXPECT_EQ(gCalls.renamed.size(), renames + 1);
}

TEST_F(FriendTreeView, NewGroupGetsTheServersIdAndACancelledEditKeepsTheDefaultName) {
    NewGroup();
    QTreeWidgetItem* item = tree_->currentItem();
    ASSERT_NE(item, nullptr);
    // The caption comes from text 4007 as it was set in SetUp.
    EXPECT_EQ(item->text(0), "New group");
    char16_t buffer[128] = u"Family";
    TreeEdited(tree_.get(), item, buffer, sizeof buffer);
    // The created group gets its counts appended, and the server holds it under the id the library
    // now stores.
    EXPECT_EQ(std::u16string(buffer), u"Family(0/0)");
    ASSERT_EQ(gCalls.created.size(), 1u);
    bool found = false;
    int32_t id = 0;
    for (auto& g : ServerGroups())
        if (g.caption == "Family") found = true, id = g.id;
    ASSERT_TRUE(found);
    ASSERT_TRUE(Manager()->Groups().Find(id));
    EXPECT_EQ(Manager()->Groups().Find(id)->Node, item);

    // The tree's own edit ends without a text: the default name is taken.
    NewGroup();
    QTreeWidgetItem* second = tree_->currentItem();
    // cancelEdit is invoked by name, as the view's own cancelled editor would call it.
    QMetaObject::invokeMethod(tree_.get(), "cancelEdit", Q_ARG(QTreeWidgetItem*, second));
    EXPECT_EQ(second->text(0), "New group(0/0)");
    EXPECT_EQ(gCalls.created.size(), 2u);

    // A refused group leaves no node behind.
    server_.SetFault(dsproto::kAddFriendGroup,
                     localdataserver::Fault(localdataserver::Fault::Refuse, 102));
    const int before = tree_->topLevelItemCount();
    NewGroup();
    char16_t third[32] = u"Refused";
    TreeEdited(tree_.get(), tree_->currentItem(), third, sizeof third);
    EXPECT_EQ(tree_->topLevelItemCount(), before);
}

TEST_F(FriendTreeView, DeletingAGroupMovesItsFriendsToGroupOneWithOneHostCall) {
    Tree().Select(Root("Work"));
    // Declining the question must leave everything as it was.
    answer_ = false;
    RemoveGroup();
    // The question is text 4025 with the group's caption filled in.
    ASSERT_EQ(questions_, std::vector<std::u16string>{u"Remove Work?"});
    EXPECT_TRUE(gCalls.deleted.empty());
    answer_ = true;
    Tree().Select(Root("Work"));
    Tree().PrepareMenu(Root("Work"));
    MenuItem(Tree().GroupMenu(), TFriendTree::kDeleteGroup)->trigger();
    // One delete call and no move calls: the friends are moved to group 1 locally, and the server
    // is expected to do the same on its side.
    EXPECT_EQ(gCalls.deleted, std::vector<int32_t>{2});
    EXPECT_TRUE(gCalls.moved.empty());
    EXPECT_EQ(Roots(), QStringList({"Friends(0/2)", "Golf(0/0)", "Group 2303(0/0)"}));
    EXPECT_EQ(Manager()->Friends().Find(1002)->GroupId, 1);
    Settle();
    EXPECT_EQ(ServerGroupOf(1002), 1);
    for (auto& g : ServerGroups()) EXPECT_NE(g.id, 2);
}

TEST_F(FriendTreeView, RemovingAFriendAsksTellsThePeerAndTheServer) {
    Root("Friends")->setExpanded(true);
    Tree().Select(FriendItem(1003));
    answer_ = false;
    // Through this export with argument 1 the question is text 4024, which mentions blocking; the
    // menu path below asks text 4025.
    RemoveFriend(1);
    ASSERT_EQ(questions_, std::vector<std::u16string>{u"Remove Carol and block?"});
    EXPECT_TRUE(Manager()->Friends().Find(1003));
    answer_ = true;
    Tree().Select(FriendItem(1003));
    Tree().PrepareMenu(FriendItem(1003));
    MenuItem(Tree().FriendMenu(), TFriendTree::kRemoveFriend)->trigger();
    EXPECT_EQ(questions_.back(), u"Remove Carol?");
    EXPECT_EQ(gCalls.removed, std::vector<int32_t>{1003});
    bool told = false;
    // Flushing sends queued status notices to the fake host, where the state 8 notice to 1003 is
    // looked for.
    Manager()->Sender().Flush();
    for (auto& s : FakeHost::Get().Status()) told |= s.state == 8 && s.target == 1003;
    EXPECT_TRUE(told);
    EXPECT_FALSE(Manager()->Friends().Find(1003));
    EXPECT_EQ(Roots()[0], "Friends(0/0)");
    // The emptied group is shown closed.
    EXPECT_FALSE(Root("Friends")->isExpanded());
    Settle();
    // -1 means the server no longer lists Carol at all.
    EXPECT_EQ(ServerGroupOf(1003), -1);
}

// With no browser installed, a friend's page is said not to open, in words and
// with its address to copy.
TEST_F(FriendTreeView, APageNoBrowserTakesIsSaidWithItsAddress) {
    FakeHost::Get().texts[2168] = u"No web browser could open the page: %s";
    SetWebPageOpener(nullptr);  // the desktop's opener, which finds no browser
    // A shell command that exits with status 3 plays a desktop opener that fails.
    platform::SetUrlOpenerCommand({"/bin/sh", "-c", "exit 3"});
    Root("Work")->setExpanded(true);
    const QPoint at = Center(FriendItem(1002));
    QContextMenuEvent e(QContextMenuEvent::Mouse, at, tree_->viewport()->mapToGlobal(at));
    QApplication::sendEvent(tree_->viewport(), &e);
    QMenu* menu = Tree().FriendMenu();
    // The menu is hidden but its actions still fire when triggered directly.
    menu->hide();
    MenuItem(menu, TFriendTree::kUserPage)->trigger();
    QMessageBox* box = nullptr;
    // The message box may appear only after queued events run, so events are pumped until a
    // top-level widget with that object name exists.
    EXPECT_TRUE(ombrix::testsupport::WaitPumping([] { QApplication::processEvents(); },
                                                 [&] {
                                                     for (QWidget* w :
                                                          QApplication::topLevelWidgets())
                                                         if (w->objectName() == "msgPageNotOpened")
                                                             box = qobject_cast<QMessageBox*>(w);
                                                     return box != nullptr;
                                                 }));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().startsWith("No web browser could open the page: https://"));
    EXPECT_TRUE(box->text().contains("user_id=1002&page_id=userview")) << box->text().toStdString();
    box->close();
    // Both openers are restored, since the opener settings outlast the test otherwise.
    platform::SetUrlOpenerCommand({});
    SetWebPageOpener(&RecordOpen);
}

TEST_F(FriendTreeView, RightButtonHeldWhileTheLeftGoesUpShowsTheGroupMenu) {
    const QPoint p = Center(Root("Work"));
    // The release is of the left button while the right one is still held.
    Send(QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::RightButton);
    EXPECT_TRUE(Tree().GroupMenu()->isVisible());
    Tree().GroupMenu()->hide();
    Send(QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
    EXPECT_FALSE(Tree().GroupMenu()->isVisible());
}

TEST_F(FriendTreeView, FriendMenuCallsNumbersAndOpensPages) {
    Root("Work")->setExpanded(true);
    TFriendPtr bob = Manager()->Friends().Find(1002);
    // A '&' marks a shortcut in a Qt menu caption, so the caption shows it doubled as "55&&66"
    // while the call receives the number unchanged.
    bob->HPhone = u"55&66";
    bob->PublishEmail = u"bob@example.org";
    const QPoint at = Center(FriendItem(1002));
    QContextMenuEvent e(QContextMenuEvent::Mouse, at, tree_->viewport()->mapToGlobal(at));
    QApplication::sendEvent(tree_->viewport(), &e);
    QMenu* menu = Tree().FriendMenu();
    EXPECT_TRUE(menu->isVisible());
    menu->hide();
    EXPECT_EQ(tree_->currentItem(), FriendItem(1002));
    // Offline, but both have a Mobile number.
    EXPECT_TRUE(MenuItem(menu, TFriendTree::kOpenChat)->isEnabled());
    EXPECT_EQ(MenuItem(menu, TFriendTree::kSendMail)->text(), "Send e-mail - bob@example.org");
    QMenu* calls = MenuItem(menu, TFriendTree::kCallMenu)->menu();
    QStringList captions;
    for (QAction* a : calls->actions()) captions << a->text();
    // Each number gets a shortcut digit in order: 0 for the friend's own number, 1 for the home
    // phone.
    EXPECT_EQ(captions, QStringList({"(&0) 1002", "(&1) 55&&66"}));
    calls->actions()[1]->trigger();
    MenuItem(menu, TFriendTree::kCallService)->trigger();
    ASSERT_EQ(gCalls.called.size(), 2u);
    EXPECT_EQ(std::get<2>(gCalls.called[0]), "55&66");
    // "Call the voicemail" dials the friend-voicemail prefix (text 2123) and the
    // friend's box, never the friend.
    const std::string dialled = ombrix::NormalizeCalledNumber(std::get<2>(gCalls.called[1]));
    // The digits of text 2123 followed by the friend's number 1002: "1511999" + "1002".
    EXPECT_EQ(dialled, "15119991002");
    EXPECT_NE(dialled, ombrix::NormalizeCalledNumber("1002"));
    MenuItem(menu, TFriendTree::kUserPage)->trigger();
    MenuItem(menu, TFriendTree::kSendMail)->trigger();
    SetParams(kParamWebSite, "web.test:81", 11);  // the program's "Web Site"
    MenuItem(menu, TFriendTree::kNameCard)->trigger();
    SetParams(kParamWebSite, "", 0);
    // The user page, the mail link and the name card: three openings through RecordOpen.
    ASSERT_EQ(gOpened.size(), 3u);
    // The built-in host until the program names a site, then the site.
    EXPECT_EQ(gOpened[0].rfind(std::string("https://") + platform::kServiceWebHost +
                                   "/voip/softphone/main.html?user_id=1002&page_id=userview&lang=",
                               0),
              0u)
        << gOpened[0];
    EXPECT_EQ(gOpened[1], "mailto:bob@example.org");
    EXPECT_EQ(gOpened[2].rfind("https://web.test:81/voip/softphone/main.html?user_id=1002"
                               "&page_id=namecardview&lang=",
                               0),
              0u)
        << gOpened[2];
    std::u16string opened;
    Tree().SetFileOpener([&](const std::u16string& p) { opened = p; });
    MenuItem(menu, TFriendTree::kHistory)->trigger();
    // The history path is the user folder set in SetUp, then MessageLog and the friend's number.
    EXPECT_EQ(opened, u"/home/u/MessageLog/1002.xml");
    MenuItem(menu, TFriendTree::kAddFriend)->trigger();
    EXPECT_EQ(gCalls.newFriend, 1);

    // Carol: offline, no Mobile number: no chat.
    Root("Friends")->setExpanded(true);
    Tree().Select(FriendItem(1003));
    Tree().PrepareMenu(FriendItem(1003));
    EXPECT_FALSE(MenuItem(menu, TFriendTree::kOpenChat)->isEnabled());
    EXPECT_EQ(MenuItem(menu, TFriendTree::kSendMail)->text(), "Send e-mail ");
}

TEST_F(FriendTreeView, TipsShowOnTheSecondAskAndNeverAsMarkup) {
    Root("Work")->setExpanded(true);
    Manager()->Friends().Find(1002)->Name = u"<i>Bob</i>";
    const QPoint p = Center(FriendItem(1002));
    // The first ask only arms the tip: nothing shows, and it asks to be asked again after 1000 ms.
    TNodeHint first = Tree().GetNodeHint(p);
    EXPECT_FALSE(first.show);
    EXPECT_EQ(first.reshowMs, 1000);
    TNodeHint second = Tree().GetNodeHint(p);
    ASSERT_TRUE(second.show);
    EXPECT_EQ(second.text, u"<i>Bob</i> (1002)\r\n");
    EXPECT_EQ(second.hideMs, 65535);
    EXPECT_EQ(second.cursorRect.width(), tree_->viewport()->width());
    // The name goes into the tip text as plain text, and TipMarkup escapes its angle brackets and
    // turns the line break into <br>.
    EXPECT_EQ(TFriendTree::TipMarkup(second.text), "<qt>&lt;i&gt;Bob&lt;/i&gt; (1002)<br></qt>");
    // Group tips through the export, as the program asks for them.
    THintInfo info{};
    info.HintControl = tree_.get();
    const QPoint g = Center(Root("Golf"));
    info.CursorX = g.x();
    info.CursorY = g.y();
    char16_t text[64];
    uint8_t show = 1;
    // The export alternates the same way: the first call shows nothing, the second shows the group
    // tip.
    DoShowHint(text, 64, &show, &info);
    EXPECT_EQ(show, 0);
    DoShowHint(text, 64, &show, &info);
    EXPECT_EQ(show, 1);
    EXPECT_EQ(std::u16string(text), u"Empty group\r\n");
    // Nothing while dragging.
    info.HintControl = nullptr;
    DoShowHint(text, 64, &show, &info);
    EXPECT_EQ(show, 0);
}

TEST_F(FriendTreeView, DoubleClickOpensAChatWithAnOnlineFriend) {
    Root("Work")->setExpanded(true);
    Root("Friends")->setExpanded(true);
    FriendState(1002, 1);
    const QPoint bob = Center(FriendItem(1002));
    Send(QEvent::MouseButtonPress, bob, Qt::LeftButton, Qt::LeftButton);
    Send(QEvent::MouseButtonRelease, bob, Qt::LeftButton, Qt::NoButton);
    Send(QEvent::MouseButtonDblClick, bob, Qt::LeftButton, Qt::LeftButton);
    // The chat's session comes from the fake host's CreateSession, so its count shows that one
    // chat was opened.
    EXPECT_EQ(FakeHost::Get().sessionsCreated, 1);
    EXPECT_EQ(Manager()->Windows().size(), 1u);
    // An offline friend without a Mobile number gets no chat.
    const QPoint carol = Center(FriendItem(1003));
    Send(QEvent::MouseButtonPress, carol, Qt::LeftButton, Qt::LeftButton);
    Send(QEvent::MouseButtonDblClick, carol, Qt::LeftButton, Qt::LeftButton);
    // Still one session: Carol is offline and has no Mobile number.
    EXPECT_EQ(FakeHost::Get().sessionsCreated, 1);
    // A double click on a group does not fold it a second time.
    QTreeWidgetItem* golf = Root("Golf");
    const bool open = golf->isExpanded();
    Send(QEvent::MouseButtonDblClick, Center(golf), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(golf->isExpanded(), open);
}

// The program frees its controls before it unloads the library.
TEST_F(FriendTreeView, TheTreeMayGoBeforeTheLibrary) {
    Root("Work")->setExpanded(true);
    Tree().Select(FriendItem(1002));
    // The tree goes first and the node pointers the library held go with it; Tree().View() must be
    // null after that.
    tree_.reset();
    gTree = nullptr;
    EXPECT_EQ(Tree().View(), nullptr);
    EXPECT_EQ(Tree().GetNodeHint({5, 5}).show, false);
    Uninit();
}

// Both views as pictures; written to $OMBRIX_SCREENSHOTS when set.
TEST_F(FriendTreeView, BothViewsRender) {
    // Pictures come from the source tree's picture folder, so the icons are real.
    SetParams(kParamImageFolder, u"" OMBRIX_PICTURES, 0);
    const int32_t color = 0xFFF2E8;
    SetParams(kParamTreeColor, &color, 4);
    QPalette pal = tree_->palette();
    pal.setColor(QPalette::Base, QColor(0xE8, 0xF2, 0xFF));
    tree_->setPalette(pal);
    FriendState(1002, 1);
    SwitchView(false);
    SwitchView(true);
    EXPECT_FALSE(FriendItem(1002)->icon(0).isNull());
    EXPECT_FALSE(Root("Work")->icon(0).isNull());
    tree_->expandAll();
    // Picture 9 is online with a Mobile number; group picture 1 is open.
    EXPECT_EQ(FriendItem(1002)->data(0, Qt::UserRole).toInt(), 9);
    EXPECT_EQ(Root("Work")->data(0, Qt::UserRole).toInt(), 1);
    tree_->show();
    const char* folder = std::getenv("OMBRIX_SCREENSHOTS");
    QPixmap groups = tree_->grab();
    EXPECT_FALSE(groups.isNull());
    if (folder) groups.save(QString::fromLocal8Bit(folder) + "/friend-tree-groups.png");
    SwitchView(false);
    tree_->expandAll();
    QPixmap list = tree_->grab();
    EXPECT_FALSE(list.isNull());
    if (folder) list.save(QString::fromLocal8Bit(folder) + "/friend-tree-list.png");
}

// The contrast of a group's arrow picture as drawn, against the row behind it.
double FriendTreeView::ArrowContrast() {
    QApplication::processEvents();
    const QImage shot = tree_->viewport()->grab().toImage();
    const QRect row = tree_->visualItemRect(Root("Work"));
    const qreal dpr = shot.devicePixelRatio();
    // The region covers the row's left end up to the icon width plus 4 pixels, where the open and
    // closed arrow is drawn.
    const QRect arrow(row.left(), row.top(), tree_->iconSize().width() + 4, row.height());
    return testsupport::InkContrast(shot, QRect(arrow.topLeft() * dpr, arrow.size() * dpr));
}

// Under a dark desktop palette every text keeps its contrast, on the program's
// light tree colour and on a dark one; written to $OMBRIX_SCREENSHOTS when set.
TEST_F(FriendTreeView, DarkPaletteKeepsEveryTextReadable) {
    SetParams(kParamImageFolder, u"" OMBRIX_PICTURES, 0);
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
    dark.setColor(QPalette::Base, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::Text, QColor(0xE0, 0xE0, 0xE0));
    dark.setColor(QPalette::WindowText, QColor(0xE0, 0xE0, 0xE0));
    tree_->setPalette(dark);
    FriendState(1002, 1);
    const char* folder = std::getenv("OMBRIX_SCREENSHOTS");
    const struct {
        int32_t color;  // 0x00BBGGRR
        const char* file;
    } cases[] = {{0xFFF2E8, "friend-tree-dark-palette.png"},
                 {0x302820, "friend-tree-dark-colour.png"}};
    for (const auto& c : cases) {
        // Items made before the colour arrives take it too.
        SetParams(kParamTreeColor, &c.color, 4);
        tree_->expandAll();
        const QColor base = tree_->palette().color(QPalette::Base);
        for (QTreeWidgetItem* item : {FriendItem(1002), FriendItem(1003), Root("Work")}) {
            const QColor bg = item->background(0).color();
            const QColor fg = item->foreground(0).color();
            // Each item's background must equal the palette base that the tree colour set.
            EXPECT_EQ(bg, base) << c.file;
            EXPECT_GT(std::abs(fg.lightness() - bg.lightness()), 100)
                << c.file << " " << item->text(0).toStdString();
        }
        tree_->show();
        QPixmap shot = tree_->grab();
        EXPECT_FALSE(shot.isNull());
        if (folder) shot.save(QString::fromLocal8Bit(folder) + "/" + c.file);
        EXPECT_GE(ArrowContrast(), 3.0) << c.file;
    }
    // A dark desktop: the program's light tree colour gives way to the palette's
    // base as soon as the palette changes, and texts stay readable on it.
    const int32_t light = 0xFFF2E8;
    SetParams(kParamTreeColor, &light, 4);
    const QPalette before = QApplication::palette();
    QApplication::setPalette(dark);
    // What a running application sends each widget (the test's loop is not running).
    QEvent changed(QEvent::ApplicationPaletteChange);
    QApplication::sendEvent(tree_.get(), &changed);
    EXPECT_EQ(tree_->palette().color(QPalette::Base), dark.color(QPalette::Base));
    for (QTreeWidgetItem* item : {FriendItem(1002), FriendItem(1003), Root("Work")}) {
        EXPECT_EQ(item->background(0).color(), dark.color(QPalette::Base));
        EXPECT_GT(std::abs(item->foreground(0).color().lightness() -
                           dark.color(QPalette::Base).lightness()),
                  100)
            << item->text(0).toStdString();
    }
    QPixmap shot = tree_->grab();
    if (folder) shot.save(QString::fromLocal8Bit(folder) + "/friend-tree-dark-desktop.png");
    EXPECT_GE(ArrowContrast(), 3.0) << "dark desktop, open group";
    Root("Work")->setExpanded(false);
    EXPECT_GE(ArrowContrast(), 3.0) << "dark desktop, closed group";
    // The old palette is put back and the same event sent again, after which the program's light
    // colour returns, as QColor(0xE8, 0xF2, 0xFF).
    QApplication::setPalette(before);
    QApplication::sendEvent(tree_.get(), &changed);
    EXPECT_EQ(tree_->palette().color(QPalette::Base), QColor(0xE8, 0xF2, 0xFF));
}

// The tree keeps each row's laid-out text. Its rows must look exactly as the
// view's own item drawing shows them, through every change that alters a
// caption or how it is laid out: nothing laid out earlier may be drawn stale.
TEST_F(FriendTreeView, RowsLookAsTheViewDrawsThemAfterEveryChange) {
    SetParams(kParamImageFolder, u"" OMBRIX_PICTURES, 0);
    tree_->expandAll();
    tree_->show();
    // The tree's delegate keeps each row's laid-out text; QStyledItemDelegate is the view's own
    // drawing to compare with.
    auto* ours = qobject_cast<TFriendTreeDelegate*>(tree_->itemDelegate());
    ASSERT_NE(ours, nullptr);
    QStyledItemDelegate plain;
    const auto shot = [this] {
        QCoreApplication::processEvents();
        return tree_->viewport()->grab().toImage();
    };
    const auto rename = [this](int32_t id, const std::u16string& name) {
        TFriendPtr f = Manager()->Friends().Find(id);
        f->Name = name;
        Tree().PlaceFriendNode(f);
    };
    const struct {
        const char* step;
        std::function<void()> change;
    } steps[] = {
        {"logged in", [] {}},
        {"friend selected", [this] { Tree().Select(FriendItem(1002)); }},
        {"presence changed", [this] { FriendState(1002, 1); }},
        {"friend renamed", [&] { rename(1002, u"robert"); }},
        {"group renamed", [this] { SetText(Root("Work"), u"Desk(1/1)"); }},
        {"cut at the right edge",
         [&] {
             rename(1003, u"carolina-with-a-much-longer-name");
             tree_->resize(130, 300);
         }},
        {"italic font",
         [this] {
             QFont font = tree_->font();
             font.setItalic(true);
             tree_->setFont(font);
         }},
        {"bigger font",
         [this] {
             QFont font = tree_->font();
             font.setItalic(false);
             font.setPointSize(font.pointSize() + 4);
             tree_->setFont(font);
         }},
        {"dark tree colour",
         [] {
             const int32_t dark = 0x302820;
             SetParams(kParamTreeColor, &dark, 4);
         }},
        {"right to left",
         [&] {
             rename(1002, u"\u0633\u0644\u0645\u0649");
             tree_->setLayoutDirection(Qt::RightToLeft);
         }},
        {"right to left, cut",
         [&] {
             rename(1002,
                    u"\u0633\u0644\u0645\u0649 \u0627\u0644\u0639\u0644\u064a "
                    u"\u0628\u0646\u062a \u0645\u062d\u0645\u062f \u0627\u0644\u0639");
         }},
        {"wide again", [this] { tree_->resize(400, 300); }},
    };
    for (const auto& s : steps) {
        s.change();
        const QImage drawn = shot();
        // The same rows are drawn once with the plain delegate and once with the tree's own, and
        // every pixel must match.
        tree_->setItemDelegate(&plain);
        const QImage expected = shot();
        tree_->setItemDelegate(ours);
        ASSERT_EQ(drawn.size(), expected.size()) << s.step;
        int differing = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                differing += drawn.pixel(x, y) != expected.pixel(x, y);
        EXPECT_EQ(differing, 0) << s.step;
        // Kept() above 0 shows the kept layouts were in use, so the match also covers layouts made
        // before the change.
        EXPECT_GT(ours->Kept(), 0u) << s.step;
    }
}

}  // namespace
}  // namespace parlovine
