// The friend tree's menus and what they run: group editing, removing friends and
// groups, calls, mail, pages and the history.
#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QTreeWidget>
#include <algorithm>

#include "FriendTreeNodes.h"
#include "foundation/Funbase.h"
#include "parlovine_model/ParlovineVar.h"
#include "parlovine_model/TextUtil.h"
#include "parlovine_widgets/FriendTree.h"
#include "parlovine_widgets/ParlovineUtils.h"
#include "platform/url.h"

namespace parlovine {

using namespace friendtree;

namespace {

// Menu captions are shown with '&' as a mnemonic marker: a peer's text keeps its own.
QString MenuText(const std::u16string& text) {
    // Doubling each '&' makes the menu show it as typed rather than underline the next letter, so
    // "Tom & Jo" becomes "Tom && Jo" and displays as "Tom & Jo".
    return QString::fromStdU16String(text).replace('&', "&&");
}

}  // namespace

// ---- group editing ----------------------------------------------------------

void TFriendTree::SetReadOnly(bool readOnly) {
    // The flag change counts as the tree's own, so TreeEdited does not take a report of it for an
    // edit.
    OwnChange own(ownChange_);
    // Only the node in editNode_ is touched; with none, or a handle the tree does not hold,
    // nothing changes.
    QTreeWidgetItem* item = Item(editNode_);
    if (!item) return;
    Qt::ItemFlags flags = item->flags();
    item->setFlags(readOnly ? flags & ~Qt::ItemIsEditable : flags | Qt::ItemIsEditable);
}

// editNode_ is set first because TreeEdited and OnCancelEdit accept the text only of the node it
// names.
void TFriendTree::StartEdit(void* node) {
    editNode_ = node;
    SetReadOnly(false);
    // Without a tree widget no editor opens, though editNode_ stays set.
    if (QTreeWidgetItem* item = Item(node)) view_->editItem(item, 0);
}

void TFriendTree::EditGroupName() {
    void* node = Selected();
    TGroupPtr g = GroupOfNode(node);
    // Group 1 and the two pseudo groups keep their names.
    if (!g || g->GroupId == 1 || !RealGroup(g->GroupId)) return;
    // The editor starts from the stored name alone, and FinishGroupEdit later puts back the full
    // GroupCaption text.
    SetNodeText(host_, node, g->Caption);
    StartEdit(node);
}

void TFriendTree::NewGroup() {
    // This is a top-level node with a placeholder caption. It becomes a group only when
    // FinishGroupEdit gets an id for it from the host.
    void* node = TreeAddChild(host_, tree_, nullptr, LangStr(4007));
    if (!node) return;
    // newGroupNode_ lets Item accept this handle while the model links nothing to it, and lets
    // SortRoots keep it last.
    newGroupNode_ = node;
    SetImage(node, 0);
    if (QTreeWidgetItem* item = Item(node)) StyleItem(item);
    Select(node);
    StartEdit(node);
}

// Ends an edit by renaming an existing group or turning the NewGroup node into a group. The text
// comes back holding the caption the node should show, or empty when the new group failed.
void TFriendTree::FinishGroupEdit(void* node, std::u16string& text) {
    // The item is made read-only before any early return, so no path leaves it editable.
    SetReadOnly(true);
    editNode_ = nullptr;
    OwnChange own(ownChange_);
    if (!node || FriendOfNode(node)) return;
    TGroupPtr g = GroupOfNode(node);
    if (g) {
        if (text != g->Caption) {
            // The name is stored cut to kMaxCaption characters, and the host gets the cut text.
            g->Caption = text.substr(0, kMaxCaption);
            host_.GroupRenamed(g->GroupId, g->Caption.c_str());
        }
    } else {
        // Only the node made by NewGroup becomes a group.
        if (node != newGroupNode_) return;
        auto created = std::make_shared<TGroupInfo>();
        // The id is cleared before the host writes the new one through the pointer.
        created->GroupId = 0;
        const std::u16string caption = text.substr(0, kMaxCaption);
        host_.GroupCreated(&created->GroupId, caption.c_str());
        // If RealGroup rejects the id, or another group already has it, the host made no usable
        // group. The placeholder node is then deleted, and the cleared text tells the caller.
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
        // The group is registered and linked before it becomes a root, so GroupAt finds it and
        // SortRoots can place it.
        ctx_.groups->Add(created->GroupId, created);
        newGroupNode_ = nullptr;
        model_.Link(node, created);
        // Only the group view gives the new group a root in the model.
        if (AsGroup()) model_.AddRoot(created);
        g = created;
    }
    text = GroupCaption(*g);
    SetNodeText(host_, node, text);
    // SortRoots moves the new or renamed group to its place at the top level, and Restyle then
    // gives it the group look.
    SortRoots();
    Restyle();
}

// buffer is a host buffer of size bytes holding UTF-16 text. An edit of editNode_ overwrites it
// with the final caption.
void TFriendTree::TreeEdited(void* node, char16_t* buffer, int32_t size) {
    if (buffer == nullptr || size < 2) return;
    // size counts bytes, two per char16_t, and one character is kept for the terminator. For
    // example, size 64 gives cap 31, so at most 31 characters plus a 0 at buffer[31].
    const size_t cap = static_cast<size_t>(size) / 2 - 1;
    size_t n = 0;
    while (n < cap && buffer[n] != 0) ++n;
    // The tree is read-only but for the group being edited; the program may
    // report other changes of a node (pictures, colours) the same way.
    if (ownChange_ > 0 || node == nullptr || node != editNode_) {
        // A report that is not handled still leaves the buffer terminated; a text filling all cap
        // characters gets its 0 at buffer[cap].
        buffer[n] = 0;
        return;
    }
    std::u16string text(buffer, n);
    FinishGroupEdit(node, text);
    // The final caption is cut to cap characters. After a failed new group the text is empty, so
    // buffer[0] becomes 0.
    const size_t out = std::min(cap, text.size());
    std::copy(text.begin(), text.begin() + static_cast<long>(out), buffer);
    buffer[out] = 0;
}

// This slot is connected only when the tree has a cancelEdit signal. The item's current text
// finishes the edit like a committed one.
void TFriendTree::OnCancelEdit(QTreeWidgetItem* item) {
    if (!item || static_cast<void*>(item) != editNode_) return;
    std::u16string text = item->text(0).toStdU16String();
    FinishGroupEdit(item, text);
    // FinishGroupEdit may have deleted a failed new group's item, so the text is written only
    // while Item still recognises the handle.
    if (Item(item)) SetNodeText(host_, item, text);
}

// ---- removing ---------------------------------------------------------------

void TFriendTree::RemoveFriendNode(TFriendPtr f, uint8_t flag) {
    // With no friend given, the selected one is meant. The friend must also be the selected node,
    // otherwise nothing is removed.
    if (!f) f = FriendOfNode(Selected());
    if (!f || f->Node == nullptr || Selected() != f->Node) return;
    const std::u16string name = f->Name.empty() ? ToText(f->UserId) : f->Name;
    // The weak copy expires once the tree is destroyed, so the code after the question touches no
    // members of a tree that is gone.
    std::weak_ptr<bool> alive = alive_;
    const bool yes =
        ctx_.question && ctx_.question(FormatText(LangStr(flag ? 4024 : 4025), {name}));
    if (alive.expired() || !yes) return;
    // The record may have gone while the question was open.
    if (ctx_.friends->Find(f->UserId) != f) return;
    // The host gets the appear-offline status for the friend first; then the node goes, the host
    // is told of the removal, and the record is dropped.
    host_.StatusNotify(kStateAppearOffline, f->UserId, 0);
    RemoveNode(f->Node);
    host_.FriendRemoved(f->UserId);
    ctx_.friends->Remove(f->UserId);
    // Once the last friend is gone, the guide button may appear.
    UpdateGuideEntry();
}

// Deletes a group after a confirmation. Its friends move to targetGroup and lose their nodes;
// RebuildTree(false) then shows them again.
void TFriendTree::RemoveGroupNode(TGroupPtr g, int32_t targetGroup) {
    if (!g) g = GroupOfNode(Selected());
    // Group 1 takes the friends of a deleted group, and the pseudo groups are no groups.
    if (!g || g->Node == nullptr || g->GroupId == 1 || !RealGroup(g->GroupId)) return;
    std::weak_ptr<bool> alive = alive_;
    const bool yes = ctx_.question && ctx_.question(FormatText(LangStr(4025), {g->Caption}));
    if (alive.expired() || !yes) return;
    // The group must still be registered and shown after the question closes.
    if (ctx_.groups->Find(g->GroupId) != g || g->Node == nullptr) return;
    model_.EraseRoot(g->GroupId);
    for (const TFriendPtr& f : ctx_.friends->Values()) {
        if (f->GroupId != g->GroupId) continue;
        f->GroupId = targetGroup;
        if (hintNode_ == f->Node) hintNode_ = nullptr;
        // Its node goes with the group's.
        if (f->Node) model_.Unlink(f->Node);
        // A friend without a node is what RebuildTree(false) looks for, so it reappears under its
        // new group.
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
    // The text is left empty because RefreshTexts fills it from textId, and a language change
    // needs only that call.
    QAction* a = menu->addAction(QString());
    a->setProperty("textId", textId);
    a->setProperty("tag", tag);
    a->setObjectName(QStringLiteral("friendTreeItem%1").arg(tag));
    // The call entry only opens its submenu; each number gets its own handler in
    // PrepareFriendMenu.
    if (tag != kCallMenu)
        connect(a, &QAction::triggered, this, [this, tag] { PopupMenuClick(tag); });
    return a;
}

void TFriendTree::BuildMenus() {
    // The menus have no parent widget: the unique_ptrs own them, and friendMenu_ and groupMenu_
    // are plain pointers to them.
    friendMenuOwner_ = std::make_unique<QMenu>();
    friendMenu_ = friendMenuOwner_.get();
    friendMenu_->setObjectName(QStringLiteral("friendTreeFriendMenu"));
    QAction* chat = AddItem(friendMenu_, 4012, kOpenChat);
    QFont bold = chat->font();
    bold.setBold(true);
    chat->setFont(bold);
    friendMenu_->setDefaultAction(chat);
    // friendMenu_ is the call menu's Qt parent, so the call menu is freed with it.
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
    // The same tag sits in both menus; this name tells the group menu's entry apart.
    AddItem(groupMenu_, 4019, kAddFriend)->setObjectName(QStringLiteral("friendTreeGroupItem7"));
    AddItem(groupMenu_, 4023, kNewGroup);
    groupMenu_->addSeparator();
    auto* views = new QActionGroup(groupMenu_);
    views->setObjectName(QStringLiteral("friendTreeViewGroup"));
    // Checking one view unchecks the other.
    views->setExclusive(true);
    for (QAction* a :
         {AddItem(groupMenu_, 4082, kGroupView), AddItem(groupMenu_, 4083, kListView)}) {
        a->setCheckable(true);
        views->addAction(a);
    }
    groupMenu_->addSeparator();
    // The options entry is built but never shown.
    AddItem(groupMenu_, 4084, kOptions)->setVisible(false);
    RefreshTexts();
}

void TFriendTree::RefreshTexts() {
    // Separators carry no textId, read as 0, so they are skipped.
    for (QMenu* menu : {friendMenu_, groupMenu_})
        for (QAction* a : menu->actions())
            if (int id = a->property("textId").toInt(); id > 0) a->setText(MenuText(LangStr(id)));
}

// Returns the first action with the tag, or null. Callers dereference the result directly, so they
// must ask only for tags that BuildMenus added.
QAction* TFriendTree::Action(QMenu* menu, int tag) const {
    for (QAction* a : menu->actions())
        if (a->property("tag").toInt() == tag) return a;
    return nullptr;
}

void TFriendTree::PrepareFriendMenu(const TFriendInfo& f) {
    RefreshTexts();
    // Chat stays enabled for an offline friend when both sides have a mobile.
    const bool ownMobile = ctx_.ownInfo && !ctx_.ownInfo().Mobile.empty();
    Action(friendMenu_, kOpenChat)
        ->setEnabled((ownMobile && !f.Mobile.empty()) || !IsOfflineState(f.State));
    // The submenu is rebuilt at each opening, so it lists only this friend's numbers.
    callMenu_->clear();
    // PopupMenuClick finds each number's action again by the object name built from tags 301 to
    // 306.
    const std::pair<int, std::u16string> numbers[] = {{301, ToText(f.UserId)}, {302, f.MPhone},
                                                      {303, f.APhone},         {304, f.CPhone},
                                                      {305, f.HPhone},         {306, f.FaxNumber}};
    int pos = 0;
    for (const auto& [tag, number] : numbers) {
        if (number.empty()) continue;
        // Only non-empty numbers are counted, so the mnemonics run without gaps. The label keeps
        // the prefix through the first blank and escapes only the number.
        const std::u16string caption = FormatText(u"(&%d) %s", {ToText(pos++), number});
        QAction* a = callMenu_->addAction(
            QString::fromStdU16String(caption.substr(0, caption.find(u' ') + 1)) +
            MenuText(number));
        a->setObjectName(QStringLiteral("friendTreeCall%1").arg(tag));
        // The data keeps the unescaped caption; PopupMenuClick calls what follows its first blank.
        a->setData(QString::fromStdU16String(caption));
        const int t = tag;
        connect(a, &QAction::triggered, this, [this, t] { PopupMenuClick(t); });
    }
    std::u16string mail = LangStr(4006);
    // An address of five characters or fewer is left off the entry.
    if (f.PublishEmail && f.PublishEmail->size() > 5) mail += u"- " + *f.PublishEmail;
    Action(friendMenu_, kSendMail)->setText(MenuText(mail));
}

void TFriendTree::PrepareGroupMenu(const TGroupInfo* g) {
    RefreshTexts();
    // g is null when the menu is opened on empty space or a node that is no group.
    const bool editable = TFriendTreeModel::Editable(g);
    Action(groupMenu_, kRenameGroup)->setEnabled(editable);
    Action(groupMenu_, kDeleteGroup)->setEnabled(editable);
    Action(groupMenu_, kGroupView)->setChecked(AsGroup());
    Action(groupMenu_, kListView)->setChecked(!AsGroup());
}

QMenu* TFriendTree::PrepareMenu(void* node) {
    // A friend node gets the friend menu; anything else, empty space included, gets the group
    // menu.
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
    // Each command acts on the current selection.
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
            // Choosing the view already shown does nothing. Otherwise the choice is saved and the
            // whole tree is rebuilt.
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
    // Any other tag between kCallMenu and 400 is a number from the call submenu. The text after
    // its caption's first blank, at most 255 characters and trimmed, is called.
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
    // Without ownId the page is asked for with id 0.
    const int32_t own = ctx_.ownId ? ctx_.ownId() : 0;
    OpenWebPage(platform::AccountPageUrl(host_.WebSite(), own, host_.PasswordKey(), "guide"), true);
}

void TFriendTree::OpenHistory(const std::u16string& number) {
    // The friend's history is the file named after the number, with ".xml", in the host's history
    // folder.
    if (openFile_) openFile_(host_.HistoryFolder() + number + u".xml");
}

}  // namespace parlovine
