// The call-history tree: newest calls first, each with its direction picture
// and the call time under the name, and the record menu.
#pragma once

#include <QStyledItemDelegate>
#include <functional>

#include "history/CallHistroy.h"
#include "uibase/JxControls.h"

class QMenu;

namespace ombrix::ui {

class HistoryTree : public JxTreeViewEx, public ICallHistoryView {
    Q_OBJECT
public:
    explicit HistoryTree(QWidget* parent = nullptr);

    // The history the menu acts on (null while logged out).
    void SetController(std::function<TCallHistroyCtrl*()> history) {
        history_ = std::move(history);
    }

    // ICallHistoryView
    void BeginUpdate() override;
    void EndUpdate() override;
    void ClearNodes() override;
    void InsertFirst(const TCallMaster& record, const std::string& text, int picture) override;
    void Append(const TCallMaster& record, const std::string& text, int picture) override;
    void DeleteLast() override;
    void DeleteNode(const std::string& guid) override;

    // The menu's entries by tag: 0 call, 1 add contact, 2 delete, 3 clear all.
    void RunMenuEntry(int tag);
    QMenu* Menu() const { return menu_; }
    void ApplyCaptions();
    // What an empty history shows.
    QString EmptyHint() const;

protected:
    void contextMenuEvent(QContextMenuEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    QTreeWidgetItem* MakeItem(const TCallMaster& record, const std::string& text, int picture);
    std::string SelectedGuid() const;

    std::function<TCallHistroyCtrl*()> history_;
    QMenu* menu_;
};

}  // namespace ombrix::ui
