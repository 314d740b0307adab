#include "parlovine_widgets/FriendTree.h"

#include <QActionGroup>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFile>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <QUrl>
#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include "FriendTreeDelegate.h"
#include "foundation/Funbase.h"
#include "parlovine_model/ParlovineVar.h"
#include "parlovine_model/StatusSender.h"
#include "parlovine_model/TextUtil.h"
#include "parlovine_widgets/ChatMgmts.h"
#include "parlovine_widgets/ParlovineUtils.h"
#include "parlovine_widgets/UserStateMgmts.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/url.h"

namespace parlovine {
namespace {

constexpr size_t kMaxCaption = 63;
// The first two pictures: a group closed and open.
constexpr int kNodeOpenPicture = 1;

// The group arrows, the presence pictures in their order, then online and offline
// with a mobile (TFriendTreeModel::FriendIconIndex).
const std::array<const char*, 11> kImageFiles = {
    "friends_node_close.bmp", "friends_node_open.bmp", kPresenceIcons[0], kPresenceIcons[1],
    kPresenceIcons[2],        kPresenceIcons[3],       kPresenceIcons[4], kPresenceIcons[5],
    kPresenceIcons[6],        "status_monline_16x16.ico", "status_moffline_16x16.ico"};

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

void* TreeAddChild(const TParlovineHost& host, void* tree, void* parent,
                   const std::u16string& text) {
    return tree ? host.TreeAddChild(tree, parent, text.c_str()) : nullptr;
}
void TreeClear(const TParlovineHost& host, void* tree) {
    if (tree) host.TreeClear(tree);
}
void TreeDeleteNode(const TParlovineHost& host, void* tree, void* node) {
    if (node) host.TreeDeleteNode(tree, node);
}
void SetNodeText(const TParlovineHost& host, void* node, const std::u16string& text) {
    if (node) host.SetNodeText(node, text.c_str());
}

// A picture of the images folder, or the module's drawing of it at the screen's ratio.
QIcon LoadImage(const char* file) {
    QPixmap pix;
    return LoadPicture(file, pix) ? QIcon(pix) : QIcon();
}

// Menu captions are shown with '&' as a mnemonic marker: a peer's text keeps its own.
QString MenuText(const std::u16string& text) {
    return QString::fromStdU16String(text).replace('&', "&&");
}

// Marks the tree's own changes of an item while they run.
class OwnChange {
public:
    explicit OwnChange(int& depth) : depth_(depth) { ++depth_; }
    ~OwnChange() { --depth_; }
    OwnChange(const OwnChange&) = delete;
    OwnChange& operator=(const OwnChange&) = delete;

private:
    int& depth_;
};

bool RealGroup(int32_t id) {
    return TFriendTreeModel::RealGroup(id);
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

// ---- group editing ----------------------------------------------------------

void TFriendTree::SetReadOnly(bool readOnly) {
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
    SetNodeText(host_, node, g->Caption);
    StartEdit(node);
}

void TFriendTree::NewGroup() {
    void* node = TreeAddChild(host_, tree_, nullptr, LangStr(4007));
    if (!node) return;
    newGroupNode_ = node;
    SetImage(node, 0);
    if (QTreeWidgetItem* item = Item(node)) StyleItem(item);
    Select(node);
    StartEdit(node);
}

void TFriendTree::FinishGroupEdit(void* node, std::u16string& text) {
    SetReadOnly(true);
    editNode_ = nullptr;
    OwnChange own(ownChange_);
    if (!node || FriendOfNode(node)) return;
    TGroupPtr g = GroupOfNode(node);
    if (g) {
        if (text != g->Caption) {
            g->Caption = text.substr(0, kMaxCaption);
            host_.GroupRenamed(g->GroupId, g->Caption.c_str());
        }
    } else {
        // Only the node made by NewGroup becomes a group.
        if (node != newGroupNode_) return;
        auto created = std::make_shared<TGroupInfo>();
        created->GroupId = 0;
        const std::u16string caption = text.substr(0, kMaxCaption);
        host_.GroupCreated(&created->GroupId, caption.c_str());
        if (!RealGroup(created->GroupId) || ctx_.groups->Find(created->GroupId)) {
            // The program could not make it: no group without an id of its own.
            HostLogLine(0, "New group \"" + jx::Utf16ToUtf8(caption) + "\" was not created");
            if (Selected() == node) selected_ = nullptr;
            newGroupNode_ = nullptr;
            TreeDeleteNode(host_, tree_, node);
            text.clear();
            return;
        }
        created->Caption = caption;
        created->Node = node;
        ctx_.groups->Add(created->GroupId, created);
        newGroupNode_ = nullptr;
        model_.Link(node, created);
        if (AsGroup()) model_.AddRoot(created);
        g = created;
    }
    text = GroupCaption(*g);
    SetNodeText(host_, node, text);
    SortRoots();
    Restyle();
}

void TFriendTree::TreeEdited(void* node, char16_t* buffer, int32_t size) {
    if (buffer == nullptr || size < 2) return;
    const size_t cap = static_cast<size_t>(size) / 2 - 1;
    size_t n = 0;
    while (n < cap && buffer[n] != 0) ++n;
    // The tree is read-only but for the group being edited; the program may
    // report other changes of a node (pictures, colours) the same way.
    if (ownChange_ > 0 || node == nullptr || node != editNode_) {
        buffer[n] = 0;
        return;
    }
    std::u16string text(buffer, n);
    FinishGroupEdit(node, text);
    const size_t out = std::min(cap, text.size());
    std::copy(text.begin(), text.begin() + static_cast<long>(out), buffer);
    buffer[out] = 0;
}

void TFriendTree::OnCancelEdit(QTreeWidgetItem* item) {
    if (!item || static_cast<void*>(item) != editNode_) return;
    std::u16string text = item->text(0).toStdU16String();
    FinishGroupEdit(item, text);
    if (Item(item)) SetNodeText(host_, item, text);
}

// ---- removing ---------------------------------------------------------------

void TFriendTree::RemoveFriendNode(TFriendPtr f, uint8_t flag) {
    if (!f) f = FriendOfNode(Selected());
    if (!f || f->Node == nullptr || Selected() != f->Node) return;
    const std::u16string name = f->Name.empty() ? ToText(f->UserId) : f->Name;
    std::weak_ptr<bool> alive = alive_;
    const bool yes =
        ctx_.question && ctx_.question(FormatText(LangStr(flag ? 4024 : 4025), {name}));
    if (alive.expired() || !yes) return;
    // The record may have gone while the question was open.
    if (ctx_.friends->Find(f->UserId) != f) return;
    host_.StatusNotify(kStateAppearOffline, f->UserId, 0);
    RemoveNode(f->Node);
    host_.FriendRemoved(f->UserId);
    ctx_.friends->Remove(f->UserId);
    UpdateGuideEntry();
}

void TFriendTree::RemoveGroupNode(TGroupPtr g, int32_t targetGroup) {
    if (!g) g = GroupOfNode(Selected());
    // Group 1 takes the friends of a deleted group, and the pseudo groups are no groups.
    if (!g || g->Node == nullptr || g->GroupId == 1 || !RealGroup(g->GroupId)) return;
    std::weak_ptr<bool> alive = alive_;
    const bool yes = ctx_.question && ctx_.question(FormatText(LangStr(4025), {g->Caption}));
    if (alive.expired() || !yes) return;
    if (ctx_.groups->Find(g->GroupId) != g || g->Node == nullptr) return;
    model_.EraseRoot(g->GroupId);
    for (const TFriendPtr& f : ctx_.friends->Values()) {
        if (f->GroupId != g->GroupId) continue;
        f->GroupId = targetGroup;
        if (hintNode_ == f->Node) hintNode_ = nullptr;
        // Its node goes with the group's.
        if (f->Node) model_.Unlink(f->Node);
        f->Node = nullptr;
        f->ListParent = nullptr;
    }
    host_.GroupDeleted(g->GroupId);
    ctx_.groups->Remove(g->GroupId);
    if (Selected() == g->Node) selected_ = nullptr;
    if (hintNode_ == g->Node) hintNode_ = nullptr;
    model_.Unlink(g->Node);
    TreeDeleteNode(host_, tree_, g->Node);
    g->Node = nullptr;
    RebuildTree(false);
}

// ---- menus ------------------------------------------------------------------

QAction* TFriendTree::AddItem(QMenu* menu, int textId, int tag) {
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
    Action(friendMenu_, kOpenChat)
        ->setEnabled((ownMobile && !f.Mobile.empty()) || !IsOfflineState(f.State));
    callMenu_->clear();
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
    if (f.PublishEmail && f.PublishEmail->size() > 5) mail += u"- " + *f.PublishEmail;
    Action(friendMenu_, kSendMail)->setText(MenuText(mail));
}

void TFriendTree::PrepareGroupMenu(const TGroupInfo* g) {
    RefreshTexts();
    const bool editable = TFriendTreeModel::Editable(g);
    Action(groupMenu_, kRenameGroup)->setEnabled(editable);
    Action(groupMenu_, kDeleteGroup)->setEnabled(editable);
    Action(groupMenu_, kGroupView)->setChecked(AsGroup());
    Action(groupMenu_, kListView)->setChecked(!AsGroup());
}

QMenu* TFriendTree::PrepareMenu(void* node) {
    if (TFriendPtr f = FriendOfNode(node)) {
        PrepareFriendMenu(*f);
        return friendMenu_;
    }
    TGroupPtr g = GroupOfNode(node);
    PrepareGroupMenu(g.get());
    return groupMenu_;
}

void TFriendTree::CallNumber(const TFriendInfo& f, const std::u16string& number) {
    host_.CallFriend(f.UserId, f.Name.c_str(), jx::Utf16ToUtf8(number).c_str());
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
                OpenWebPage("mailto:" + (f->PublishEmail ? jx::Utf16ToUtf8(*f->PublishEmail) : ""),
                            false);
            return;
        case kCallService:
            // The friend's voicemail: the language's friend-voicemail prefix (text
            // 2123, which a language or reseller file may set) and the friend's box.
            if (f) CallNumber(*f, LangStr(2123) + ToText(f->UserId));
            return;
        case kHistory:
            if (f) OpenHistory(ToText(f->UserId));
            return;
        case kRemoveFriend:
            RemoveFriendNode(nullptr, 0);
            return;
        case kAddFriend:
            host_.NewFriend();
            return;
        case kUserPage:
        case kNameCard:
            if (f)
                OpenWebPage(platform::UserPageUrl(host_.WebSite(), f->UserId,
                                                  tag == kUserPage ? "userview" : "namecardview"),
                            true);
            return;
        case kRenameGroup:
            EditGroupName();
            return;
        case kDeleteGroup:
            RemoveGroupNode(nullptr, 1);
            return;
        case kNewGroup:
            NewGroup();
            return;
        case kGroupView:
        case kListView: {
            const bool wanted = tag == kGroupView;
            if (AsGroup() == wanted) return;
            model_.SetAsGroup(wanted);
            Action(groupMenu_, tag)->setChecked(true);
            SaveViewOptions();
            RebuildTree(true);
            return;
        }
        default:
            break;
    }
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

void TFriendTree::OpenGuidePage() {
    const int32_t own = ctx_.ownId ? ctx_.ownId() : 0;
    OpenWebPage(platform::AccountPageUrl(host_.WebSite(), own, host_.PasswordKey(), "guide"), true);
}

void TFriendTree::OpenHistory(const std::u16string& number) {
    if (openFile_) openFile_(host_.HistoryFolder() + number + u".xml");
}

// ---- tooltips -----------------------------------------------------------------

TNodeHint TFriendTree::GetNodeHint(QPoint pos) {
    TNodeHint hint;
    void* node = NodeAt(pos);
    if (node == nullptr || node != hintNode_ || dragging_) {
        hint.reshowMs = 1000;
        hintNode_ = node;
        return hint;
    }
    QTreeWidgetItem* item = Item(node);
    const QRect r = view_->visualItemRect(item);
    hint.cursorRect = QRect(0, r.top(), view_->viewport()->width(), r.height());
    hint.hideMs = 65535;
    if (TFriendPtr f = FriendOfNode(node)) {
        hint.text = FormatText(LangStr(4008), {f->Name, ToText(f->UserId), u"\r\n"});
    } else if (GroupOfNode(node)) {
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
    html.replace(QStringLiteral("\r\n"), QStringLiteral("<br>"));
    return QStringLiteral("<qt>") + html + QStringLiteral("</qt>");
}

// ---- mouse --------------------------------------------------------------------

void TFriendTree::MouseDown(Qt::MouseButton button, bool doubleClick, QPoint pos) {
    if (button != Qt::LeftButton) return;
    if (doubleClick) {
        PopupMenuClick(kOpenChat);
        return;
    }
    void* node = NodeAt(pos);
    if (node == nullptr || FriendOfNode(node)) return;
    if (QTreeWidgetItem* item = Item(node)) item->setExpanded(!item->isExpanded());
}

bool TFriendTree::CanDragFrom(void* node) const {
    TFriendPtr f = FriendOfNode(node);
    return f && model_.CanDrag(*f);
}

void TFriendTree::MouseMove(Qt::MouseButtons buttons, QPoint pos) {
    if (dragging_) {
        DragOver(pos);
        return;
    }
    if (!(buttons & Qt::LeftButton)) return;
    void* selected = Selected();
    if (selected == nullptr || NodeAt(pos) != selected || !CanDragFrom(selected)) return;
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
    return g && model_.CanDrop(*dragged, *g);
}

bool TFriendTree::DragOver(QPoint pos) {
    void* node = NodeAt(pos);
    const bool accept = IsValidTarget(node);
    void* target = node && !FriendOfNode(node) ? node : nullptr;
    if (target != dropTarget_) {
        dropTarget_ = target;
        Restyle();
    }
    if (view_) {
        view_->viewport()->setCursor(accept ? Qt::DragMoveCursor : Qt::ForbiddenCursor);
        if (QTreeWidgetItem* item = Item(node)) {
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
    if (dragging_ && f && g && IsValidTarget(node)) {
        f->GroupId = g->GroupId;
        host_.FriendMoved(f->UserId, g->GroupId, f->Name.c_str());
        RemoveNode(f->Node);
        RebuildTree(false);
    }
    ClearDrag();
    if (view_) view_->viewport()->update();
}

void TFriendTree::ClearDrag() {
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
    dragStartX_ = dragStartY_ = kNoDragStart;
}

bool TFriendTree::ContextPopup(QPoint pos) {
    void* node = NodeAt(pos);
    if (node == nullptr) return false;
    Select(node);
    QMenu* menu = PrepareMenu(node);
    if (view_) menu->popup(view_->viewport()->mapToGlobal(pos));
    return true;
}

bool TFriendTree::eventFilter(QObject* watched, QEvent* event) {
    if (watched != nullptr && watched == view_ &&
        (event->type() == QEvent::ApplicationPaletteChange ||
         event->type() == QEvent::PaletteChange)) {
        // The tree's own palette changes come back here: only the desktop's count.
        if (restyling_ == 0) RestyleAll();
        return false;
    }
    if (watched == nullptr || watched != viewport_) return false;
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* e = static_cast<QMouseEvent*>(event);
            // The tree selects first, as a click on its own would.
            if (e->button() == Qt::LeftButton)
                if (QTreeWidgetItem* item = view_->itemAt(e->position().toPoint()))
                    view_->setCurrentItem(item);
            MouseDown(e->button(), false, e->position().toPoint());
            return false;
        }
        case QEvent::MouseButtonDblClick: {
            auto* e = static_cast<QMouseEvent*>(event);
            MouseDown(e->button(), true, e->position().toPoint());
            return true;
        }
        case QEvent::MouseMove: {
            auto* e = static_cast<QMouseEvent*>(event);
            const bool was = dragging_;
            MouseMove(e->buttons(), e->position().toPoint());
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
            return true;
        }
        case QEvent::ToolTip: {
            auto* e = static_cast<QHelpEvent*>(event);
            ShowHint(e->pos());
            return true;
        }
        case QEvent::Resize:
            UpdateGuideEntry();
            return false;
        default:
            return false;
    }
}

}  // namespace parlovine
