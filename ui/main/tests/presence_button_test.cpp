// The plug-in's presence menu on the host's own state button: a click opens
// the menu and a chosen state reaches the plug-in.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QMenu>
#include <QTest>
#include <QVBoxLayout>

#include "parlovine_widgets/UserStateMgmts.h"
#include "uibase/JxControls.h"
#include "uimain/FriendControls.h"

namespace {

TEST(PresenceButton, HostButtonOpensThePluginMenuAndAwayChangesTheState) {
    QWidget friends;
    friends.setLayout(new QVBoxLayout);
    QWidget state;
    state.setLayout(new QVBoxLayout);
    ombrix::ui::FriendControls c(&friends, &state);
    const parlovine::ParlovineControls h = c.CreateControls();
    // The one type both sides agree on: Qt's own button class.
    auto* button = qobject_cast<QAbstractButton*>(static_cast<QWidget*>(h.StateButton));
    ASSERT_NE(button, nullptr);

    std::vector<int> changes;
    const parlovine::TParlovineHost host;  // no slots: the plug-in's side only
    parlovine::TUserStateMgmt presence(host, h, [&](uint8_t s, uint8_t) { changes.push_back(s); });
    state.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&state));

    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return presence.Menu()->isVisible(); }, 2000))
        << "the click never reached the plug-in";
    QAction* away = presence.Menu()->findChild<QAction*>("mnuState5");
    if (!away) {
        for (QAction* a : presence.Menu()->actions())
            if (a->data().toInt() == parlovine::kStateAway) away = a;
    }
    ASSERT_NE(away, nullptr);
    away->trigger();
    presence.Menu()->hide();
    EXPECT_EQ(presence.State(), parlovine::kStateAway);
    EXPECT_EQ(changes, std::vector<int>{parlovine::kStateAway});
    c.FreeControls();
}

}  // namespace
