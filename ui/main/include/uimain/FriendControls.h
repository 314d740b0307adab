// The controls the messaging plug-in draws on: the friend tree in the
// friends tab and the presence row of the user-state panel.
#pragma once

#include <QPointer>

#include "parlovinehost/ParlovineHost.h"

class QLabel;
class QWidget;
class QTreeWidgetItem;

namespace ombrix::ui {

class BmpButton;
class JxTreeViewEx;

class FriendControls : public IParlovineControls {
public:
    // friendPanel receives the tree; statePanel (a vertical box) the presence row.
    FriendControls(QWidget* friendPanel, QWidget* statePanel);
    ~FriendControls() override;

    parlovine::ParlovineControls CreateControls() override;
    void FreeControls() override;
    void SetTreeEditedHandler(
        std::function<void(void* node, std::u16string& text)> handler) override;
    void SetTreeColor(std::uint32_t color) override;
    void SetFontColorStyle(void* widget, std::int32_t color, std::uint8_t style) override;
    void* TreeAddChild(void* tree, void* parent) override;
    void* TreeInsertNode(void* tree, void* before) override;
    void TreeClear(void* tree) override;
    void TreeDeleteNode(void* node) override;
    void SetNodeText(void* node, const std::u16string& text) override;
    int TreeWidth(void* node) override;
    int TextWidth(void* node, const std::u16string& text) override;
    void SetBrushColor(void* widget, std::int32_t color) override;
    void SetLabelCaption(void* label, const std::u16string& text) override;

    JxTreeViewEx* Tree() const { return tree_; }

private:
    QPointer<QWidget> friendPanel_;
    QPointer<QWidget> statePanel_;
    QPointer<JxTreeViewEx> tree_;
    QPointer<QWidget> row_;
    QPointer<BmpButton> button_;
    QPointer<QLabel> caption_;
    QPointer<QLabel> state_;
    QPointer<QLabel> picture_;
    std::function<void(void* node, std::u16string& text)> edited_;
    bool editing_ = false;
};

}  // namespace ombrix::ui
