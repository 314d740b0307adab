// The history tree shows what the call history holds and its menu acts on
// the selected record.
#include <gtest/gtest.h>

#include <QAction>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QImage>
#include <QMenu>
#include <filesystem>

#include "HistoryTree.h"
#include "lang/LangStrings.h"
#include "testsupport/TempDir.h"

namespace {

namespace fs = std::filesystem;
using ombrix::DateTime;
using ombrix::TCallHistroyCtrl;
using ombrix::ui::HistoryTree;

TEST(HistoryTree, FollowsTheHistoryAndCallsTheSelectedRecord) {
    const std::string tmpl = ombrix::testsupport::MakeTempFolder("histtree");
    HistoryTree tree;
    tree.resize(240, 300);
    tree.show();
    TCallHistroyCtrl history(tree, std::string(tmpl) + "/CallHistroy.dat", 10001, {});
    tree.SetController([&] { return &history; });
    std::vector<std::string> called;
    history.OnCall = [&](std::int32_t, const std::string& name, const std::string& number) {
        called.push_back(name + "|" + number);
    };
    const DateTime t{2026, 12, 12, 10, 0, 0, 0};
    ASSERT_TRUE(history.AddCall("10001", "Bob", "10002", 0, ombrix::kCallOutgoing, t, t, t));
    ASSERT_TRUE(history.AddCall("10001", "", "5550003", 0, ombrix::kCallMissed, t, t, t));
    ASSERT_EQ(tree.topLevelItemCount(), 2);
    EXPECT_EQ(tree.topLevelItem(0)->text(0), "5550003");  // newest first
    EXPECT_EQ(tree.topLevelItem(1)->text(0), "Bob (10002)");

    tree.setCurrentItem(tree.topLevelItem(1));
    tree.RunMenuEntry(0);
    EXPECT_EQ(called, std::vector<std::string>{"Bob|10002"});

    // The menu opens only over a node and never shows "add contact".
    QContextMenuEvent outside(QContextMenuEvent::Mouse, QPoint(5, 290),
                              tree.mapToGlobal(QPoint(5, 290)));
    QCoreApplication::sendEvent(&tree, &outside);
    EXPECT_FALSE(tree.Menu()->isVisible());
    const QRect first = tree.visualItemRect(tree.topLevelItem(0));
    QContextMenuEvent over(QContextMenuEvent::Mouse, first.center(),
                           tree.viewport()->mapToGlobal(first.center()));
    QCoreApplication::sendEvent(tree.viewport(), &over);
    EXPECT_EQ(tree.currentItem(), tree.topLevelItem(0));
    EXPECT_FALSE(tree.Menu()->actions()[1]->isVisible());
    tree.Menu()->hide();

    // Without a history (logged out) the menu does nothing.
    tree.SetController([] { return static_cast<TCallHistroyCtrl*>(nullptr); });
    tree.RunMenuEntry(0);
    EXPECT_EQ(called.size(), 1u);
    fs::remove_all(tmpl);
}

// An empty history draws its hint in the list area; one with calls does not.
TEST(HistoryTree, EmptyHistoryShowsAHintInsteadOfABlankArea) {
    ombrix::LanguageStrings().SetLines({"2162=No calls yet."});
    HistoryTree tree;
    tree.resize(240, 300);
    auto inked = [&] {
        const QImage img = tree.viewport()->grab().toImage();
        const QRgb background = img.pixel(img.width() - 1, img.height() - 1);
        int n = 0;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < img.width(); ++x) n += img.pixel(x, y) != background;
        return n;
    };
    EXPECT_EQ(tree.EmptyHint(), "No calls yet.");
    EXPECT_GT(inked(), 0) << "nothing drawn in the empty list";
    ombrix::LanguageStrings().SetLines({"2162="});
    EXPECT_EQ(inked(), 0);
}

}  // namespace
