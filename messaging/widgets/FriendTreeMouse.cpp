// The friend tree's mouse: clicks, dragging a friend to another group, the
// context menu and tips.
#include <QContextMenuEvent>
#include <QCursor>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <cstdlib>

#include "foundation/Funbase.h"
#include "parlovine_model/ParlovineVar.h"
#include "parlovine_model/TextUtil.h"
#include "parlovine_widgets/FriendTree.h"

namespace parlovine {

// ---- tooltips -----------------------------------------------------------------

TNodeHint TFriendTree::GetNodeHint(QPoint pos) {
    // Starts with show false.
    TNodeHint hint;
    void* node = NodeAt(pos);
    // The first request on a node, a change of node, or any request during a drag returns no text
    // and asks again after 1000 ms. A tip shows only on a second request for the same node.
    if (node == nullptr || node != hintNode_ || dragging_) {
        hint.reshowMs = 1000;
        hintNode_ = node;
        return hint;
    }
    QTreeWidgetItem* item = Item(node);
    const QRect r = view_->visualItemRect(item);
    // Spans the whole row width, so the tip stays while the mouse moves along the row.
    hint.cursorRect = QRect(0, r.top(), view_->viewport()->width(), r.height());
    hint.hideMs = 65535;
    if (TFriendPtr f = FriendOfNode(node)) {
        hint.text = FormatText(LangStr(4008), {f->Name, ToText(f->UserId), u"\r\n"});
    } else if (GroupOfNode(node)) {
        // Picks one text for an empty group, one for an expanded group and one for a collapsed
        // group.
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
        // There is nothing to wait for when the mouse is over no node.
        if (hintNode_ == nullptr) return;
        // Asked again after the pause, as long as the mouse stays on the node.
        std::weak_ptr<bool> alive = alive_;
        // The timer is tied to this object, and alive_ is checked too before the tree is touched.
        QTimer::singleShot(hint.reshowMs, this, [this, alive] {
            if (alive.expired() || !view_) return;
            const QPoint now = view_->viewport()->mapFromGlobal(QCursor::pos());
            // Asks again only if the cursor is still on the remembered node; that second call then
            // shows the tip.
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
    // The <qt> wrapper makes the tooltip treat the text as rich text.
    return QStringLiteral("<qt>") + html + QStringLiteral("</qt>");
}

// ---- mouse --------------------------------------------------------------------

void TFriendTree::MouseDown(Qt::MouseButton button, bool doubleClick, QPoint pos) {
    if (button != Qt::LeftButton) return;
    if (doubleClick) {
        // A double click opens a chat wherever it lands.
        PopupMenuClick(kOpenChat);
        return;
    }
    void* node = NodeAt(pos);
    // Only group nodes toggle; a click on a friend changes nothing here.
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
    // A drag starts only from the selected friend, still under the mouse, that the model lets
    // move.
    if (selected == nullptr || NodeAt(pos) != selected || !CanDragFrom(selected)) return;
    // The first move that qualifies records where the drag could begin.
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
    // Dropping on a friend targets the group it sits in.
    if (FriendOfNode(node))
        g = GroupOfNode(ParentOf(node));
    else
        g = GroupOfNode(node);
    return g && model_.CanDrop(*dragged, *g);
}

bool TFriendTree::DragOver(QPoint pos) {
    void* node = NodeAt(pos);
    const bool accept = IsValidTarget(node);
    // Only a non-friend node is highlighted as the target; it is restyled only when it changes.
    void* target = node && !FriendOfNode(node) ? node : nullptr;
    if (target != dropTarget_) {
        dropTarget_ = target;
        Restyle();
    }
    if (view_) {
        view_->viewport()->setCursor(accept ? Qt::DragMoveCursor : Qt::ForbiddenCursor);
        if (QTreeWidgetItem* item = Item(node)) {
            // Scrolls one item toward the viewport half the cursor is in, on every move over an
            // item.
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
        // Updates the model first, then tells the host, then replaces the node by rebuilding.
        f->GroupId = g->GroupId;
        host_.FriendMoved(f->UserId, g->GroupId, f->Name.c_str());
        RemoveNode(f->Node);
        RebuildTree(false);
    }
    // Runs for every release, whether or not a move happened.
    ClearDrag();
    if (view_) view_->viewport()->update();
}

void TFriendTree::ClearDrag() {
    // Read before clearing, so the tree is restyled only if a target was highlighted.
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
    // held is the buttons still down after the release, so this fires while the right button stays
    // pressed.
    if (held & Qt::RightButton) {
        QMenu* menu = PrepareMenu(nullptr);
        TGroupPtr g = GroupOfNode(Selected());
        PrepareGroupMenu(g.get());
        if (view_) menu->popup(view_->viewport()->mapToGlobal(pos));
    }
    // Every release forgets the drag start point.
    dragStartX_ = dragStartY_ = kNoDragStart;
}

bool TFriendTree::ContextPopup(QPoint pos) {
    void* node = NodeAt(pos);
    if (node == nullptr) return false;
    // Selecting first makes the menu's commands act on the clicked node.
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
        // Not consumed, so the view still applies the palette.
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
            // Consumed, so the view does not expand or edit on its own.
            return true;
        }
        case QEvent::MouseMove: {
            auto* e = static_cast<QMouseEvent*>(event);
            const bool was = dragging_;
            MouseMove(e->buttons(), e->position().toPoint());
            // Moves are consumed during a drag, including the one that starts it, so the view does
            // not also drag a selection.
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
