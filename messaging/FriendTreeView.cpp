// The friend tree's behaviour: the two views, the menus and their commands,
// group editing, removal and dragging a friend to another group.
#include <QAction>
#include <QDesktopServices>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QTreeWidget>
#include <QUrl>
#include <cstdlib>

#include "ChatFrm.h"
#include "ChatMgmts.h"
#include "TextUtil.h"
#include "platform/registry.h"

namespace parlovine {
namespace {

constexpr size_t kCaptionChars = 63;
// Longest group caption FinishGroupEdit keeps, counted in UTF-16 code units; a 70-unit entry is
// cut to its first 63.
constexpr int32_t kDefaultGroup = 1;

// Each helper looks up a host function slot in Settings and does nothing when that slot is unset
// or the node is null.
void SetNodeText(void* node, const std::u16string& text) {
    auto fn = Settings::Instance().SlotAs<THostSetNodeText>(kSlotSetNodeText);
    if (fn && node) fn(node, text.c_str());
}
// Returns null when the slot is unset or the tree is null, so NewGroup can end up with a null
// node.
void* TreeAddChild(void* tree, void* parent, const std::u16string& text) {
    auto fn = Settings::Instance().SlotAs<THostTreeAddChild>(kSlotTreeAddChild);
    return fn && tree ? fn(tree, parent, text.c_str()) : nullptr;
}
void TreeDeleteNode(void* tree, void* node) {
    auto fn = Settings::Instance().SlotAs<THostTreeDeleteNode>(kSlotTreeDeleteNode);
    if (fn && node) fn(tree, node);
}

// Builds the registry path for the view options under the base path from Settings, keyed by the
// own id, so each account keeps its own setting.
std::string ViewKey(int32_t ownId) {
    return Settings::Instance().RegBase() + "\\Parlovine\\" + std::to_string(ownId) +
           "\\GroupShowStyle";
}

// Forwards the host tree's events to the manager.
class TreeHooks : public QObject {
public:
    // Switches the tree to custom context menus and filters its viewport's mouse events. The
    // object has no Qt parent, so whoever holds it (treeHooks_ in SetupTree) must delete it.
    TreeHooks(QTreeWidget* tree, TChatMgmt& mgmt)
        : QObject(nullptr), treeWidget_(tree), viewport_(tree->viewport()), mgmt_(mgmt) {
        tree->setContextMenuPolicy(Qt::CustomContextMenu);
        viewport_->installEventFilter(this);
        // A double click opens a chat only on a friend node; group nodes yield no friend and are
        // ignored.
        connect(tree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) {
            if (auto f = mgmt_.FriendOfNode(item)) mgmt_.OpenChatWithSelected(f->UserId);
        });
        // A right click makes the item current and clears the manager's selected_ through tag 0
        // before the menu for that item opens.
        connect(tree, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& p) {
            QTreeWidgetItem* item = Tree()->itemAt(p);
            if (item == nullptr) return;
            Tree()->setCurrentItem(item);
            mgmt_.PopupMenuClick(0, item);
            ShowMenu(item, Tree()->viewport()->mapToGlobal(p));
        });
    }
    ~TreeHooks() override {
        // viewport_ is a QPointer, so a viewport that is already destroyed is skipped here.
        if (viewport_) viewport_->removeEventFilter(this);
    }

private:
    // Only while the tree lives.
    QTreeWidget* Tree() const { return static_cast<QTreeWidget*>(treeWidget_.data()); }
    // Friend items get PrepareFriendMenu and all other items get PrepareGroupMenu, which disables
    // the edit entries when GroupOfNode returns null. A caption of "-" becomes a separator. exec
    // blocks, and triggered only records the tag.
    void ShowMenu(QTreeWidgetItem* item, const QPoint& at) {
        std::vector<TChatMgmt::MenuItem> items;
        if (auto f = mgmt_.FriendOfNode(item))
            items = mgmt_.PrepareFriendMenu(f);
        else
            items = mgmt_.PrepareGroupMenu(mgmt_.GroupOfNode(item));
        QMenu menu;
        menu.setObjectName("mnuFriendTree");
        // Zero means nothing was chosen; tag 0 belongs only to separators, which cannot be
        // triggered.
        int chosen = 0;
        for (const auto& i : items) {
            if (i.caption == u"-") {
                menu.addSeparator();
                continue;
            }
            QAction* a = menu.addAction(QString::fromStdU16String(i.caption));
            a->setEnabled(i.enabled);
            a->setData(i.tag);
            connect(a, &QAction::triggered, &menu, [&chosen, tag = i.tag] { chosen = tag; });
        }
        // Checked after exec, because the modal loop runs events that may delete the tree.
        QPointer<QWidget> alive = treeWidget_;
        menu.exec(at);
        // The command runs once the menu is gone; the tree may have gone too.
        if (chosen != 0 && !alive.isNull()) mgmt_.PopupMenuClick(chosen, Tree()->currentItem());
    }
    // Press stores the position and item. A move with the left button held, starting from a friend
    // and past the threshold, sets dragging_. A release over a valid target moves the friend.
    // Returns false in every case, so the tree still handles selection, double clicks and menus.
    bool eventFilter(QObject* obj, QEvent* e) override {
        // Only mouse events: other events also come while the tree is on its way out.
        const auto type = e->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove &&
            type != QEvent::MouseButtonRelease)
            return false;
        // Events for other objects, and any event after the tree is freed, pass through untouched.
        if (obj != viewport_.data() || treeWidget_.isNull()) return false;
        if (e->type() == QEvent::MouseButtonPress) {
            auto* m = static_cast<QMouseEvent*>(e);
            pressX_ = static_cast<int>(m->position().x());
            pressY_ = static_cast<int>(m->position().y());
            // The item is null on empty space, and then no drag can start.
            dragFrom_ = Tree()->itemAt(m->position().toPoint());
            dragging_ = false;
        } else if (e->type() == QEvent::MouseMove) {
            auto* m = static_cast<QMouseEvent*>(e);
            // Once dragging_ is set, it stays set until release, even if the pointer moves back
            // inside the threshold.
            if ((m->buttons() & Qt::LeftButton) && dragFrom_ && mgmt_.FriendOfNode(dragFrom_) &&
                TChatMgmt::DragThresholdPassed(pressX_, pressY_,
                                               static_cast<int>(m->position().x()),
                                               static_cast<int>(m->position().y())))
                dragging_ = true;
        } else if (e->type() == QEvent::MouseButtonRelease) {
            auto* m = static_cast<QMouseEvent*>(e);
            if (dragging_ && dragFrom_) {
                auto f = mgmt_.FriendOfNode(dragFrom_);
                QTreeWidgetItem* target = Tree()->itemAt(m->position().toPoint());
                // CanDrop rejects flat view, pseudo groups and the friend's own group before
                // DropFriend runs.
                if (f && target && mgmt_.CanDrop(f, target)) mgmt_.DropFriend(f, target);
            }
            // Reset on every release, drag or not, so the next press starts clean.
            dragging_ = false;
            dragFrom_ = nullptr;
        }
        return false;
    }

    // Weak references to the host's widgets, which the host frees first.
    QPointer<QWidget> treeWidget_;
    QPointer<QWidget> viewport_;
    TChatMgmt& mgmt_;
    int pressX_ = -65535, pressY_ = -65535;
    // A raw item pointer, used only between a press and its release.
    QTreeWidgetItem* dragFrom_ = nullptr;
    bool dragging_ = false;
};

}  // namespace

// Does nothing unless FriendTree is a QTreeWidget. A second call replaces the hooks, and the old
// hooks remove their filter in their destructor.
void TChatMgmt::SetupTree() {
    auto* tree = qobject_cast<QTreeWidget*>(static_cast<QWidget*>(controls_.FriendTree));
    if (tree == nullptr) return;
    treeHooks_ = std::make_unique<TreeHooks>(tree, *this);
}

bool TChatMgmt::DragThresholdPassed(int startX, int startY, int x, int y) {
    // More than 2 pixels on either axis: from (10,10), a move to (13,10) passes but (12,12) does
    // not.
    return std::abs(x - startX) > 2 || std::abs(y - startY) > 2;
}

// Linear search matching the tree node pointer. A null node returns null rather than matching a
// friend that has no node.
TFriendPtr TChatMgmt::FriendOfNode(void* node) const {
    if (node == nullptr) return nullptr;
    for (const TFriendPtr& f : friends_.Values())
        if (f->Node == node) return f;
    return nullptr;
}

TGroupPtr TChatMgmt::GroupOfNode(void* node) const {
    if (node == nullptr) return nullptr;
    // Real groups are checked first, then the online and offline pseudo groups.
    for (const TGroupPtr& g : groups_.Values())
        if (g->Node == node) return g;
    if (onlineGroup_->Node == node) return onlineGroup_;
    if (offlineGroup_->Node == node) return offlineGroup_;
    return nullptr;
}

void* TChatMgmt::SelectedNode() const {
    // selected_, set by NewGroup, takes priority over the tree's current item until
    // PopupMenuClick(0) clears it.
    if (selected_) return selected_;
    auto* tree = qobject_cast<QTreeWidget*>(static_cast<QWidget*>(controls_.FriendTree));
    return tree ? tree->currentItem() : nullptr;
}

void TChatMgmt::LoadViewOptions() {
    auto& reg = platform::RegistryStore::Default();
    const std::string key = ViewKey(ownId_);
    // Creates the key when absent. A missing AsGroup value reads as 1, so group view is the
    // default.
    reg.CreateKey(platform::RegRoot::CurrentUser, key);
    asGroup_ = reg.ReadDword(platform::RegRoot::CurrentUser, key, "AsGroup").value_or(1) != 0;
}

void TChatMgmt::SaveViewOptions() const {
    auto& reg = platform::RegistryStore::Default();
    const std::string key = ViewKey(ownId_);
    reg.WriteDword(platform::RegRoot::CurrentUser, key, "AsGroup", asGroup_ ? 1 : 0);
    // ShowOfflineGroup is always written as 0, and Flush pushes both values to the store at once.
    reg.WriteDword(platform::RegRoot::CurrentUser, key, "ShowOfflineGroup", 0);
    reg.Flush();
}

void TChatMgmt::SetAsGroup(bool asGroup) {
    // An unchanged value causes neither a save nor a rebuild.
    if (asGroup == asGroup_) return;
    asGroup_ = asGroup;
    SaveViewOptions();
    RebuildTree(true);
}

std::vector<TChatMgmt::MenuItem> TChatMgmt::PrepareFriendMenu(const TFriendPtr& f) const {
    std::vector<MenuItem> m;
    if (!f) return m;
    // Chat is enabled when both sides have a mobile number, or when the friend is not offline.
    const bool chat = (!ownInfo_.Mobile.empty() && !f->Mobile.empty()) || !IsOfflineState(f->State);
    m.push_back({1, LangStr(4012), chat});
    int pos = 0;
    // Adds tags 301 to 306 only for non-empty values, and pos counts only the added ones. With
    // just the user id and CPhone set, the captions are "(&0) id" under 301 and "(&1) cphone"
    // under 304. PopupMenuClick later reads the number back from after the first space.
    auto number = [&](int tag, const std::u16string& n) {
        if (!n.empty()) m.push_back({tag, FormatText(u"(&%d) %s", {ToText(pos++), n}), true});
    };
    number(301, ToText(f->UserId));
    number(302, f->MPhone);
    number(303, f->APhone);
    number(304, f->CPhone);
    number(305, f->HPhone);
    number(306, f->FaxNumber);
    std::u16string mail = LangStr(4006);
    // The published address is appended only when it is longer than 5 characters.
    if (f->PublishEmail && f->PublishEmail->size() > 5) mail += u"- " + *f->PublishEmail;
    m.push_back({2, mail, true});
    m.push_back({3, LangStr(4129), true});
    // A tag-0 "-" entry is a separator in ShowMenu and never reaches a command.
    m.push_back({0, u"-", true});
    m.push_back({4, LangStr(4016), true});
    m.push_back({0, u"-", true});
    m.push_back({7, LangStr(4019), true});
    m.push_back({6, LangStr(4018), true});
    m.push_back({0, u"-", true});
    m.push_back({8, LangStr(4105), true});
    m.push_back({9, LangStr(4106), true});
    return m;
}

std::vector<TChatMgmt::MenuItem> TChatMgmt::PrepareGroupMenu(const TGroupPtr& g) const {
    // Group 1 and the pseudo groups are neither renamed nor deleted.
    const bool editable = g && g->GroupId >= 2 && g->GroupId <= 0xFFFE;
    // Entry 1004 is enabled only in flat view and 1005 only in group view, so only a switch to the
    // other view can be chosen.
    return {{1001, LangStr(4021), editable},  {1002, LangStr(4022), editable}, {0, u"-", true},
            {7, LangStr(4019), true},         {1003, LangStr(4023), true},     {0, u"-", true},
            {1004, LangStr(4082), !asGroup_}, {1005, LangStr(4083), asGroup_}};
}

void TChatMgmt::PopupMenuClick(int tag, void* node) {
    // Tag 0 arrives before each menu opens and only clears selected_.
    if (tag == 0) {
        selected_ = nullptr;
        return;
    }
    // Most friend commands do nothing on a non-friend node. Tag 6 falls back to the selected node,
    // and tag 7 needs no friend.
    TFriendPtr f = FriendOfNode(node);
    // Base URL for tags 8 and 9; the user id and a page id are appended to it.
    const std::string base =
        std::string("https://") + kServiceWebHost + "/voip/softphone/main.html?user_id=";
    switch (tag) {
        case 1:
            if (f) OpenChatWithSelected(f->UserId);
            break;
        case 2:
            // Builds a mailto link from the encoded published address, which is empty when none is
            // published.
            if (f) OpenWebPage("mailto:" + UrlEncode(ToUtf8(f->PublishEmail.value_or(u""))), false);
            break;
        case 3:
            if (f)
                if (auto fn = Settings::Instance().SlotAs<THostCallFriend>(kSlotCallFriend))
                    fn(f->UserId, f->Name.c_str(),
                       (ToUtf8(LangStr(2123)) + std::to_string(f->UserId)).c_str());
            break;
        case 4:
            if (f) {
                // Our own file; the digits of the number make its name.
                const std::string file = ToUtf8(Settings::Instance().HistoryFolder()) +
                                         std::to_string(f->UserId) + ".xml";
                QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file)));
            }
            break;
        case 6:
            RemoveFriendNode(f, 0);
            break;
        case 7:
            if (auto fn = Settings::Instance().SlotAs<THostNewFriend>(kSlotNewFriend)) fn();
            break;
        case 8:
        case 9:
            if (f)
                OpenWebPage(base + std::to_string(f->UserId) +
                                (tag == 8 ? "&page_id=userview" : "&page_id=namecardview"),
                            true);
            break;
        case 1001:
            EditGroupName(node);
            break;
        case 1002:
            RemoveGroupNode(GroupOfNode(node), kDefaultGroup);
            break;
        case 1003:
            NewGroup();
            break;
        case 1004:
            SetAsGroup(true);
            break;
        case 1005:
            SetAsGroup(false);
            break;
        default:
            // Rebuilds the friend menu, takes the caption carrying this tag, and calls the text
            // after its first space: "(&1) 5550100" gives "5550100", capped at 255 units. A
            // missing tag or a caption without a space leaves n with nothing usable, and nothing
            // is called.
            if (tag >= 301 && tag <= 399 && f) {
                std::u16string n;
                for (const MenuItem& i : PrepareFriendMenu(f))
                    if (i.tag == tag) n = i.caption;
                const size_t blank = n.find(u' ');
                if (blank == std::u16string::npos) break;
                std::string number = ToUtf8(n.substr(blank + 1, 255));
                if (auto fn = Settings::Instance().SlotAs<THostCallFriend>(kSlotCallFriend))
                    fn(f->UserId, f->Name.c_str(), number.c_str());
            }
            break;
    }
}

// Refuses the default group and the pseudo groups. It puts the bare caption into the node before
// inline editing starts, and FinishGroupEdit receives the edited text.
bool TChatMgmt::EditGroupName(void* node) {
    TGroupPtr g = GroupOfNode(node);
    if (!g || g->GroupId == kDefaultGroup || g->GroupId >= kPseudoGroupIds) return false;
    SetNodeText(node, g->Caption);
    if (auto* tree = qobject_cast<QTreeWidget*>(static_cast<QWidget*>(controls_.FriendTree)))
        tree->editItem(static_cast<QTreeWidgetItem*>(node));
    return true;
}

// Adds a top-level node with the new-group caption, marks it as selected_ and starts editing. The
// group record is made only in FinishGroupEdit, where GroupOfNode finds no group for this node.
void* TChatMgmt::NewGroup() {
    void* node = TreeAddChild(controls_.FriendTree, nullptr, LangStr(4007));
    selected_ = node;
    if (auto* tree = qobject_cast<QTreeWidget*>(static_cast<QWidget*>(controls_.FriendTree))) {
        tree->setCurrentItem(static_cast<QTreeWidgetItem*>(node));
        tree->editItem(static_cast<QTreeWidgetItem*>(node));
    }
    return node;
}

// text is in/out and returns the caption to show. Null and friend nodes are ignored, and the
// default and pseudo groups get their shown caption back. Otherwise the text is cut to
// kCaptionChars. A known group is renamed, and the host told, only on change. An unknown node
// becomes a new group whose id the host writes through the pointer before groups_.Add.
void TChatMgmt::FinishGroupEdit(void* node, std::u16string& text) {
    if (node == nullptr || FriendOfNode(node)) return;
    TGroupPtr g = GroupOfNode(node);
    if (g && (g->GroupId == kDefaultGroup || g->GroupId >= kPseudoGroupIds)) {
        text = GroupCaption(*g);
        return;
    }
    std::u16string caption = text.substr(0, kCaptionChars);
    if (g) {
        if (caption != g->Caption) {
            g->Caption = caption;
            if (auto fn = Settings::Instance().SlotAs<THostGroupRenamed>(kSlotGroupRenamed))
                fn(g->GroupId, g->Caption.c_str());
        }
    } else {
        g = std::make_shared<TGroupInfo>();
        if (auto fn = Settings::Instance().SlotAs<THostGroupCreated>(kSlotGroupCreated))
            fn(&g->GroupId, caption.c_str());
        g->Caption = caption;
        g->Node = node;
        groups_.Add(g->GroupId, g);
    }
    text = GroupCaption(*g);
}

// In group view the friend's own group is recounted; in flat view the online or offline pseudo
// group is chosen by state. Clearing Node stops FriendOfNode from finding the friend.
void TChatMgmt::RemoveNode(const TFriendPtr& f) {
    if (!f || f->Node == nullptr) return;
    const int32_t group =
        asGroup_ ? f->GroupId : (IsOfflineState(f->State) ? kOfflineGroupId : kOnlineGroupId);
    TreeDeleteNode(controls_.FriendTree, f->Node);
    f->Node = nullptr;
    f->ListParent = nullptr;
    RecaptionGroup(group);
}

bool TChatMgmt::RemoveFriendNode(TFriendPtr f, uint8_t flag) {
    // A null f falls back to the selected node; flag picks the question text.
    if (!f) f = FriendOfNode(SelectedNode());
    if (!f) return false;
    const std::u16string q =
        FormatText(LangStr(flag ? 4024 : 4025), {f->Name.empty() ? ToText(f->UserId) : f->Name});
    // Taken before the question, because the manager can be destroyed while the dialog runs. If it
    // has expired, nothing touches members.
    std::weak_ptr<bool> alive = alive_;
    bool yes = question_ ? question_(q) : false;
    if (!question_) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Ombrix"),
                        QString::fromStdU16String(q), QMessageBox::Yes | QMessageBox::No);
        box.setTextFormat(Qt::PlainText);
        yes = box.exec() == QMessageBox::Yes;
    }
    if (alive.expired() || !yes) return false;
    // On yes, the steps run in order: send the state, drop the node, notify the host, then erase
    // the friend from friends_ under its lock.
    sender_->Send(kStateAppearOffline, f->UserId, 0);
    RemoveNode(f);
    if (auto fn = Settings::Instance().SlotAs<THostFriendRemoved>(kSlotFriendRemoved))
        fn(f->UserId);
    std::lock_guard lock(friends_.Lock());
    friends_.Remove(f->UserId);
    return true;
}

bool TChatMgmt::RemoveGroupNode(TGroupPtr g, int32_t targetGroup) {
    // Uses the same confirmation pattern as RemoveFriendNode. The default group and the pseudo
    // groups cannot be removed.
    if (!g) g = GroupOfNode(SelectedNode());
    if (!g || g->GroupId == kDefaultGroup || g->GroupId >= kPseudoGroupIds) return false;
    const std::u16string q = FormatText(LangStr(4025), {g->Caption});
    std::weak_ptr<bool> alive = alive_;
    bool yes = false;
    if (question_) {
        yes = question_(q);
    } else {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Ombrix"),
                        QString::fromStdU16String(q), QMessageBox::Yes | QMessageBox::No);
        box.setTextFormat(Qt::PlainText);
        yes = box.exec() == QMessageBox::Yes;
    }
    if (alive.expired() || !yes) return false;
    // Friends of the deleted group move to targetGroup and lose their node pointers before the
    // group node is deleted, so the rebuild gives them new nodes.
    for (const TFriendPtr& f : friends_.Values()) {
        if (f->GroupId != g->GroupId) continue;
        f->GroupId = targetGroup;
        f->Node = nullptr;
    }
    if (auto fn = Settings::Instance().SlotAs<THostGroupDeleted>(kSlotGroupDeleted)) fn(g->GroupId);
    groups_.Remove(g->GroupId);
    TreeDeleteNode(controls_.FriendTree, g->Node);
    g->Node = nullptr;
    RebuildTree(false);
    return true;
}

bool TChatMgmt::CanDrop(const TFriendPtr& f, void* target) const {
    // Allowed only in group view. A friend target gives that friend's group and a group node gives
    // its id. The result must be a real group, 1 up to below kPseudoGroupIds, and not the friend's
    // current group. A friend in 3 dropped on group 5 passes; dropped on another friend in 3, it
    // fails.
    if (!f || target == nullptr || !asGroup_) return false;
    int32_t group = 0;
    if (TFriendPtr other = FriendOfNode(target))
        group = other->GroupId;
    else if (TGroupPtr g = GroupOfNode(target))
        group = g->GroupId;
    return group > 0 && group < kPseudoGroupIds && group != f->GroupId;
}

void TChatMgmt::DropFriend(const TFriendPtr& f, void* target) {
    TGroupPtr g = GroupOfNode(target);
    // A drop on a friend node changes nothing.
    if (!g || !CanDrop(f, target)) return;
    // The node leaves its old group first, so that group is counted again.
    RemoveNode(f);
    // Set after RemoveNode, so the rebuild places the friend under its new group, and the host
    // learns of the move.
    f->GroupId = g->GroupId;
    if (auto fn = Settings::Instance().SlotAs<THostFriendMoved>(kSlotFriendMoved))
        fn(f->UserId, g->GroupId, f->Name.c_str());
    RebuildTree(false);
}

}  // namespace parlovine
