/*
 * Creates the friend tree and a presence row on the two panels it is given, and hands them out as
 * untyped pointers in a ParlovineControls. The other methods take those untyped pointers back and
 * cast them to QWidget or QTreeWidgetItem without any further check. The editing_ flag is raised
 * around every text change and item creation made here, so that the tree's itemChanged signal
 * reaches the edited handler only for user edits. Colours arrive packed with blue in the high
 * byte. CreateControls frees any earlier controls first, so it can be called again.
 */
#include "uimain/FriendControls.h"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QTreeWidget>

#include "uibase/JxControls.h"
#include "uibase/Pictures.h"

namespace ombrix::ui {

namespace {

// Red is the low byte: 0x00FF8000 gives red 0x00, green 0x80 and blue 0xFF.
QColor FromBgr(std::uint32_t c) {
    return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                  static_cast<int>((c >> 16) & 0xFF));
}

// Converts using the string's own length, so the result never depends on a terminating NUL.
QString Q(const std::u16string& s) {
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

QTreeWidgetItem* Item(void* node) {
    return static_cast<QTreeWidgetItem*>(node);
}

}  // namespace

FriendControls::FriendControls(QWidget* friendPanel, QWidget* statePanel)
    : friendPanel_(friendPanel), statePanel_(statePanel) {}

FriendControls::~FriendControls() {
    FreeControls();
}

parlovine::ParlovineControls FriendControls::CreateControls() {
    FreeControls();
    tree_ = new JxTreeViewEx(friendPanel_);
    tree_->setObjectName("trvFriends");
    tree_->setHeaderHidden(true);
    // Editing starts only from the platform's edit key, never from a click.
    tree_->setEditTriggers(QAbstractItemView::EditKeyPressed);
    // The tree is placed only when the friend panel already has a layout.
    if (friendPanel_ && friendPanel_->layout()) friendPanel_->layout()->addWidget(tree_);
    // The handler may rewrite the text through its reference argument, and the result is written
    // back with editing_ raised so the write does not re-enter. For example, a typed "Bob"
    // rewritten to "Bob (away)" is what the item then shows.
    QObject::connect(tree_, &QTreeWidget::itemChanged, tree_, [this](QTreeWidgetItem* item, int) {
        if (editing_ || !edited_) return;
        std::u16string text = item->text(0).toStdU16String();
        edited_(item, text);
        editing_ = true;
        item->setText(0, Q(text));
        editing_ = false;
    });

    row_ = new QWidget(statePanel_);
    row_->setObjectName("pnlPresence");
    picture_ = new QLabel(row_);
    picture_->setObjectName("imgPresence");
    caption_ = new QLabel(row_);
    caption_->setObjectName("lblOwnName");
    caption_->setTextFormat(Qt::PlainText);
    caption_->setStyleSheet("color: white; font-weight: bold;");
    state_ = new QLabel(row_);
    state_->setObjectName("lblPresence");
    state_->setTextFormat(Qt::PlainText);
    state_->setStyleSheet("color: #e8eef5;");
    // A real button (Qt's own class, which the plug-in's copy of the controls
    // shares), so that the plug-in can connect to its click.
    button_ = new BmpButton(row_);
    button_->setObjectName("btnPresence");
    button_->setFocusPolicy(Qt::TabFocus);
    button_->SetPictures(Pictures::Get("status_button.bmp"),
                         Pictures::Get("status_button_down.bmp"),
                         Pictures::Get("status_button.bmp"));
    auto* l = new QHBoxLayout(row_);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(picture_);
    l->addWidget(caption_, 1);
    l->addWidget(state_);
    l->addWidget(button_);
    // The row is placed at the top of the state panel only when that panel's layout is a box
    // layout; otherwise it stays unplaced.
    if (statePanel_) {
        if (auto* box = qobject_cast<QBoxLayout*>(statePanel_->layout()))
            box->insertWidget(0, row_);
    }
    parlovine::ParlovineControls h;
    h.FriendTree = static_cast<QWidget*>(tree_.data());
    h.StateButton = static_cast<QWidget*>(button_.data());
    h.CaptionLabel = static_cast<QWidget*>(caption_.data());
    h.StateLabel = static_cast<QWidget*>(state_.data());
    h.StatePicture = static_cast<QWidget*>(picture_.data());
    h.StatePanel = static_cast<QWidget*>(row_.data());
    return h;
}

void FriendControls::FreeControls() {
    // Deleting the row also deletes the labels and the button it parents.
    delete tree_.data();
    delete row_.data();  // with its labels and button
}

void FriendControls::SetTreeEditedHandler(
    std::function<void(void* node, std::u16string& text)> handler) {
    edited_ = std::move(handler);
}

void FriendControls::SetTreeColor(std::uint32_t color) {
    if (!tree_) return;
    QPalette p = tree_->palette();
    p.setColor(QPalette::Base, FromBgr(color));
    tree_->setPalette(p);
}

void FriendControls::SetFontColorStyle(void* widget, std::int32_t color, std::uint8_t style) {
    auto* w = static_cast<QWidget*>(widget);
    if (!w) return;
    QFont f = w->font();
    // Style bits: 1 bold, 2 italic, 4 underline, 8 strike-out. For example, 5 gives bold and
    // underlined text.
    f.setBold(style & 1);
    f.setItalic(style & 2);
    f.setUnderline(style & 4);
    f.setStrikeOut(style & 8);
    w->setFont(f);
    QPalette p = w->palette();
    // Both roles are set so that labels, which paint with WindowText, and item views, which paint
    // with Text, take the same colour.
    p.setColor(QPalette::WindowText, FromBgr(static_cast<std::uint32_t>(color)));
    p.setColor(QPalette::Text, FromBgr(static_cast<std::uint32_t>(color)));
    w->setPalette(p);
}

void* FriendControls::TreeAddChild(void* tree, void* parent) {
    auto* t = qobject_cast<QTreeWidget*>(static_cast<QWidget*>(tree));
    if (!t) return nullptr;
    editing_ = true;
    // A null parent makes the new node top-level.
    QTreeWidgetItem* item = parent ? new QTreeWidgetItem(Item(parent)) : new QTreeWidgetItem(t);
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    editing_ = false;
    return item;
}

void* FriendControls::TreeInsertNode(void* tree, void* before) {
    auto* t = qobject_cast<QTreeWidget*>(static_cast<QWidget*>(tree));
    if (!t) return nullptr;
    editing_ = true;
    auto* item = new QTreeWidgetItem;
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    QTreeWidgetItem* b = Item(before);
    // With no before node, the new node is appended. Otherwise it takes before's index under
    // before's own parent, pushing before down: before at index 2 moves to 3 and the new node sits
    // at 2.
    if (!b) {
        t->addTopLevelItem(item);
    } else if (QTreeWidgetItem* parent = b->parent()) {
        parent->insertChild(parent->indexOfChild(b), item);
    } else {
        t->insertTopLevelItem(t->indexOfTopLevelItem(b), item);
    }
    editing_ = false;
    return item;
}

void FriendControls::TreeClear(void* tree) {
    if (auto* t = qobject_cast<QTreeWidget*>(static_cast<QWidget*>(tree))) t->clear();
}

void FriendControls::TreeDeleteNode(void* node) {
    // Deleting a QTreeWidgetItem also removes it, with its children, from its tree.
    delete Item(node);
}

void FriendControls::SetNodeText(void* node, const std::u16string& text) {
    if (!node) return;
    editing_ = true;
    Item(node)->setText(0, Q(text));
    editing_ = false;
}

int FriendControls::TreeWidth(void* node) {
    QTreeWidgetItem* item = Item(node);
    // A null node falls back to this object's own tree; the result is 0 when there is no tree.
    QTreeWidget* t = item ? item->treeWidget() : tree_.data();
    return t ? t->viewport()->width() : 0;
}

int FriendControls::TextWidth(void* node, const std::u16string& text) {
    QTreeWidgetItem* item = Item(node);
    QTreeWidget* t = item ? item->treeWidget() : tree_.data();
    // The width is measured with the tree's font, not with any font set on the item.
    return t ? t->fontMetrics().horizontalAdvance(Q(text)) : 0;
}

void FriendControls::SetBrushColor(void* widget, std::int32_t color) {
    auto* w = static_cast<QWidget*>(widget);
    if (!w) return;
    QPalette p = w->palette();
    p.setColor(QPalette::Window, FromBgr(static_cast<std::uint32_t>(color)));
    // Without autofill the Window colour would never be painted behind the widget.
    w->setAutoFillBackground(true);
    w->setPalette(p);
}

void FriendControls::SetLabelCaption(void* label, const std::u16string& text) {
    auto* w = static_cast<QWidget*>(label);
    // Widgets that are not labels are ignored. Plain text makes any markup show literally.
    if (auto* l = qobject_cast<QLabel*>(w)) {
        l->setTextFormat(Qt::PlainText);
        l->setText(Q(text));
    }
}

}  // namespace ombrix::ui
