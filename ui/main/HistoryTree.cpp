/*
 * Shows call records as a flat list drawn by a custom delegate. Each item keeps its record's guid,
 * formatted call time and picture index in user roles. The context menu and double-clicks go
 * through RunMenuEntry, which fetches the controller on every call and acts on the current item's
 * guid. An empty list paints a hint instead of a blank area.
 */
#include "HistoryTree.h"

#include <QContextMenuEvent>
#include <QDateTime>
#include <QLocale>
#include <QMenu>
#include <QPainter>

#include "uibase/Pictures.h"
#include "uibase/UiText.h"

namespace ombrix::ui {

namespace {

constexpr int kGuidRole = Qt::UserRole;
constexpr int kTimeRole = Qt::UserRole + 1;
constexpr int kPictureRole = Qt::UserRole + 2;

// Name over a tinted call time, picture at the left.
class HistoryDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* p, const QStyleOptionViewItem& opt,
               const QModelIndex& index) const override {
        p->save();
        const bool selected = opt.state & QStyle::State_Selected;
        p->fillRect(opt.rect,
                    selected ? opt.palette.highlight() : QBrush(QColor(0xFC, 0xF4, 0xE2)));
        // The picture index is clamped to 0..2, so a stored 7 draws picture 2; a missing value
        // reads as 0.
        const QPixmap pic =
            Pictures::Get(kHistoryPictureFiles[std::clamp(index.data(kPictureRole).toInt(), 0, 2)]);
        const QSize picSize = pic.deviceIndependentSize().toSize();
        // The picture is centred vertically: a 16 px picture in a 40 px row starts 12 px down.
        const int top = opt.rect.top() + (opt.rect.height() - picSize.height()) / 2;
        p->drawPixmap(opt.rect.left() + 2, top, pic);
        const int x = opt.rect.left() + picSize.width() + 6;
        // The name takes the upper half of the row to the right of the picture; the time fills the
        // rest below it.
        QRect textRect(x, opt.rect.top() + 1, opt.rect.right() - x, opt.rect.height() / 2);
        // The row's own light tint, so its text colour is fixed beside it.
        p->setPen(selected ? opt.palette.highlightedText().color() : QColor(0x20, 0x20, 0x20));
        p->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                    opt.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(),
                                               Qt::ElideRight, textRect.width()));
        QFont small = opt.font;
        // The time is drawn one point smaller but never under 6: 9 pt gives 8 pt, and 6.5 pt gives
        // 6 pt.
        small.setPointSizeF(std::max(6.0, small.pointSizeF() - 1));
        p->setFont(small);
        p->setPen(selected ? QColor(0xCC, 0xDD, 0xFF) : QColor(0x1F, 0x5F, 0xA8));
        QRect timeRect(x, textRect.bottom(), textRect.width(),
                       opt.rect.bottom() - textRect.bottom());
        p->drawText(timeRect, Qt::AlignLeft | Qt::AlignVCenter, index.data(kTimeRole).toString());
        p->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem& opt, const QModelIndex&) const override {
        // Two text lines plus 6 px, so a font 15 px high gives 36 px rows. With uniform row
        // heights set, every row takes this height.
        return {100, opt.fontMetrics.height() * 2 + 6};
    }
};

QString TimeText(const DateTime& t) {
    const QDateTime dt(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second));
    return QLocale().toString(dt, QLocale::ShortFormat);
}

}  // namespace

HistoryTree::HistoryTree(QWidget* parent) : JxTreeViewEx(parent) {
    setObjectName("trvHistroy");
    setHeaderHidden(true);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setItemDelegate(new HistoryDelegate(this));
    setUniformRowHeights(true);
    menu_ = new QMenu(this);
    menu_->setObjectName("HistoryPopupMenu");
    // Tag -1 adds a separator, so the action list reads tag 0, tag 1, separator, tag 2, tag 3.
    for (int tag : {0, 1, -1, 2, 3}) {
        if (tag < 0) {
            menu_->addSeparator();
            continue;
        }
        QAction* a = menu_->addAction(QString());
        a->setData(tag);
        a->setObjectName(QString("miHistory%1").arg(tag));
        connect(a, &QAction::triggered, this, [this, tag] { RunMenuEntry(tag); });
    }
    // The call entry is the default action, matching what a double-click does.
    menu_->setDefaultAction(menu_->actions().first());
    connect(this, &QTreeWidget::itemDoubleClicked, this, [this] { RunMenuEntry(0); });
    ApplyCaptions();
}

void HistoryTree::ApplyCaptions() {
    // The 0 sits at the separator's position, index 2, which is skipped.
    const int ids[] = {1103, 1104, 0, 1105, 1106};
    auto actions = menu_->actions();
    for (int i = 0; i < actions.size() && i < 5; ++i) {
        if (ids[i]) actions[i]->setText(Tr(ids[i]));
    }
}

void HistoryTree::BeginUpdate() {
    // Repaints stay off until EndUpdate, so each BeginUpdate needs a matching EndUpdate.
    setUpdatesEnabled(false);
}

void HistoryTree::EndUpdate() {
    setUpdatesEnabled(true);
}

void HistoryTree::ClearNodes() {
    clear();
}

QTreeWidgetItem* HistoryTree::MakeItem(const TCallMaster& record, const std::string& text,
                                       int picture) {
    auto* item = new QTreeWidgetItem;
    item->setText(0, QString::fromStdString(text));
    item->setData(0, kGuidRole, QString::fromStdString(record.guid));
    item->setData(0, kTimeRole, TimeText(record.callTime));
    item->setData(0, kPictureRole, picture);
    item->setToolTip(0, QString::fromStdString(text));
    return item;
}

void HistoryTree::InsertFirst(const TCallMaster& record, const std::string& text, int picture) {
    // New calls go on top; Append and DeleteLast work at the bottom, where the oldest rows are.
    insertTopLevelItem(0, MakeItem(record, text, picture));
}

void HistoryTree::Append(const TCallMaster& record, const std::string& text, int picture) {
    addTopLevelItem(MakeItem(record, text, picture));
}

void HistoryTree::DeleteLast() {
    // takeTopLevelItem detaches the item before it is deleted; an empty tree is left as it is.
    if (topLevelItemCount() > 0) delete takeTopLevelItem(topLevelItemCount() - 1);
}

// Linear search; only the first item with a matching guid is removed.
void HistoryTree::DeleteNode(const std::string& guid) {
    const QString g = QString::fromStdString(guid);
    for (int i = 0; i < topLevelItemCount(); ++i) {
        if (topLevelItem(i)->data(0, kGuidRole).toString() == g) {
            delete takeTopLevelItem(i);
            return;
        }
    }
}

std::string HistoryTree::SelectedGuid() const {
    const QTreeWidgetItem* item = currentItem();
    return item ? item->data(0, kGuidRole).toString().toStdString() : std::string();
}

void HistoryTree::RunMenuEntry(int tag) {
    // With no controller, such as while logged out, menu entries do nothing.
    TCallHistroyCtrl* h = history_ ? history_() : nullptr;
    if (!h) return;
    // Tags 0 to 2 need a selected record; clear all (3) runs with or without one.
    const std::string guid = SelectedGuid();
    switch (tag) {
        case 0:
            if (!guid.empty()) h->CallRecord(guid);
            break;
        case 1:
            if (!guid.empty()) h->AddContactFor(guid);
            break;
        case 2:
            if (!guid.empty()) h->DeleteRecord(guid);
            break;
        case 3:
            h->ClearAll();
            break;
        default:
            break;
    }
}

void HistoryTree::contextMenuEvent(QContextMenuEvent* e) {
    QTreeWidgetItem* item = itemAt(e->pos());
    // A right-click on empty space shows no menu.
    if (!item) return;  // no node there: no menu
    // Making the clicked row current is what lets SelectedGuid return its guid.
    setCurrentItem(item);
    // Index 1 is tag 1. It is hidden on each popup, but RunMenuEntry(1) still works when called
    // directly.
    menu_->actions()[1]->setVisible(false);  // "add contact" never shows
    menu_->popup(e->globalPos());
}

QString HistoryTree::EmptyHint() const {
    return Tr(2162);
}

// An empty history says what will be listed here instead of a blank area.
void HistoryTree::paintEvent(QPaintEvent* e) {
    JxTreeViewEx::paintEvent(e);
    // The hint is painted only over an empty list, inset 12 px on every side.
    if (topLevelItemCount() > 0) return;
    QPainter p(viewport());
    p.setPen(palette().color(QPalette::PlaceholderText));
    p.drawText(viewport()->rect().adjusted(12, 12, -12, -12),
               Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, EmptyHint());
}

}  // namespace ombrix::ui
