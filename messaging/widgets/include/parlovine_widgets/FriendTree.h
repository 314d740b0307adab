// The friend tree on the host's tree view: the group and list views, presence
// pictures, captions with counts, sort order, colours, the two pop-up menus,
// dragging a friend to another group, group editing, removing and tooltips.
// Nodes are made, deleted and labelled through the host slots; when the host's
// tree is a QTreeWidget whose items are the node handles, the tree's look and
// mouse handling are done on it as well. Main thread only.
#pragma once

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "parlovine_model/FriendMgmts.h"
#include "parlovine_model/FriendTreeModel.h"
#include "parlovine_model/ParlovineVar.h"

class QAbstractItemDelegate;
class QMenu;
class QAction;
class QPushButton;
class QMouseEvent;
class QTreeWidget;
class QTreeWidgetItem;

namespace platform {
class RegistryStore;
}

namespace parlovine {

class TFriendTreeDelegate;

// What the manager lends the tree.
struct TFriendTreeContext {
    TFriendTable* friends = nullptr;
    TGroupTable* groups = nullptr;
    TGroupPtr onlineGroup, offlineGroup;
    std::function<const TFriendInfo&()> ownInfo;
    std::function<int32_t()> ownId;
    // Yes/No question; true for Yes.
    std::function<bool(const std::u16string&)> question;
    // Where the view options live; null: the process-wide store.
    platform::RegistryStore* registry = nullptr;
};

// The answer for a tooltip request.
struct TNodeHint {
    bool show = false;
    std::u16string text;
    QRect cursorRect;
    int reshowMs = 0;
    int hideMs = 0;
};

class TFriendTree : public QObject {
    Q_OBJECT
public:
    static constexpr int kDragThreshold = 2;
    static constexpr int kNoDragStart = -65535;
    static constexpr int kItemHeight = 20;

    // Menu tags.
    enum Tag : int {
        kOpenChat = 1,
        kSendMail = 2,
        kCallService = 3,
        kHistory = 4,
        kRemoveFriend = 6,
        kAddFriend = 7,
        kUserPage = 8,
        kNameCard = 9,
        kCallMenu = 300,
        kRenameGroup = 1001,
        kDeleteGroup = 1002,
        kNewGroup = 1003,
        kGroupView = 1004,
        kListView = 1005,
        kOptions = 1006,
    };

    TFriendTree(const TParlovineHost& host, void* tree, TFriendTreeContext context);
    ~TFriendTree() override;
    TFriendTree(const TFriendTree&) = delete;
    TFriendTree& operator=(const TFriendTree&) = delete;

    // View options.
    bool AsGroup() const { return model_.AsGroup(); }
    // Takes effect at the next full rebuild.
    void SetAsGroup(bool asGroup) { model_.SetAsGroup(asGroup); }
    std::string ViewOptionsKey() const;
    void LoadViewOptions();
    void SaveViewOptions();

    // Full: every node made afresh in order; else friends without a node are placed.
    void RebuildTree(bool full);
    // A shown friend's presence or name changed: caption, picture and place follow.
    // The first change of an event-loop turn shows at once; the rest of a burst is
    // drawn as one batch when the turn ends (the model follows each at once).
    void PlaceFriendNode(const TFriendPtr& f);
    void RemoveNode(void* node);
    // Every caption again (the language changed).
    void RecaptionAll();
    // Every item in the tree colour and the desktop's palette again.
    void RestyleAll();
    // The host's tree is emptied; no node is known any more.
    void ClearAll();
    std::u16string GroupCaption(const TGroupInfo& group) const;
    std::u16string FriendCaption(const TFriendInfo& f) const;
    static int FriendIconIndex(uint8_t state, bool hasMobile);
    const TFriendTreeModel& Model() const { return model_; }

    // Group editing.
    void EditGroupName();
    void NewGroup();
    // Ends an edit; text becomes what the node shows.
    void FinishGroupEdit(void* node, std::u16string& text);
    // The host's edited call: the buffer holds size bytes of UTF-16.
    void TreeEdited(void* node, char16_t* buffer, int32_t size);

    void RemoveFriendNode(TFriendPtr f, uint8_t flag);
    void RemoveGroupNode(TGroupPtr g, int32_t targetGroup);

    void PopupMenuClick(int tag);
    void OpenHistory(const std::u16string& number);
    // The service's guide page (how to find friends), through the web-page opener.
    void OpenGuidePage();
    // The entry that offers it while the friends table is empty; null without a tree widget.
    QPushButton* GuideEntry() const { return guide_; }
    // The tip for the node at a point of the tree's viewport.
    TNodeHint GetNodeHint(QPoint pos);
    // A tip's text as the tooltip shows it: always literal.
    static QString TipMarkup(const std::u16string& text);

    // Selected node and its records.
    void* Selected() const;
    void Select(void* node);
    TFriendPtr FriendOfNode(void* node) const;
    TGroupPtr GroupOfNode(void* node) const;

    // Chat with the selected friend (the chat windows hook in here).
    void SetOpenChat(std::function<void(const TFriendPtr&)> fn) { openChat_ = std::move(fn); }
    // Where files (chat history) are opened; tests replace it.
    void SetFileOpener(std::function<void(const std::u16string&)> fn) { openFile_ = std::move(fn); }
    // Builds the friend or group menu for the node as a right click would,
    // without showing it (the pop-up uses the same).
    QMenu* PrepareMenu(void* node);
    QMenu* FriendMenu() const { return friendMenu_; }
    QMenu* GroupMenu() const { return groupMenu_; }

    // The host's tree view, when it is a QTreeWidget.
    QTreeWidget* View() const { return view_; }
    bool Dragging() const { return dragging_; }
    void* DragNode() const { return dragNode_; }
    QPoint DragStart() const { return {dragStartX_, dragStartY_}; }

    // Mouse handling of the view (public so tests can drive a view directly).
    void MouseDown(Qt::MouseButton button, bool doubleClick, QPoint pos);
    void MouseMove(Qt::MouseButtons buttons, QPoint pos);
    void MouseUp(Qt::MouseButton button, Qt::MouseButtons held, QPoint pos);
    bool ContextPopup(QPoint pos);
    bool DragOver(QPoint pos);
    void EndDrag(QPoint pos);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    // The program's tree reports an in-place edit that ended without a text.
    void OnCancelEdit(QTreeWidgetItem* item);

private:
    QTreeWidgetItem* Item(void* node) const;
    void* NodeAt(QPoint pos) const;
    void* ParentOf(void* node) const;
    TGroupPtr FindGroup(int32_t id) const;
    void RecaptionGroup(const TGroupPtr& g);
    void SortRoots();
    void ShowFriend(const TFriendPtr& f);
    void PlaceNow(const TFriendPtr& f);
    void QueuePlacement(const TFriendPtr& f);
    void FlushPlacements();
    void MarkDirty(const TGroupPtr& g);
    void ReorderRoots(const std::vector<TGroupPtr>& roots);
    void* AddFriendNode(const TFriendPtr& f, void* parent);
    void MoveItem(void* node, void* parent, int index);
    void ForgetNodes();
    QColor TreeColor() const;
    QColor TextColor() const;
    void SetImage(void* node, int index);
    QIcon Picture(int index) const;
    void Restyle();
    void StyleItem(QTreeWidgetItem* item);
    void StartEdit(void* node);
    void SetReadOnly(bool readOnly);
    void BuildMenus();
    void PrepareFriendMenu(const TFriendInfo& f);
    void PrepareGroupMenu(const TGroupInfo* g);
    QAction* Action(QMenu* menu, int tag) const;
    void ShowHint(QPoint pos);
    bool CanDragFrom(void* node) const;
    QAction* AddItem(QMenu* menu, int textId, int tag);
    void RefreshTexts();
    bool IsValidTarget(void* node) const;
    void ClearDrag();
    void UpdateGuideEntry();
    void CallNumber(const TFriendInfo& f, const std::u16string& number);

    // The program frees its controls before the library goes: the tree may
    // vanish first (view_ is cleared then; the viewport is only compared).
    QTreeWidget* view_ = nullptr;
    QObject* viewport_ = nullptr;
    QPointer<QObject> viewportGuard_;
    // Draws the rows; the view gets its former one back before this library goes.
    std::unique_ptr<TFriendTreeDelegate> delegate_;
    QPointer<QAbstractItemDelegate> formerDelegate_;
    const TParlovineHost& host_;
    void* tree_ = nullptr;
    TFriendTreeContext ctx_;
    TFriendTreeModel model_;
    int dragStartX_ = kNoDragStart;
    int dragStartY_ = kNoDragStart;
    void* dragNode_ = nullptr;
    bool dragging_ = false;
    void* dropTarget_ = nullptr;
    void* hintNode_ = nullptr;
    void* editNode_ = nullptr;
    void* newGroupNode_ = nullptr;
    int ownChange_ = 0;
    int restyling_ = 0;  // the tree is setting its own palette
    // A burst of presence changes: the view catches up with the model once per turn.
    bool turnStarted_ = false;
    std::vector<TFriendPtr> pendingFriends_;
    std::unordered_set<const TFriendInfo*> pendingSet_;  // the same, to look up
    std::vector<TGroupPtr> dirtyRoots_;
    std::vector<QIcon> images_;  // loaded at first use, again when the folder changes
    QString imagesFrom_;         // the tree is changing an item itself
    void* selected_ = nullptr;   // without a tree widget
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    QPushButton* guide_ = nullptr;  // a child of the view
    bool built_ = false;            // a login's tree is shown
    QMenu* friendMenu_ = nullptr;
    QMenu* callMenu_ = nullptr;
    QMenu* groupMenu_ = nullptr;
    std::unique_ptr<QMenu> friendMenuOwner_, groupMenuOwner_;
    std::function<void(const TFriendPtr&)> openChat_;
    std::function<void(const std::u16string&)> openFile_;
};

}  // namespace parlovine
