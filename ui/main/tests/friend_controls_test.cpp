// The controls the messaging plug-in draws on, through the host's interface.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "uibase/JxControls.h"
#include "uimain/FriendControls.h"

namespace {

using ombrix::ui::FriendControls;

TEST(FriendControls, TreeNodesLabelsAndEditsThroughOpaqueHandles) {
    QWidget friends;
    friends.setLayout(new QVBoxLayout);
    QWidget state;
    state.setLayout(new QVBoxLayout);
    FriendControls c(&friends, &state);
    const parlovine::ParlovineControls h = c.CreateControls();
    ASSERT_NE(h.FriendTree, nullptr);
    ASSERT_NE(h.StateButton, nullptr);
    ASSERT_NE(h.CaptionLabel, nullptr);
    ASSERT_NE(h.StatePanel, nullptr);

    void* group = c.TreeAddChild(h.FriendTree, nullptr);
    void* bob = c.TreeAddChild(h.FriendTree, group);
    void* carol = c.TreeInsertNode(h.FriendTree, bob);
    c.SetNodeText(group, u"Friends");
    c.SetNodeText(bob, u"Bob");
    c.SetNodeText(carol, u"<b>Carol</b>");
    auto* tree = static_cast<QTreeWidget*>(static_cast<QWidget*>(h.FriendTree));
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    ASSERT_EQ(tree->topLevelItem(0)->childCount(), 2);
    EXPECT_EQ(tree->topLevelItem(0)->child(0)->text(0), "<b>Carol</b>");
    EXPECT_EQ(tree->topLevelItem(0)->child(1)->text(0), "Bob");
    EXPECT_GT(c.TextWidth(bob, u"Bob"), 0);

    // An in-place edit goes through the handler, which may change the text.
    c.SetTreeEditedHandler([](void*, std::u16string& text) { text += u"!"; });
    tree->topLevelItem(0)->child(1)->setText(0, "Robert");
    EXPECT_EQ(tree->topLevelItem(0)->child(1)->text(0), "Robert!");

    c.TreeDeleteNode(carol);
    EXPECT_EQ(tree->topLevelItem(0)->childCount(), 1);

    c.SetLabelCaption(h.CaptionLabel, u"<i>Alice</i>");
    auto* label = static_cast<QLabel*>(static_cast<QWidget*>(h.CaptionLabel));
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), "<i>Alice</i>");

    c.TreeClear(h.FriendTree);
    EXPECT_EQ(tree->topLevelItemCount(), 0);
    c.FreeControls();
    EXPECT_EQ(friends.findChild<QTreeWidget*>(), nullptr);
}

}  // namespace
