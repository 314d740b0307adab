#include "parlovine_widgets/FriendTree.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include "FriendTreeDelegate.h"
#include "FriendTreeNodes.h"
#include "foundation/Funbase.h"
#include "parlovine_model/ParlovineVar.h"
#include "parlovine_model/StatusSender.h"
#include "parlovine_model/TextUtil.h"
#include "parlovine_widgets/ChatMgmts.h"
#include "parlovine_widgets/ParlovineUtils.h"
#include "parlovine_widgets/UserStateMgmts.h"
#include "platform/registry.h"
#include "platform/resources.h"

namespace parlovine {

using namespace friendtree;

namespace {

// The first two pictures: a group closed and open.
constexpr int kNodeOpenPicture = 1;

// The group arrows, the presence pictures in their order, then online and offline
// with a mobile (TFriendTreeModel::FriendIconIndex).
const std::array<const char*, 11> kImageFiles = {
    "friends_node_close.bmp",   "friends_node_open.bmp",    kPresenceIcons[0],
    kPresenceIcons[1],          kPresenceIcons[2],          kPresenceIcons[3],
    kPresenceIcons[4],          kPresenceIcons[5],          kPresenceIcons[6],
    "status_monline_16x16.ico", "status_moffline_16x16.ico"};

// Colours as the program keeps them: 0x00BBGGRR.
QColor FromBgr(int32_t c) {
    return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}
constexpr int32_t kSelectedBrush = 0x800000;
constexpr int32_t kGroupFont = 0xFF0000;
constexpr int32_t kDropTargetFont = 0x0080FF;
// The entry offering the guide page while there is no friend.
constexpr int kGuideText = 4240;
constexpr int kGuideMargin = 4;

// A picture of the images folder, or the module's drawing of it at the screen's ratio.
QIcon LoadImage(const char* file) {
    QPixmap pix;
    return LoadPicture(file, pix) ? QIcon(pix) : QIcon();
}

}  // namespace

TFriendTree::TFriendTree(const TParlovineHost& host, void* tree, TFriendTreeContext context)
    : host_(host),
      tree_(tree),
      ctx_(std::move(context)),
      model_(*ctx_.friends, *ctx_.groups, ctx_.onlineGroup, ctx_.offlineGroup) {
    model_.SetTexts(&LangStr);
    model_.SetNameOrder([](const std::u16string& a, const std::u16string& b) {
        return QString::localeAwareCompare(QStringView(a), QStringView(b));
    });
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
    if (!view_) return;
    view_->setFrameShape(QFrame::NoFrame);
    view_->setHeaderHidden(true);
    view_->setRootIsDecorated(false);
    view_->setItemsExpandable(true);
    view_->setExpandsOnDoubleClick(false);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setSortingEnabled(false);
    view_->setIconSize(QSize(16, 16));
    view_->setIndentation(16);
    // Every row is kItemHeight high: the view lays out thousands of rows without
    // asking each one, which keeps a presence change cheap with big groups open.
    view_->setUniformRowHeights(true);
    // Rows keep their laid-out text: a repaint does not shape every caption again.
    delegate_ = std::make_unique<TFriendTreeDelegate>();
    formerDelegate_ = view_->itemDelegate();
    view_->setItemDelegate(delegate_.get());
    view_->setMouseTracking(true);
    QPalette pal = view_->palette();
    // The selection stays visible without focus.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        pal.setColor(group, QPalette::Highlight, FromBgr(kSelectedBrush));
        pal.setColor(group, QPalette::HighlightedText, Qt::white);
    }
    view_->setPalette(pal);
    viewport_ = view_->viewport();
    viewportGuard_ = viewport_;
    viewport_->installEventFilter(this);
    // A new desktop palette (a dark theme switched on) restyles every item.
    view_->installEventFilter(this);
    // A flat button over the bottom of the view: a user without friends learns
    // where to find some, and the page opens only when asked.
    guide_ = new QPushButton(view_);
    guide_->setObjectName(QStringLiteral("friendTreeGuide"));
    guide_->setFlat(true);
    guide_->setCursor(Qt::PointingHandCursor);
    guide_->setFocusPolicy(Qt::TabFocus);
    guide_->hide();
    connect(guide_, &QPushButton::clicked, this, [this] { OpenGuidePage(); });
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
    if (view_) view_->removeEventFilter(this);
    if (view_ && view_->itemDelegate() == delegate_.get()) view_->setItemDelegate(formerDelegate_);
}

// ---- view options ---------------------------------------------------------

std::string TFriendTree::ViewOptionsKey() const {
    return host_.RegBase() + "\\Parlovine\\" + std::to_string(ctx_.ownId ? ctx_.ownId() : 0) +
           "\\GroupShowStyle";
}

void TFriendTree::LoadViewOptions() {
    auto& reg = ctx_.registry ? *ctx_.registry : platform::RegistryStore::Default();
    const std::string key = ViewOptionsKey();
    reg.CreateKey(platform::RegRoot::CurrentUser, key);
    auto v = reg.ReadDword(platform::RegRoot::CurrentUser, key, "AsGroup");
    model_.SetAsGroup(!v || *v != 0);
}

void TFriendTree::SaveViewOptions() {
    auto& reg = ctx_.registry ? *ctx_.registry : platform::RegistryStore::Default();
    const std::string key = ViewOptionsKey();
    platform::RegistryStore::Batch batch(reg);
    reg.WriteDword(platform::RegRoot::CurrentUser, key, "AsGroup", AsGroup() ? 1 : 0);
    reg.WriteDword(platform::RegRoot::CurrentUser, key, "ShowOfflineGroup", 0);
}

// ---- nodes ----------------------------------------------------------------

QTreeWidgetItem* TFriendTree::Item(void* node) const {
    if (!view_ || !node) return nullptr;
    // Only handles the tree holds are items: nothing else is ever cast.
    if (!model_.FriendAt(node) && !model_.GroupAt(node) && node != newGroupNode_) return nullptr;
    auto* item = static_cast<QTreeWidgetItem*>(node);
    return item->treeWidget() == view_ ? item : nullptr;
}

void* TFriendTree::NodeAt(QPoint pos) const {
    return view_ ? static_cast<void*>(view_->itemAt(pos)) : nullptr;
}

void* TFriendTree::Selected() const {
    if (view_) return view_->currentItem();
    return selected_;
}

void TFriendTree::Select(void* node) {
    selected_ = node;
    if (QTreeWidgetItem* item = Item(node)) view_->setCurrentItem(item);
}

TFriendPtr TFriendTree::FriendOfNode(void* node) const {
    return node ? model_.FriendAt(node) : nullptr;
}

TGroupPtr TFriendTree::GroupOfNode(void* node) const {
    return node ? model_.GroupAt(node) : nullptr;
}

TGroupPtr TFriendTree::FindGroup(int32_t id) const {
    if (ctx_.onlineGroup && id == ctx_.onlineGroup->GroupId) return ctx_.onlineGroup;
    if (ctx_.offlineGroup && id == ctx_.offlineGroup->GroupId) return ctx_.offlineGroup;
    return ctx_.groups->Find(id);
}

void* TFriendTree::ParentOf(void* node) const {
    TFriendPtr f = FriendOfNode(node);
    if (!f) return nullptr;
    if (!AsGroup()) return f->ListParent;
    TGroupPtr g = FindGroup(f->GroupId);
    return g ? g->Node : nullptr;
}

int TFriendTree::FriendIconIndex(uint8_t state, bool hasMobile) {
    return TFriendTreeModel::FriendIconIndex(state, hasMobile);
}

void TFriendTree::SetImage(void* node, int index) {
    OwnChange own(ownChange_);
    QTreeWidgetItem* item = Item(node);
    if (!item) return;
    const QString folder = QString::fromStdU16String(host_.ImageFolder());
    if (images_.empty() || imagesFrom_ != folder) {
        images_.clear();
        for (const char* f : kImageFiles) images_.push_back(LoadImage(f));
        imagesFrom_ = folder;
    }
    if (index >= 0 && static_cast<size_t>(index) < images_.size()) item->setIcon(0, Picture(index));
    item->setData(0, Qt::UserRole, index);
}

// The group arrows are drawn for a light tree: on a dark one they take the text colour.
QIcon TFriendTree::Picture(int index) const {
    const QIcon& icon = images_[static_cast<size_t>(index)];
    if (index > kNodeOpenPicture || TreeColor().lightness() >= 128 || icon.isNull()) return icon;
    QPixmap pix = icon.pixmap(view_->iconSize(), view_->devicePixelRatioF());
    QPainter painter(&pix);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pix.rect(), TextColor());
    painter.end();
    return QIcon(pix);
}

std::u16string TFriendTree::FriendCaption(const TFriendInfo& f) const {
    return model_.FriendCaption(f);
}

std::u16string TFriendTree::GroupCaption(const TGroupInfo& g) const {
    return model_.GroupCaption(g);
}

void TFriendTree::RecaptionGroup(const TGroupPtr& g) {
    if (g && g->Node) SetNodeText(host_, g->Node, GroupCaption(*g));
}

void TFriendTree::RecaptionAll() {
    OwnChange own(ownChange_);
    for (const TFriendTreeModel::Root& root : model_.Roots()) {
        RecaptionGroup(root.group);
        for (const TFriendPtr& f : root.friends)
            if (f->Node) SetNodeText(host_, f->Node, FriendCaption(*f));
    }
    SortRoots();
}

void TFriendTree::SortRoots() {
    OwnChange own(ownChange_);
    if (!model_.SortRoots() || !view_) return;
    // A few groups: the top level is laid out again in the model's order.
    QTreeWidgetItem* current = view_->currentItem();
    std::vector<std::pair<QTreeWidgetItem*, bool>> order;
    for (const TFriendTreeModel::Root& root : model_.Roots())
        if (QTreeWidgetItem* item = Item(root.group->Node))
            order.emplace_back(item, item->isExpanded());
    // A new group still being named sits last.
    if (QTreeWidgetItem* item = Item(newGroupNode_); item && !GroupOfNode(newGroupNode_))
        order.emplace_back(item, item->isExpanded());
    if (order.size() != static_cast<size_t>(view_->topLevelItemCount())) return;
    while (view_->topLevelItemCount() > 0) view_->takeTopLevelItem(0);
    for (const auto& [item, expanded] : order) {
        view_->addTopLevelItem(item);
        item->setExpanded(expanded);
    }
    if (current) view_->setCurrentItem(current);
}

// Puts a friend's item at its place under a group's item (the host only appends).
void TFriendTree::MoveItem(void* node, void* parent, int index) {
    OwnChange own(ownChange_);
    QTreeWidgetItem* item = Item(node);
    QTreeWidgetItem* p = Item(parent);
    if (!item || !p) return;
    QTreeWidgetItem* from = item->parent();
    if (from == p && p->indexOfChild(item) == index) return;
    const bool current = view_->currentItem() == item;
    if (from) from->takeChild(from->indexOfChild(item));
    p->insertChild(std::clamp(index, 0, p->childCount()), item);
    if (current) view_->setCurrentItem(item);
}

namespace {
// A dark desktop palette: the program's light tree colour would be a white block in it.
bool DarkDesktop() {
    const QPalette app = QApplication::palette();
    return app.color(QPalette::Base).lightness() < app.color(QPalette::Text).lightness();
}
}  // namespace

QColor TFriendTree::TreeColor() const {
    const QColor skin = FromBgr(host_.TreeColor());
    if (skin.lightness() >= 128 && DarkDesktop())
        return QApplication::palette().color(QPalette::Base);
    return skin;
}

// Text drawn on the tree colour: the palette's own text on its base, else dark on a
// light colour and light on a dark one.
QColor TFriendTree::TextColor() const {
    const QPalette app = QApplication::palette();
    if (TreeColor() == app.color(QPalette::Base)) return app.color(QPalette::Text);
    return TreeColor().lightness() >= 128 ? QColor(Qt::black) : QColor(Qt::white);
}

void TFriendTree::StyleItem(QTreeWidgetItem* item) {
    OwnChange own(ownChange_);
    if (!item) return;
    item->setSizeHint(0, QSize(1, kItemHeight));
    item->setBackground(0, TreeColor());
    const bool light = TreeColor().lightness() >= 128;
    if (item->parent() != nullptr) {
        item->setForeground(0, TextColor());
        return;
    }
    QFont font = view_->font();
    font.setBold(true);
    item->setFont(0, font);
    const QVariant picture = item->data(0, Qt::UserRole);
    if (picture.isValid() && picture.toInt() <= kNodeOpenPicture && !images_.empty())
        item->setIcon(0, Picture(picture.toInt()));
    const bool target = dragging_ && static_cast<void*>(item) == dropTarget_;
    QColor color = FromBgr(target ? kDropTargetFont : kGroupFont);
    // Blue stays readable on a dark tree colour only when lightened.
    if (!light) color = color.lighter(220);
    item->setForeground(0, color);
}

void TFriendTree::Restyle() {
    if (!view_) return;
    OwnChange restyling(restyling_);
    QPalette pal = view_->palette();
    pal.setColor(QPalette::Base, TreeColor());
    // The branch arrows are drawn in the window and button texts.
    for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        pal.setColor(role, TextColor());
    view_->setPalette(pal);
    // Friends keep their look; only the groups show the drop target.
    for (int i = 0; i < view_->topLevelItemCount(); ++i) StyleItem(view_->topLevelItem(i));
    UpdateGuideEntry();
}

void TFriendTree::RestyleAll() {
    if (!view_) return;
    OwnChange restyling(restyling_);
    for (int i = 0; i < view_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* root = view_->topLevelItem(i);
        for (int j = 0; j < root->childCount(); ++j) StyleItem(root->child(j));
    }
    Restyle();
}

void TFriendTree::ClearAll() {
    TreeClear(host_, tree_);
    ForgetNodes();
    built_ = false;
    UpdateGuideEntry();
}

void TFriendTree::ForgetNodes() {
    ClearDrag();
    // Nodes of a burst not drawn yet are gone with the rest.
    pendingFriends_.clear();
    pendingSet_.clear();
    dirtyRoots_.clear();
    selected_ = editNode_ = newGroupNode_ = hintNode_ = nullptr;
    model_.UnlinkAll();
    model_.Clear();
    for (const TFriendPtr& f : ctx_.friends->Values()) f->Node = f->ListParent = nullptr;
    for (const TGroupPtr& g : ctx_.groups->Values()) g->Node = nullptr;
    ctx_.onlineGroup->Node = ctx_.offlineGroup->Node = nullptr;
}

void* TFriendTree::AddFriendNode(const TFriendPtr& f, void* parent) {
    OwnChange own(ownChange_);
    f->Node = TreeAddChild(host_, tree_, parent, FriendCaption(*f));
    f->ListParent = AsGroup() ? nullptr : parent;
    if (f->Node == nullptr) return nullptr;
    model_.Link(f->Node, f);
    SetImage(f->Node, FriendIconIndex(f->State, !f->Mobile.empty()));
    if (QTreeWidgetItem* item = Item(f->Node)) {
        // A friend's row never has rows under it: the view's layout need not ask.
        item->setFlags(item->flags() | Qt::ItemNeverHasChildren);
        StyleItem(item);
    }
    return f->Node;
}

void TFriendTree::RebuildTree(bool full) {
    if (full) {
        // Every node is gone: no handle may be taken for a new one later.
        ClearAll();
        model_.Build();
        OwnChange own(ownChange_);
        // Made in the model's order: nothing is sorted on the view.
        for (const TFriendTreeModel::Root& root : model_.Roots()) {
            void* node = TreeAddChild(host_, tree_, nullptr, GroupCaption(*root.group));
            root.group->Node = node;
            if (node == nullptr) continue;
            model_.Link(node, root.group);
            SetImage(node, 0);
            StyleItem(Item(node));
            for (const TFriendPtr& f : root.friends) AddFriendNode(f, node);
        }
        built_ = true;
        Restyle();
        UpdateGuideEntry();
        return;
    }
    // Friends without a node yet take their place.
    for (const TFriendPtr& f : ctx_.friends->Values())
        if (f->Node == nullptr) ShowFriend(f);
    UpdateGuideEntry();
}

void TFriendTree::UpdateGuideEntry() {
    if (!guide_ || !view_) return;
    const bool show = built_ && ctx_.friends->Count() == 0;
    if (!show) {
        guide_->hide();
        return;
    }
    guide_->setText(QString::fromStdU16String(LangStr(kGuideText)));
    // Drawn in the tree's own colours, both set together.
    QPalette pal = guide_->palette();
    for (auto role : {QPalette::Button, QPalette::Window, QPalette::Base})
        pal.setColor(role, TreeColor());
    for (auto role : {QPalette::ButtonText, QPalette::WindowText, QPalette::Text})
        pal.setColor(role, TextColor());
    guide_->setPalette(pal);
    QFont font = guide_->font();
    font.setUnderline(true);
    guide_->setFont(font);
    const QRect area = view_->viewport()->geometry();
    const int height = guide_->sizeHint().height();
    guide_->setGeometry(area.left() + kGuideMargin, area.bottom() - height - kGuideMargin,
                        std::max(0, area.width() - 2 * kGuideMargin), height);
    guide_->show();
    guide_->raise();
}

void TFriendTree::ShowFriend(const TFriendPtr& f) {
    const TFriendTreeModel::Spot spot = model_.Insert(f);
    if (!spot.Shown()) return;
    const TGroupPtr group = model_.Roots()[static_cast<size_t>(spot.root)].group;
    if (group->Node == nullptr || AddFriendNode(f, group->Node) == nullptr) {
        model_.Erase(*f);
        return;
    }
    MoveItem(f->Node, group->Node, spot.index);
    RecaptionGroup(group);
}

void TFriendTree::PlaceFriendNode(const TFriendPtr& f) {
    if (!f || f->Node == nullptr) return;
    if (view_ && turnStarted_) {
        QueuePlacement(f);
        return;
    }
    if (view_) {
        // Whatever follows in this turn waits for the end of it.
        turnStarted_ = true;
        QTimer::singleShot(0, this, [this] { FlushPlacements(); });
    }
    PlaceNow(f);
}

void TFriendTree::PlaceNow(const TFriendPtr& f) {
    const auto [from, to] = model_.Update(f);
    if (!to.Shown()) {
        // Its group is not shown (any more): the node goes.
        RemoveNode(f->Node);
        return;
    }
    const auto& roots = model_.Roots();
    const TGroupPtr target = roots[static_cast<size_t>(to.root)].group;
    const TGroupPtr source = from.Shown() ? roots[static_cast<size_t>(from.root)].group : nullptr;
    if (source != target && !AsGroup() && !view_ && target->Node) {
        // Without a tree widget a node moves only as the host makes them: anew.
        const bool wasSelected = Selected() == f->Node;
        model_.Unlink(f->Node);
        TreeDeleteNode(host_, tree_, f->Node);
        AddFriendNode(f, target->Node);
        if (wasSelected) Select(f->Node);
    } else {
        if (!AsGroup()) f->ListParent = target->Node;
        MoveItem(f->Node, target->Node, to.index);
        OwnChange own(ownChange_);
        SetNodeText(host_, f->Node, FriendCaption(*f));
        SetImage(f->Node, FriendIconIndex(f->State, !f->Mobile.empty()));
    }
    if (source && source != target) RecaptionGroup(source);
    RecaptionGroup(target);
}

void TFriendTree::MarkDirty(const TGroupPtr& g) {
    if (g && std::find(dirtyRoots_.begin(), dirtyRoots_.end(), g) == dirtyRoots_.end())
        dirtyRoots_.push_back(g);
}

// The model moves at once; the items of the roots it touched are put in order
// when the turn ends, so a burst lays the tree out once instead of once a friend.
void TFriendTree::QueuePlacement(const TFriendPtr& f) {
    const auto [from, to] = model_.Update(f);
    const auto& roots = model_.Roots();
    const TGroupPtr source = from.Shown() ? roots[static_cast<size_t>(from.root)].group : nullptr;
    if (!to.Shown()) {
        RemoveNode(f->Node);
        MarkDirty(source);
        return;
    }
    const TGroupPtr target = roots[static_cast<size_t>(to.root)].group;
    if (!AsGroup()) f->ListParent = target->Node;
    MarkDirty(source);
    MarkDirty(target);
    if (pendingSet_.insert(f.get()).second) pendingFriends_.push_back(f);
}

void TFriendTree::FlushPlacements() {
    turnStarted_ = false;
    const std::vector<TGroupPtr> roots = std::move(dirtyRoots_);
    const std::vector<TFriendPtr> friends = std::move(pendingFriends_);
    dirtyRoots_.clear();
    pendingFriends_.clear();
    pendingSet_.clear();
    if (!view_ || (roots.empty() && friends.empty())) return;
    OwnChange own(ownChange_);
    const bool updates = view_->updatesEnabled();
    view_->setUpdatesEnabled(false);
    ReorderRoots(roots);
    for (const TFriendPtr& f : friends) {
        // Only friends still shown by this node.
        if (f->Node == nullptr || model_.FriendAt(f->Node) != f) continue;
        SetNodeText(host_, f->Node, FriendCaption(*f));
        SetImage(f->Node, FriendIconIndex(f->State, !f->Mobile.empty()));
    }
    for (const TGroupPtr& g : roots)
        if (model_.GroupAt(g->Node) == g) RecaptionGroup(g);
    view_->setUpdatesEnabled(updates);
}

// Each root's items taken out at once and put back in the model's order: two
// changes of the view per root, whatever the number of friends that moved.
void TFriendTree::ReorderRoots(const std::vector<TGroupPtr>& roots) {
    struct Taken {
        QTreeWidgetItem* parent;
        bool expanded;
        QList<QTreeWidgetItem*> items;
    };
    std::vector<Taken> taken;
    std::unordered_set<void*> loose;
    QTreeWidgetItem* current = view_->currentItem();
    for (const TGroupPtr& g : roots) {
        QTreeWidgetItem* parent = model_.GroupAt(g->Node) == g ? Item(g->Node) : nullptr;
        if (parent == nullptr || parent->parent() != nullptr) continue;
        const bool expanded = parent->isExpanded();
        QList<QTreeWidgetItem*> items = parent->takeChildren();
        loose.insert(items.begin(), items.end());
        taken.push_back({parent, expanded, std::move(items)});
    }
    for (Taken& t : taken) {
        const int r = model_.RootOf(GroupOfNode(t.parent)->GroupId);
        QList<QTreeWidgetItem*> order;
        if (r >= 0) {
            for (const TFriendPtr& f : model_.Roots()[static_cast<size_t>(r)].friends)
                // Only items this pass took out are put back (compared, then cast).
                if (loose.erase(f->Node) > 0) order.append(static_cast<QTreeWidgetItem*>(f->Node));
        }
        t.parent->insertChildren(0, order);
    }
    // An item the model does not place goes back where it was, never lost.
    for (Taken& t : taken) {
        for (QTreeWidgetItem* item : t.items)
            if (loose.erase(item) > 0) t.parent->addChild(item);
        if (t.parent->isExpanded() != t.expanded) t.parent->setExpanded(t.expanded);
    }
    if (current && current->treeWidget() == view_ && view_->currentItem() != current)
        view_->setCurrentItem(current);
}

void TFriendTree::RemoveNode(void* node) {
    TFriendPtr f = FriendOfNode(node);
    if (!f) return;
    const TFriendTreeModel::Spot spot = model_.Erase(*f);
    TGroupPtr g = spot.Shown() ? model_.Roots()[static_cast<size_t>(spot.root)].group : nullptr;
    if (g && model_.Roots()[static_cast<size_t>(spot.root)].friends.empty())
        if (QTreeWidgetItem* p = Item(g->Node)) p->setExpanded(false);
    if (Selected() == node) selected_ = nullptr;
    if (hintNode_ == node) hintNode_ = nullptr;
    model_.Unlink(node);
    TreeDeleteNode(host_, tree_, node);
    f->Node = nullptr;
    f->ListParent = nullptr;
    RecaptionGroup(g);
}

}  // namespace parlovine
