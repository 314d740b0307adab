/*
 * Draws the friend and group tables onto a host tree view and turns clicks, drags, edits and menu
 * choices into table changes and calls to host slots. Nodes are created and deleted through host
 * slot functions and handled as opaque pointers. When the handle is a QTreeWidget, the same
 * pointers are its items, which lets this code style, sort, expand and edit them. Each friend and
 * group record keeps its Node (a friend also its ListParent), and node-to-record lookups scan the
 * tables. There are two views: group view, with one root per group, and list view, with only the
 * online and offline pseudo groups. Changes the tree makes itself are counted in ownChange_ so
 * that host edit reports about them are not taken for a rename.
 */
#include "FriendTree.h"

#include <QActionGroup>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFile>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <QUrl>
#include <algorithm>
#include <array>
#include <vector>

#include "ChatMgmts.h"
#include "ParlovineUtils.h"
#include "ParlovineVar.h"
#include "StatusSender.h"
#include "TextUtil.h"
#include "UserStateMgmts.h"
#include "platform/registry.h"
#include "platform/resources.h"

namespace parlovine {
namespace {

// Longest group caption kept; a longer edit is cut to this many characters.
constexpr size_t kMaxCaption = 63;
// Highest group id for which rename and delete are enabled in the group menu.
constexpr int32_t kMaxGroupMenuId = 0xFFFE;

// The position in this list is the image index SetImage takes: 0 and 1 for a closed and an open
// group, the rest as FriendIconIndex returns them.
const std::array<const char*, 11> kImageFiles = {
    "friends_node_close.bmp",      "friends_node_open.bmp",      "status_offline_16x16.ico",
    "status_online_16x16.ico",     "status_busy_16x16.ico",      "status_away_16x16.ico",
    "status_onthephone_16x16.ico", "status_free2chat_16x16.ico", "status_brb_16x16.ico",
    "status_monline_16x16.ico",    "status_moffline_16x16.ico"};

// Colours as the program keeps them: 0x00BBGGRR.
QColor FromBgr(int32_t c) {
    // For example, 0x800000 gives red 0, green 0, blue 0x80.
    return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}
// Kept in the same 0x00BBGGRR form and converted through FromBgr where used.
constexpr int32_t kSelectedBrush = 0x800000;
constexpr int32_t kGroupFont = 0xFF0000;
constexpr int32_t kDropTargetFont = 0x0080FF;

void* TreeAddChild(void* tree, void* parent, const std::u16string& text) {
    // Each wrapper looks up its host slot on every call and does nothing, or returns null, when
    // the slot is unset or the handle is null.
    auto fn = Settings::Instance().SlotAs<THostTreeAddChild>(kSlotTreeAddChild);
    return fn && tree ? fn(tree, parent, text.c_str()) : nullptr;
}
void TreeClear(void* tree) {
    auto fn = Settings::Instance().SlotAs<THostTreeClear>(kSlotTreeClear);
    if (fn && tree) fn(tree);
}
void TreeDeleteNode(void* tree, void* node) {
    auto fn = Settings::Instance().SlotAs<THostTreeDeleteNode>(kSlotTreeDeleteNode);
    if (fn && node) fn(tree, node);
}
void SetNodeText(void* node, const std::u16string& text) {
    auto fn = Settings::Instance().SlotAs<THostSetNodeText>(kSlotSetNodeText);
    if (fn && node) fn(node, text.c_str());
}

// A picture of the images folder, or the module's rendering of it.
QIcon LoadImage(const char* file) {
    // Only the name before the first dot is used. The image folder is tried as .png, .bmp, then
    // .ico, and the resource module only as a PNG.
    const QString stem = QString::fromLatin1(file).section('.', 0, 0);
    const QString folder = QString::fromStdU16String(Settings::Instance().ImageFolder());
    QPixmap pix;
    if (!folder.isEmpty()) {
        for (const char* ext : {".png", ".bmp", ".ico"})
            if (QFile::exists(folder + stem + ext) && pix.load(folder + stem + ext)) break;
    }
    if (pix.isNull()) {
        if (auto* mod =
                static_cast<const platform::ResourceModule*>(Settings::Instance().ResModule())) {
            if (auto bytes = mod->Read(("images/" + stem + ".png").toStdString()))
                pix.loadFromData(bytes->data(), static_cast<uint>(bytes->size()), "PNG");
        }
    }
    // With neither source holding the picture, the result is an empty icon.
    return pix.isNull() ? QIcon() : QIcon(pix);
}

// Menu captions are shown with '&' as a mnemonic marker: a peer's text keeps its own.
QString MenuText(const std::u16string& text) {
    // For example, "A&B" becomes "A&&B", which shows as A&B with no underline.
    return QString::fromStdU16String(text).replace('&', "&&");
}

// Marks the tree's own changes of an item while they run.
class OwnChange {
public:
    // Guards nest: the depth stays above zero while any of them lives, and TreeEdited checks that.
    explicit OwnChange(int& depth) : depth_(depth) { ++depth_; }
    ~OwnChange() { --depth_; }
    OwnChange(const OwnChange&) = delete;
    OwnChange& operator=(const OwnChange&) = delete;

private:
    int& depth_;
};

// Zero, negative ids and ids from kPseudoGroupIds up are not real groups.
bool RealGroup(int32_t id) {
    return id > 0 && id < kPseudoGroupIds;
}

}  // namespace

TFriendTree::TFriendTree(void* tree, TFriendTreeContext context)
    : tree_(tree), ctx_(std::move(context)) {
    // The default opener, used by OpenHistory.
    openFile_ = [](const std::u16string& path) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdU16String(path)));
    };
    BuildMenus();
    // Only a real tree widget can be asked for; a handle of anything else stays opaque.
    for (QWidget* w : QApplication::allWidgets()) {
        if (static_cast<void*>(w) == tree) {
            view_ = qobject_cast<QTreeWidget*>(w);
            break;
        }
    }
    // Without a view, only the host slots act on nodes; the menus still exist.
    if (!view_) return;
    view_->setFrameShape(QFrame::NoFrame);
    view_->setHeaderHidden(true);
    view_->setRootIsDecorated(false);
    view_->setItemsExpandable(true);
    // Double clicks open a chat instead (see MouseDown). Editing starts only through StartEdit on
    // a node made editable.
    view_->setExpandsOnDoubleClick(false);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setSortingEnabled(false);
    view_->setIconSize(QSize(16, 16));
    view_->setIndentation(16);
    // Tracking makes the viewport report moves without a button held, so MouseMove and drag
    // feedback see every move.
    view_->setMouseTracking(true);
    QPalette pal = view_->palette();
    // The selection stays visible without focus.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        pal.setColor(group, QPalette::Highlight, FromBgr(kSelectedBrush));
        pal.setColor(group, QPalette::HighlightedText, Qt::white);
    }
    view_->setPalette(pal);
    // viewportGuard_ follows the viewport so the destructor removes the filter only while it
    // exists; view_ and viewport_ are cleared when the view is destroyed.
    viewport_ = view_->viewport();
    viewportGuard_ = viewport_;
    viewport_->installEventFilter(this);
    connect(view_, &QObject::destroyed, this, [this] {
        view_ = nullptr;
        viewport_ = nullptr;
    });
    // Only group nodes change their picture (a view may "expand" a friend node too).
    connect(view_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
        if (GroupOfNode(item)) SetImage(item, 1);
    });
    connect(view_, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* item) {
        if (GroupOfNode(item)) SetImage(item, 0);
    });
    // The program's tree reports an edit that ended without a new text.
    if (view_->metaObject()->indexOfSignal("cancelEdit(QTreeWidgetItem*)") >= 0) {
        connect(view_, SIGNAL(cancelEdit(QTreeWidgetItem*)), this,
                SLOT(OnCancelEdit(QTreeWidgetItem*)));
    }
}

TFriendTree::~TFriendTree() {
    *alive_ = false;
    if (viewportGuard_) viewportGuard_->removeEventFilter(this);
}

// ---- view options ---------------------------------------------------------

std::string TFriendTree::ViewOptionsKey() const {
    // One key per own id: id 1234 gives RegBase + \Parlovine\1234\GroupShowStyle. With no ownId
    // function, the id part is 0.
    return Settings::Instance().RegBase() + "\\Parlovine\\" +
           std::to_string(ctx_.ownId ? ctx_.ownId() : 0) + "\\GroupShowStyle";
}

void TFriendTree::LoadViewOptions() {
    auto& reg = ctx_.registry ? *ctx_.registry : platform::RegistryStore::Default();
    const std::string key = ViewOptionsKey();
    // A missing value means group view; only a stored 0 selects list view.
    reg.CreateKey(platform::RegRoot::CurrentUser, key);
    auto v = reg.ReadDword(platform::RegRoot::CurrentUser, key, "AsGroup");
    asGroup_ = !v || *v != 0;
}

void TFriendTree::SaveViewOptions() {
    auto& reg = ctx_.registry ? *ctx_.registry : platform::RegistryStore::Default();
    const std::string key = ViewOptionsKey();
    // Both values are written in one batch, and ShowOfflineGroup is always written as 0.
    platform::RegistryStore::Batch batch(reg);
    reg.WriteDword(platform::RegRoot::CurrentUser, key, "AsGroup", asGroup_ ? 1 : 0);
    reg.WriteDword(platform::RegRoot::CurrentUser, key, "ShowOfflineGroup", 0);
}

// ---- nodes ----------------------------------------------------------------

QTreeWidgetItem* TFriendTree::Item(void* node) const {
    // Only two levels are searched, top-level items and their children, which is all the tree
    // builds.
    if (!view_ || !node) return nullptr;
    for (int i = 0; i < view_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* top = view_->topLevelItem(i);
        if (static_cast<void*>(top) == node) return top;
        for (int j = 0; j < top->childCount(); ++j)
            if (static_cast<void*>(top->child(j)) == node) return top->child(j);
    }
    return nullptr;
}

void* TFriendTree::NodeAt(QPoint pos) const {
    return view_ ? static_cast<void*>(view_->itemAt(pos)) : nullptr;
}

void* TFriendTree::Selected() const {
    // With a view, its current item wins; selected_ matters only without one.
    if (view_) return view_->currentItem();
    return selected_;
}

void TFriendTree::Select(void* node) {
    selected_ = node;
    if (QTreeWidgetItem* item = Item(node)) view_->setCurrentItem(item);
}

TFriendPtr TFriendTree::FriendOfNode(void* node) const {
    if (!node) return nullptr;
    // A linear scan over all friends on each call.
    for (const TFriendPtr& f : ctx_.friends->Values())
        if (f->Node == node) return f;
    return nullptr;
}

TGroupPtr TFriendTree::GroupOfNode(void* node) const {
    if (!node) return nullptr;
    for (const TGroupPtr& g : ctx_.groups->Values())
        if (g->Node == node) return g;
    // The pseudo groups are not in the group table, so they are checked apart.
    for (const TGroupPtr& g : {ctx_.onlineGroup, ctx_.offlineGroup})
        if (g && g->Node == node) return g;
    return nullptr;
}

TGroupPtr TFriendTree::FindGroup(int32_t id) const {
    if (ctx_.onlineGroup && id == ctx_.onlineGroup->GroupId) return ctx_.onlineGroup;
    if (ctx_.offlineGroup && id == ctx_.offlineGroup->GroupId) return ctx_.offlineGroup;
    return ctx_.groups->Find(id);
}

void* TFriendTree::ParentOf(void* node) const {
    TFriendPtr f = FriendOfNode(node);
    if (!f) return nullptr;
    // In list view the parent is the group node stored when the node was placed. In group view it
    // is the node of the friend's group, or null if that group has none.
    if (!asGroup_) return f->ListParent;
    TGroupPtr g = FindGroup(f->GroupId);
    return g ? g->Node : nullptr;
}

// Maps a state to a kImageFiles index; a friend with a mobile number gets other images for states
// 1, 2, 0 and 8. For example, state 8 gives 10 with a mobile and 2 without. Unknown states also
// give 2.
int TFriendTree::FriendIconIndex(uint8_t state, bool hasMobile) {
    switch (state) {
        case 1:
        case 2:
            return hasMobile ? 9 : 3;
        case 3:
            return 4;
        case 4:
            return 8;
        case 5:
            return 5;
        case 6:
            return 6;
        case 7:
            return 7;
        case 0:
        case 8:
            return hasMobile ? 10 : 2;
        default:
            return 2;
    }
}

void TFriendTree::SetImage(void* node, int index) {
    // Setting an icon is marked as the tree's own change, so a host report of it is not taken for
    // an edit.
    OwnChange own(ownChange_);
    QTreeWidgetItem* item = Item(node);
    if (!item) return;
    const QString folder = QString::fromStdU16String(Settings::Instance().ImageFolder());
    // The icons are loaded on first use and loaded again when the image folder setting changes.
    if (images_.empty() || imagesFrom_ != folder) {
        images_.clear();
        for (const char* f : kImageFiles) images_.push_back(LoadImage(f));
        imagesFrom_ = folder;
    }
    const auto& images = images_;
    if (index >= 0 && static_cast<size_t>(index) < images.size())
        item->setIcon(0, images[static_cast<size_t>(index)]);
    // The index is stored even when it is out of range and no icon was set.
    item->setData(0, Qt::UserRole, index);
}

std::u16string TFriendTree::FriendCaption(const TFriendInfo& f) const {
    // A friend with no name shows its id instead.
    std::u16string name = f.Name.empty() ? ToText(f.UserId) : f.Name;
    const uint8_t s = f.State;
    // Group view always appends the state text. List view appends it only for states above 2 other
    // than 8; for example, state 3 gives "Name (text)".
    if (asGroup_ || (s > 2 && s != 8))
        return FormatText(u"%s (%s)", {name, LangStr(TUserStateMgmt::StateText(s, true))});
    return name;
}

// A friend counts under g when it has a node and shares g's group id (group view) or has g's node
// as list parent (list view). Every counted friend whose state is not offline is also counted as
// online.
int TFriendTree::ChildCount(const TGroupInfo& g, int* online) const {
    int count = 0;
    int on = 0;
    for (const TFriendPtr& f : ctx_.friends->Values()) {
        if (f->Node == nullptr) continue;
        const bool under =
            asGroup_ ? f->GroupId == g.GroupId : (g.Node != nullptr && f->ListParent == g.Node);
        if (!under) continue;
        ++count;
        if (!IsOfflineState(f->State)) ++on;
    }
    if (online) *online = on;
    return count;
}

std::u16string TFriendTree::GroupCaption(const TGroupInfo& g) const {
    int online = 0;
    const int count = ChildCount(g, &online);
    // For example, 5 friends with 2 online give "Work(5)" in list view and "Work(2/5)" in group
    // view.
    if (!asGroup_) return FormatText(u"%s(%d)", {g.Caption, ToText(count)});
    return FormatText(u"%s(%d/%d)", {g.Caption, ToText(online), ToText(count)});
}

void TFriendTree::RecaptionGroup(const TGroupPtr& g) {
    if (g && g->Node) SetNodeText(g->Node, GroupCaption(*g));
}

// Friends sort online before offline, then by name in locale order. Group 1 comes first, and other
// groups sort by shown text. A friend and a group compare equal, so stable_sort keeps mixed pairs
// in place.
int TFriendTree::Compare(void* node1, void* node2) const {
    TFriendPtr f1 = FriendOfNode(node1), f2 = FriendOfNode(node2);
    if (f1 && f2) {
        const bool off1 = IsOfflineState(f1->State), off2 = IsOfflineState(f2->State);
        if (off1 != off2) return off1 ? 1 : -1;
        return QString::fromStdU16String(f1->Name).localeAwareCompare(
            QString::fromStdU16String(f2->Name));
    }
    if (f1 || f2) return 0;  // different levels keep their order
    TGroupPtr g1 = GroupOfNode(node1), g2 = GroupOfNode(node2);
    if (g1 && g1->GroupId == 1) return -1;
    if (g2 && g2->GroupId == 1) return 1;
    QTreeWidgetItem* i1 = Item(node1);
    QTreeWidgetItem* i2 = Item(node2);
    if (!i1 || !i2) return 0;
    return i1->text(0).localeAwareCompare(i2->text(0));
}

void TFriendTree::SortChildren(void* parent) {
    OwnChange own(ownChange_);
    QTreeWidgetItem* p = Item(parent);
    // The children are taken out, sorted and put back, and the current item is set again
    // afterwards.
    if (!p || p->childCount() < 2) return;
    QTreeWidgetItem* current = view_->currentItem();
    QList<QTreeWidgetItem*> kids = p->takeChildren();
    std::stable_sort(kids.begin(), kids.end(),
                     [this](QTreeWidgetItem* a, QTreeWidgetItem* b) { return Compare(a, b) < 0; });
    p->addChildren(kids);
    if (current && kids.contains(current)) view_->setCurrentItem(current);
}

void TFriendTree::SortRoots() {
    OwnChange own(ownChange_);
    if (!view_ || view_->topLevelItemCount() < 2) return;
    // Ordered while still in the tree, where the compare rule can see them.
    std::vector<QTreeWidgetItem*> order;
    for (int i = 0; i < view_->topLevelItemCount(); ++i) order.push_back(view_->topLevelItem(i));
    std::stable_sort(order.begin(), order.end(),
                     [this](QTreeWidgetItem* a, QTreeWidgetItem* b) { return Compare(a, b) < 0; });
    // When the order already holds, nothing is taken out, so expansion and selection stay
    // untouched.
    bool same = true;
    for (int i = 0; i < view_->topLevelItemCount(); ++i)
        same = same && view_->topLevelItem(i) == order[static_cast<size_t>(i)];
    if (same) return;
    QTreeWidgetItem* current = view_->currentItem();
    // Expansion is saved per item and set again after each item is re-added.
    std::vector<bool> expanded;
    for (QTreeWidgetItem* item : order) expanded.push_back(item->isExpanded());
    while (view_->topLevelItemCount() > 0) view_->takeTopLevelItem(0);
    for (size_t i = 0; i < order.size(); ++i) {
        view_->addTopLevelItem(order[i]);
        order[i]->setExpanded(expanded[i]);
    }
    if (current) view_->setCurrentItem(current);
}

void TFriendTree::StyleItem(QTreeWidgetItem* item) {
    OwnChange own(ownChange_);
    if (!item) return;
    const QColor treeColor = FromBgr(Settings::Instance().TreeColor());
    // Every item gets the configured tree colour and a fixed height. Only top-level items go on to
    // a bold font, with the drop target coloured apart while a drag runs.
    item->setSizeHint(0, QSize(1, kItemHeight));
    item->setBackground(0, treeColor);
    if (item->parent() != nullptr) return;
    QFont font = view_->font();
    font.setBold(true);
    item->setFont(0, font);
    const bool target = dragging_ && static_cast<void*>(item) == dropTarget_;
    item->setForeground(0, FromBgr(target ? kDropTargetFont : kGroupFont));
}

void TFriendTree::Restyle() {
    if (!view_) return;
    for (int i = 0; i < view_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* top = view_->topLevelItem(i);
        StyleItem(top);
        for (int j = 0; j < top->childCount(); ++j) StyleItem(top->child(j));
    }
}

void TFriendTree::RebuildTree(bool full) {
    if (full) {
        TreeClear(tree_);
        // Every node is gone: no handle may be taken for a new one later.
        ClearDrag();
        selected_ = editNode_ = newGroupNode_ = hintNode_ = nullptr;
        // Clearing Node marks every record for the add loop below.
        for (const TFriendPtr& f : ctx_.friends->Values()) f->Node = f->ListParent = nullptr;
        for (const TGroupPtr& g : ctx_.groups->Values()) g->Node = nullptr;
        ctx_.onlineGroup->Node = ctx_.offlineGroup->Node = nullptr;
        std::vector<TGroupPtr> roots;
        // Group view roots are the groups with an id below kPseudoGroupIds, in table order; list
        // view has only the online and offline groups.
        if (asGroup_) {
            for (const TGroupPtr& g : ctx_.groups->Values())
                if (g->GroupId < kPseudoGroupIds) roots.push_back(g);
        } else {
            roots = {ctx_.onlineGroup, ctx_.offlineGroup};
        }
        for (const TGroupPtr& g : roots) {
            g->Node = TreeAddChild(tree_, nullptr, u"");
            SetImage(g->Node, 0);
        }
    }
    // Only records without a node are added, so RebuildTree(false) fills in friends whose nodes
    // were dropped and leaves the rest alone. A friend is skipped when its group, or in list view
    // its pseudo group, has no node.
    for (const TFriendPtr& f : ctx_.friends->Values()) {
        if (f->Node != nullptr) continue;
        void* parent = nullptr;
        if (asGroup_) {
            TGroupPtr g = ctx_.groups->Find(f->GroupId);
            if (!g || g->GroupId >= kPseudoGroupIds || g->Node == nullptr) continue;
            parent = g->Node;
        } else {
            parent = IsOfflineState(f->State) ? ctx_.offlineGroup->Node : ctx_.onlineGroup->Node;
            if (parent == nullptr) continue;
        }
        f->Node = TreeAddChild(tree_, parent, u"");
        // ListParent is kept only in list view; group view finds the parent through the group id.
        f->ListParent = asGroup_ ? nullptr : parent;
        // Sets the caption and icon, sorts the node among its siblings and styles it.
        if (f->Node) PlaceFriendNode(f);
    }
    // Captions are refreshed only after every friend is in, since they count children.
    for (const TGroupPtr& g : ctx_.groups->Values()) RecaptionGroup(g);
    RecaptionGroup(ctx_.onlineGroup);
    RecaptionGroup(ctx_.offlineGroup);
    SortRoots();
    Restyle();
}

void TFriendTree::PlaceFriendNode(const TFriendPtr& f) {
    if (!f || f->Node == nullptr) return;
    if (!asGroup_) {
        // The list view moves a friend between the online and offline groups.
        const bool offline = IsOfflineState(f->State);
        const TGroupPtr& target = offline ? ctx_.offlineGroup : ctx_.onlineGroup;
        const TGroupPtr& other = offline ? ctx_.onlineGroup : ctx_.offlineGroup;
        // A move between online and offline deletes the node and adds it again under the other
        // group, keeping the selection. The old group is recaptioned while the friend has no node,
        // so it no longer counts there.
        if (target->Node && f->ListParent != target->Node) {
            const bool wasSelected = Selected() == f->Node;
            TreeDeleteNode(tree_, f->Node);
            f->Node = nullptr;
            f->ListParent = nullptr;
            RecaptionGroup(other);
            f->Node = TreeAddChild(tree_, target->Node, u"");
            if (wasSelected) Select(f->Node);
        }
        f->ListParent = target->Node;
        RecaptionGroup(target);
    } else {
        RecaptionGroup(FindGroup(f->GroupId));
    }
    // TreeAddChild may have returned null.
    if (f->Node == nullptr) return;
    SetNodeText(f->Node, FriendCaption(*f));
    SetImage(f->Node, FriendIconIndex(f->State, !f->Mobile.empty()));
    SortChildren(ParentOf(f->Node));
    if (QTreeWidgetItem* item = Item(f->Node)) StyleItem(item);
}

void TFriendTree::RemoveNode(void* node) {
    TFriendPtr f = FriendOfNode(node);
    if (!f) return;
    void* parent = ParentOf(node);
    TGroupPtr g = GroupOfNode(parent);
    // A group losing its last friend is collapsed first; the count still includes this friend.
    if (g && ChildCount(*g, nullptr) == 1)
        if (QTreeWidgetItem* p = Item(parent)) p->setExpanded(false);
    // Handles to the node are cleared before it is deleted, so nothing uses them afterwards.
    if (Selected() == node) selected_ = nullptr;
    if (hintNode_ == node) hintNode_ = nullptr;
    TreeDeleteNode(tree_, node);
    f->Node = nullptr;
    f->ListParent = nullptr;
    RecaptionGroup(g);
}

// ---- group editing ----------------------------------------------------------

void TFriendTree::SetReadOnly(bool readOnly) {
    // Only editNode_ is made editable, and only between StartEdit and FinishGroupEdit.
    OwnChange own(ownChange_);
    QTreeWidgetItem* item = Item(editNode_);
    if (!item) return;
    Qt::ItemFlags flags = item->flags();
    item->setFlags(readOnly ? flags & ~Qt::ItemIsEditable : flags | Qt::ItemIsEditable);
}

void TFriendTree::StartEdit(void* node) {
    editNode_ = node;
    SetReadOnly(false);
    if (QTreeWidgetItem* item = Item(node)) view_->editItem(item, 0);
}

void TFriendTree::EditGroupName() {
    void* node = Selected();
    TGroupPtr g = GroupOfNode(node);
    // Group 1 and the two pseudo groups keep their names.
    if (!g || g->GroupId == 1 || !RealGroup(g->GroupId)) return;
    // The text goes from the caption with counts to the bare name for editing.
    SetNodeText(node, g->Caption);
    StartEdit(node);
}

void TFriendTree::NewGroup() {
    // A top-level node with a default name is made first; it becomes a group only if
    // FinishGroupEdit gets an id for it.
    void* node = TreeAddChild(tree_, nullptr, LangStr(4007));
    if (!node) return;
    newGroupNode_ = node;
    SetImage(node, 0);
    if (QTreeWidgetItem* item = Item(node)) StyleItem(item);
    Select(node);
    StartEdit(node);
}

void TFriendTree::FinishGroupEdit(void* node, std::u16string& text) {
    // Edit mode ends first, whatever the outcome.
    SetReadOnly(true);
    editNode_ = nullptr;
    // The text and order changes below are the tree's own, so TreeEdited ignores reports of them.
    OwnChange own(ownChange_);
    if (!node || FriendOfNode(node)) return;
    TGroupPtr g = GroupOfNode(node);
    if (g) {
        // An unchanged text is not reported; a changed one is cut to kMaxCaption and passed to the
        // host.
        if (text != g->Caption) {
            g->Caption = text.substr(0, kMaxCaption);
            if (auto fn = Settings::Instance().SlotAs<THostGroupRenamed>(kSlotGroupRenamed))
                fn(g->GroupId, g->Caption.c_str());
        }
    } else {
        // Only the node made by NewGroup becomes a group.
        if (node != newGroupNode_) return;
        newGroupNode_ = nullptr;
        auto created = std::make_shared<TGroupInfo>();
        // The host fills in the id. A 0 left in place, an id outside the real range, or one
        // already in the table means no group is added.
        created->GroupId = 0;
        const std::u16string caption = text.substr(0, kMaxCaption);
        if (auto fn = Settings::Instance().SlotAs<THostGroupCreated>(kSlotGroupCreated))
            fn(&created->GroupId, caption.c_str());
        if (!RealGroup(created->GroupId) || ctx_.groups->Find(created->GroupId)) {
            // The program could not make it: no group without an id of its own.
            HostLogLine(0, "New group \"" + ToUtf8(caption) + "\" was not created");
            if (Selected() == node) selected_ = nullptr;
            TreeDeleteNode(tree_, node);
            // The caller gets an empty text back.
            text.clear();
            return;
        }
        created->Caption = caption;
        created->Node = node;
        ctx_.groups->Add(created->GroupId, created);
        g = created;
    }
    // The caller gets back the caption with counts, which TreeEdited copies into the host's
    // buffer.
    text = GroupCaption(*g);
    SetNodeText(node, text);
    SortRoots();
    Restyle();
}

void TFriendTree::TreeEdited(void* node, char16_t* buffer, int32_t size) {
    // size is in bytes: a 64-byte buffer holds 32 UTF-16 units, so at most 31 are read before the
    // terminator. Below 2 bytes there is no room even for the terminator.
    if (buffer == nullptr || size < 2) return;
    const size_t cap = static_cast<size_t>(size) / 2 - 1;
    size_t n = 0;
    while (n < cap && buffer[n] != 0) ++n;
    // The tree is read-only but for the group being edited; the program may
    // report other changes of a node (pictures, colours) the same way.
    if (ownChange_ > 0 || node == nullptr || node != editNode_) {
        // Terminated at the length read, so the host keeps at most cap units.
        buffer[n] = 0;
        return;
    }
    std::u16string text(buffer, n);
    FinishGroupEdit(node, text);
    // The new text is cut to fit and always terminated.
    const size_t out = std::min(cap, text.size());
    std::copy(text.begin(), text.begin() + static_cast<long>(out), buffer);
    buffer[out] = 0;
}

void TFriendTree::OnCancelEdit(QTreeWidgetItem* item) {
    // A cancelled edit still ends the edit, and the group keeps, or gets, the text the item shows.
    if (!item || static_cast<void*>(item) != editNode_) return;
    std::u16string text = item->text(0).toStdU16String();
    FinishGroupEdit(item, text);
    // The item may have been deleted when no group could be made.
    if (Item(item)) SetNodeText(item, text);
}

// ---- removing ---------------------------------------------------------------

void TFriendTree::RemoveFriendNode(TFriendPtr f, uint8_t flag) {
    // With no record given, the selected node's friend is used; removal goes ahead only for the
    // selected friend.
    if (!f) f = FriendOfNode(Selected());
    if (!f || f->Node == nullptr || Selected() != f->Node) return;
    const std::u16string name = f->Name.empty() ? ToText(f->UserId) : f->Name;
    std::weak_ptr<bool> alive = alive_;
    const bool yes =
        ctx_.question && ctx_.question(FormatText(LangStr(flag ? 4024 : 4025), {name}));
    // The tree may have been destroyed while the modal question was open.
    if (alive.expired() || !yes) return;
    // The record may have gone while the question was open.
    if (ctx_.friends->Find(f->UserId) != f) return;
    // A status notice with kStateAppearOffline goes to the friend first; then the node, the host's
    // record and the table entry are removed, in that order.
    CallStatusNotify(kStateAppearOffline, f->UserId, 0);
    RemoveNode(f->Node);
    if (auto fn = Settings::Instance().SlotAs<THostFriendRemoved>(kSlotFriendRemoved))
        fn(f->UserId);
    ctx_.friends->Remove(f->UserId);
}

void TFriendTree::RemoveGroupNode(TGroupPtr g, int32_t targetGroup) {
    if (!g) g = GroupOfNode(Selected());
    // Group 1 takes the friends of a deleted group, and the pseudo groups are no groups.
    if (!g || g->Node == nullptr || g->GroupId == 1 || !RealGroup(g->GroupId)) return;
    std::weak_ptr<bool> alive = alive_;
    const bool yes = ctx_.question && ctx_.question(FormatText(LangStr(4025), {g->Caption}));
    if (alive.expired() || !yes) return;
    // After the question, the group must still be in the table and still have a node.
    if (ctx_.groups->Find(g->GroupId) != g || g->Node == nullptr) return;
    // Members move to targetGroup and lose their node handles; RebuildTree(false) then adds them
    // under the new group.
    for (const TFriendPtr& f : ctx_.friends->Values()) {
        if (f->GroupId != g->GroupId) continue;
        f->GroupId = targetGroup;
        if (hintNode_ == f->Node) hintNode_ = nullptr;
        f->Node = nullptr;
        f->ListParent = nullptr;
    }
    if (auto fn = Settings::Instance().SlotAs<THostGroupDeleted>(kSlotGroupDeleted)) fn(g->GroupId);
    ctx_.groups->Remove(g->GroupId);
    if (Selected() == g->Node) selected_ = nullptr;
    if (hintNode_ == g->Node) hintNode_ = nullptr;
    TreeDeleteNode(tree_, g->Node);
    g->Node = nullptr;
    RebuildTree(false);
}

// ---- menus ------------------------------------------------------------------

QAction* TFriendTree::AddItem(QMenu* menu, int textId, int tag) {
    // Each action carries its text id and tag as properties, which RefreshTexts and Action look
    // up. The call submenu's holder gets no click handler.
    QAction* a = menu->addAction(QString());
    a->setProperty("textId", textId);
    a->setProperty("tag", tag);
    a->setObjectName(QStringLiteral("friendTreeItem%1").arg(tag));
    if (tag != kCallMenu)
        connect(a, &QAction::triggered, this, [this, tag] { PopupMenuClick(tag); });
    return a;
}

void TFriendTree::BuildMenus() {
    friendMenuOwner_ = std::make_unique<QMenu>();
    friendMenu_ = friendMenuOwner_.get();
    friendMenu_->setObjectName(QStringLiteral("friendTreeFriendMenu"));
    QAction* chat = AddItem(friendMenu_, 4012, kOpenChat);
    QFont bold = chat->font();
    bold.setBold(true);
    chat->setFont(bold);
    friendMenu_->setDefaultAction(chat);
    // Filled for each friend by PrepareFriendMenu.
    callMenu_ = new QMenu(friendMenu_);
    callMenu_->setObjectName(QStringLiteral("friendTreeCallMenu"));
    QAction* call = AddItem(friendMenu_, 4014, kCallMenu);
    call->setMenu(callMenu_);
    AddItem(friendMenu_, 4006, kSendMail);
    AddItem(friendMenu_, 4129, kCallService);
    friendMenu_->addSeparator();
    AddItem(friendMenu_, 4016, kHistory);
    friendMenu_->addSeparator();
    AddItem(friendMenu_, 4019, kAddFriend);
    AddItem(friendMenu_, 4018, kRemoveFriend);
    friendMenu_->addSeparator();
    AddItem(friendMenu_, 4105, kUserPage);
    AddItem(friendMenu_, 4106, kNameCard);

    groupMenuOwner_ = std::make_unique<QMenu>();
    groupMenu_ = groupMenuOwner_.get();
    groupMenu_->setObjectName(QStringLiteral("friendTreeGroupMenu"));
    AddItem(groupMenu_, 4021, kRenameGroup);
    AddItem(groupMenu_, 4022, kDeleteGroup);
    groupMenu_->addSeparator();
    AddItem(groupMenu_, 4019, kAddFriend)->setObjectName(QStringLiteral("friendTreeGroupItem7"));
    AddItem(groupMenu_, 4023, kNewGroup);
    groupMenu_->addSeparator();
    // An exclusive action group keeps exactly one of group view and list view checked.
    auto* views = new QActionGroup(groupMenu_);
    views->setObjectName(QStringLiteral("friendTreeViewGroup"));
    views->setExclusive(true);
    for (QAction* a :
         {AddItem(groupMenu_, 4082, kGroupView), AddItem(groupMenu_, 4083, kListView)}) {
        a->setCheckable(true);
        views->addAction(a);
    }
    groupMenu_->addSeparator();
    AddItem(groupMenu_, 4084, kOptions)->setVisible(false);
    RefreshTexts();
}

void TFriendTree::RefreshTexts() {
    // Texts are read again each time a menu opens, so a language change shows without rebuilding
    // the menus.
    for (QMenu* menu : {friendMenu_, groupMenu_})
        for (QAction* a : menu->actions())
            if (int id = a->property("textId").toInt(); id > 0) a->setText(MenuText(LangStr(id)));
}

QAction* TFriendTree::Action(QMenu* menu, int tag) const {
    for (QAction* a : menu->actions())
        if (a->property("tag").toInt() == tag) return a;
    return nullptr;
}

void TFriendTree::PrepareFriendMenu(const TFriendInfo& f) {
    RefreshTexts();
    const bool ownMobile = ctx_.ownInfo && !ctx_.ownInfo().Mobile.empty();
    // Chat is enabled for a friend who is not offline, or for any friend when both sides have a
    // mobile number.
    Action(friendMenu_, kOpenChat)
        ->setEnabled((ownMobile && !f.Mobile.empty()) || !IsOfflineState(f.State));
    callMenu_->clear();
    // Each non-empty number gets a numbered caption starting at 0; for example, the second number
    // shown reads "(&1) 555" with &1 as its mnemonic. Only the number goes through MenuText, and
    // the whole caption is kept as the action's data.
    const std::pair<int, std::u16string> numbers[] = {{301, ToText(f.UserId)}, {302, f.MPhone},
                                                      {303, f.APhone},         {304, f.CPhone},
                                                      {305, f.HPhone},         {306, f.FaxNumber}};
    int pos = 0;
    for (const auto& [tag, number] : numbers) {
        if (number.empty()) continue;
        const std::u16string caption = FormatText(u"(&%d) %s", {ToText(pos++), number});
        QAction* a = callMenu_->addAction(
            QString::fromStdU16String(caption.substr(0, caption.find(u' ') + 1)) +
            MenuText(number));
        a->setObjectName(QStringLiteral("friendTreeCall%1").arg(tag));
        a->setData(QString::fromStdU16String(caption));
        const int t = tag;
        connect(a, &QAction::triggered, this, [this, t] { PopupMenuClick(t); });
    }
    std::u16string mail = LangStr(4006);
    // An address longer than five characters is added to the mail item.
    if (f.PublishEmail && f.PublishEmail->size() > 5) mail += u"- " + *f.PublishEmail;
    Action(friendMenu_, kSendMail)->setText(MenuText(mail));
}

void TFriendTree::PrepareGroupMenu(const TGroupInfo* g) {
    RefreshTexts();
    // Rename and delete are enabled only for ids 2 to kMaxGroupMenuId, so neither group 1 nor no
    // group can be changed here.
    const bool editable = g && g->GroupId >= 2 && g->GroupId <= kMaxGroupMenuId;
    Action(groupMenu_, kRenameGroup)->setEnabled(editable);
    Action(groupMenu_, kDeleteGroup)->setEnabled(editable);
    Action(groupMenu_, kGroupView)->setChecked(asGroup_);
    Action(groupMenu_, kListView)->setChecked(!asGroup_);
}

QMenu* TFriendTree::PrepareMenu(void* node) {
    // A friend node gets the friend menu; anything else, including no node, gets the group menu.
    if (TFriendPtr f = FriendOfNode(node)) {
        PrepareFriendMenu(*f);
        return friendMenu_;
    }
    TGroupPtr g = GroupOfNode(node);
    PrepareGroupMenu(g.get());
    return groupMenu_;
}

void TFriendTree::CallNumber(const TFriendInfo& f, const std::u16string& number) {
    if (auto fn = Settings::Instance().SlotAs<THostCallFriend>(kSlotCallFriend))
        fn(f.UserId, f.Name.c_str(), ToUtf8(number).c_str());
}

void TFriendTree::PopupMenuClick(int tag) {
    void* node = Selected();
    TFriendPtr f = FriendOfNode(node);
    switch (tag) {
        case kOpenChat:
            if (f && openChat_) openChat_(f);
            return;
        case kSendMail:
            if (f)
                OpenWebPage("mailto:" + (f->PublishEmail ? ToUtf8(*f->PublishEmail) : ""), false);
            return;
        case kCallService:
            if (f) CallNumber(*f, LangStr(2123) + ToText(f->UserId));
            return;
        case kHistory:
            if (f) OpenHistory(ToText(f->UserId));
            return;
        case kRemoveFriend:
            RemoveFriendNode(nullptr, 0);
            return;
        case kAddFriend:
            if (auto fn = Settings::Instance().SlotAs<THostNewFriend>(kSlotNewFriend)) fn();
            return;
        case kUserPage:
        case kNameCard:
            if (f)
                OpenWebPage(std::string("https://") + kServiceWebHost +
                                "/voip/softphone/main.html?user_id=" + std::to_string(f->UserId) +
                                (tag == kUserPage ? "&page_id=userview" : "&page_id=namecardview"),
                            true);
            return;
        case kRenameGroup:
            EditGroupName();
            return;
        case kDeleteGroup:
            // A deleted group's friends move to group 1.
            RemoveGroupNode(nullptr, 1);
            return;
        case kNewGroup:
            NewGroup();
            return;
        case kGroupView:
        case kListView: {
            const bool wanted = tag == kGroupView;
            if (asGroup_ == wanted) return;
            asGroup_ = wanted;
            Action(groupMenu_, tag)->setChecked(true);
            SaveViewOptions();
            // A full rebuild, since the two views have different roots.
            RebuildTree(true);
            return;
        }
        default:
            break;
    }
    // Tags above kCallMenu and below 400 come from the call submenu (301 to 306). The number is
    // read back from the saved caption, past its first blank, at most 255 characters.
    if (tag > kCallMenu && tag < 400 && f) {
        for (QAction* a : callMenu_->actions()) {
            if (a->objectName() != QStringLiteral("friendTreeCall%1").arg(tag)) continue;
            const std::u16string caption = a->data().toString().toStdU16String();
            const size_t blank = caption.find(u' ');
            if (blank == std::u16string::npos) return;
            const QString number =
                QString::fromStdU16String(caption.substr(blank + 1, 255)).trimmed();
            CallNumber(*f, number.toStdU16String());
            return;
        }
    }
}

void TFriendTree::OpenHistory(const std::u16string& number) {
    // Opens the number's .xml file in the history folder through openFile_.
    if (openFile_) openFile_(Settings::Instance().HistoryFolder() + number + u".xml");
}

// ---- tooltips -----------------------------------------------------------------

TNodeHint TFriendTree::GetNodeHint(QPoint pos) {
    TNodeHint hint;
    void* node = NodeAt(pos);
    // A hint shows only on a second request over the same node. The first request records the node
    // and asks again after 1000 ms; an empty spot or a running drag never shows one.
    if (node == nullptr || node != hintNode_ || dragging_) {
        hint.reshowMs = 1000;
        hintNode_ = node;
        return hint;
    }
    QTreeWidgetItem* item = Item(node);
    const QRect r = view_->visualItemRect(item);
    // The tooltip stays while the cursor is inside the node's full-width row, for at most 65535
    // ms.
    hint.cursorRect = QRect(0, r.top(), view_->viewport()->width(), r.height());
    hint.hideMs = 65535;
    if (TFriendPtr f = FriendOfNode(node)) {
        hint.text = FormatText(LangStr(4008), {f->Name, ToText(f->UserId), u"\r\n"});
    } else if (GroupOfNode(node)) {
        // The group hint text depends on whether the group is empty, expanded or collapsed.
        const int id = item->childCount() == 0 ? 4009 : item->isExpanded() ? 4010 : 4011;
        hint.text = FormatText(LangStr(id), {u"\r\n"});
    } else {
        return hint;
    }
    hint.show = true;
    return hint;
}

void TFriendTree::ShowHint(QPoint pos) {
    TNodeHint hint = GetNodeHint(pos);
    if (!hint.show) {
        QToolTip::hideText();
        // No retry is scheduled when the cursor is over no node.
        if (hintNode_ == nullptr) return;
        // Asked again after the pause, as long as the mouse stays on the node.
        std::weak_ptr<bool> alive = alive_;
        QTimer::singleShot(hint.reshowMs, this, [this, alive] {
            if (alive.expired() || !view_) return;
            const QPoint now = view_->viewport()->mapFromGlobal(QCursor::pos());
            if (NodeAt(now) == hintNode_ && hintNode_ != nullptr) ShowHint(now);
        });
        return;
    }
    QToolTip::showText(view_->viewport()->mapToGlobal(pos), TipMarkup(hint.text), view_->viewport(),
                       hint.cursorRect, hint.hideMs);
}

QString TFriendTree::TipMarkup(const std::u16string& text) {
    // Aliases are the peers' own text: shown as written, never as markup.
    QString html = QString::fromStdU16String(text).toHtmlEscaped();
    // Line breaks become <br> after escaping, so they are the only markup.
    html.replace(QStringLiteral("\r\n"), QStringLiteral("<br>"));
    return QStringLiteral("<qt>") + html + QStringLiteral("</qt>");
}

// ---- mouse --------------------------------------------------------------------

void TFriendTree::MouseDown(Qt::MouseButton button, bool doubleClick, QPoint pos) {
    if (button != Qt::LeftButton) return;
    // A double click acts on the selection, opening a chat only when it is a friend. A single
    // click toggles a group's expansion.
    if (doubleClick) {
        PopupMenuClick(kOpenChat);
        return;
    }
    void* node = NodeAt(pos);
    if (node == nullptr || FriendOfNode(node)) return;
    if (QTreeWidgetItem* item = Item(node)) item->setExpanded(!item->isExpanded());
}

// Only friends under a real group can be dragged, so no drag starts in list view's pseudo groups.
bool TFriendTree::CanDragFrom(void* node) const {
    TFriendPtr f = FriendOfNode(node);
    if (!f) return false;
    TGroupPtr g = GroupOfNode(ParentOf(node));
    return g && RealGroup(g->GroupId);
}

void TFriendTree::MouseMove(Qt::MouseButtons buttons, QPoint pos) {
    if (dragging_) {
        DragOver(pos);
        return;
    }
    if (!(buttons & Qt::LeftButton)) return;
    void* selected = Selected();
    if (selected == nullptr || NodeAt(pos) != selected || !CanDragFrom(selected)) return;
    // The first move with the button held over the selected node only records where it started. A
    // drag begins once a later move passes kDragThreshold on either axis.
    if (dragStartX_ == kNoDragStart) {
        dragStartX_ = pos.x();
        dragStartY_ = pos.y();
        return;
    }
    if (std::abs(pos.x() - dragStartX_) > kDragThreshold ||
        std::abs(pos.y() - dragStartY_) > kDragThreshold) {
        dragging_ = true;
        dragNode_ = selected;
        DragOver(pos);
    }
}

bool TFriendTree::IsValidTarget(void* node) const {
    TFriendPtr dragged = FriendOfNode(dragNode_);
    if (!node || !dragged) return false;
    TGroupPtr g;
    if (FriendOfNode(node))
        g = GroupOfNode(ParentOf(node));
    else
        g = GroupOfNode(node);
    // A drop on a friend means that friend's group; the group must be real and not the dragged
    // friend's own.
    return g && RealGroup(g->GroupId) && g->GroupId != dragged->GroupId;
}

bool TFriendTree::DragOver(QPoint pos) {
    void* node = NodeAt(pos);
    const bool accept = IsValidTarget(node);
    // Only non-friend nodes are highlighted as the drop target, and StyleItem colours them.
    void* target = node && !FriendOfNode(node) ? node : nullptr;
    if (target != dropTarget_) {
        dropTarget_ = target;
        Restyle();
    }
    if (view_) {
        view_->viewport()->setCursor(accept ? Qt::DragMoveCursor : Qt::ForbiddenCursor);
        if (QTreeWidgetItem* item = Item(node)) {
            // Scrolls toward the next item below when the cursor is in the lower half of the
            // viewport, and above otherwise, so a drag near an edge scrolls.
            const bool lower = pos.y() > view_->viewport()->height() / 2;
            if (QTreeWidgetItem* next = lower ? view_->itemBelow(item) : view_->itemAbove(item))
                view_->scrollToItem(next);
        }
    }
    return accept;
}

void TFriendTree::EndDrag(QPoint pos) {
    void* node = NodeAt(pos);
    TFriendPtr f = FriendOfNode(dragNode_);
    TGroupPtr g = GroupOfNode(node);
    // The move needs the node under the cursor to be a group node.
    if (dragging_ && f && g && IsValidTarget(node)) {
        f->GroupId = g->GroupId;
        if (auto fn = Settings::Instance().SlotAs<THostFriendMoved>(kSlotFriendMoved))
            fn(f->UserId, g->GroupId, f->Name.c_str());
        // The node is removed here and re-added under the new group by the rebuild.
        RemoveNode(f->Node);
        RebuildTree(false);
    }
    ClearDrag();
    if (view_) view_->viewport()->update();
}

void TFriendTree::ClearDrag() {
    // Restyled only when a target had been highlighted.
    const bool restyle = dropTarget_ != nullptr;
    dragging_ = false;
    dragNode_ = nullptr;
    dropTarget_ = nullptr;
    dragStartX_ = dragStartY_ = kNoDragStart;
    if (view_) view_->viewport()->unsetCursor();
    if (restyle) Restyle();
}

void TFriendTree::MouseUp(Qt::MouseButton button, Qt::MouseButtons held, QPoint pos) {
    if (dragging_ && button == Qt::LeftButton) EndDrag(pos);
    if (held & Qt::RightButton) {
        QMenu* menu = PrepareMenu(nullptr);
        TGroupPtr g = GroupOfNode(Selected());
        PrepareGroupMenu(g.get());
        if (view_) menu->popup(view_->viewport()->mapToGlobal(pos));
    }
    // Any release ends the wait for a drag to start.
    dragStartX_ = dragStartY_ = kNoDragStart;
}

// The node is selected first, so menu items act on it; a click on empty space shows no menu.
bool TFriendTree::ContextPopup(QPoint pos) {
    void* node = NodeAt(pos);
    if (node == nullptr) return false;
    Select(node);
    QMenu* menu = PrepareMenu(node);
    if (view_) menu->popup(view_->viewport()->mapToGlobal(pos));
    return true;
}

bool TFriendTree::eventFilter(QObject* watched, QEvent* event) {
    if (watched == nullptr || watched != viewport_) return false;
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* e = static_cast<QMouseEvent*>(event);
            // The tree selects first, as a click on its own would.
            if (e->button() == Qt::LeftButton)
                if (QTreeWidgetItem* item = view_->itemAt(e->position().toPoint()))
                    view_->setCurrentItem(item);
            MouseDown(e->button(), false, e->position().toPoint());
            // Presses pass on, so the view still handles them.
            return false;
        }
        case QEvent::MouseButtonDblClick: {
            auto* e = static_cast<QMouseEvent*>(event);
            MouseDown(e->button(), true, e->position().toPoint());
            // Double clicks are consumed, so the view neither expands nor edits.
            return true;
        }
        case QEvent::MouseMove: {
            auto* e = static_cast<QMouseEvent*>(event);
            const bool was = dragging_;
            MouseMove(e->buttons(), e->position().toPoint());
            // Moves are consumed from the one that starts a drag on, so the view does not run its
            // own drag selection.
            return was || dragging_;
        }
        case QEvent::MouseButtonRelease: {
            auto* e = static_cast<QMouseEvent*>(event);
            MouseUp(e->button(), e->buttons(), e->position().toPoint());
            return false;
        }
        case QEvent::ContextMenu: {
            auto* e = static_cast<QContextMenuEvent*>(event);
            ContextPopup(e->pos());
            // Consumed, so only this menu shows.
            return true;
        }
        case QEvent::ToolTip: {
            auto* e = static_cast<QHelpEvent*>(event);
            ShowHint(e->pos());
            // Consumed, so the view shows no tooltip of its own.
            return true;
        }
        default:
            return false;
    }
}

}  // namespace parlovine
