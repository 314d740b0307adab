// The presence codes as every part of the plug-in shows them: a code read wrong
// shows a friend online who is not, or the own state under another name.
#include <gtest/gtest.h>

#include <string>

#include "parlovine_model/Presence.h"

namespace parlovine {
namespace {

TEST(PresenceTable, EveryCodeHasItsTextPictureAndOfflineFlag) {
    const struct {
        uint8_t state;
        int32_t ownText, friendText;
        std::string icon, picture48;
        bool offline, online, inMenu;
        std::u16string mnemonic;
    } cases[] = {
        {kStateOffline, 4027, 4027, "status_offline_16x16.ico", "status_offline_48x48.bmp", true,
         false, false, u""},
        {kStateOnline, 4029, 4029, "status_online_16x16.ico", "status_online_48x48.bmp", false,
         true, false, u""},
        {kStateOnline2, 4029, 4029, "status_online_16x16.ico", "status_online_48x48.bmp", false,
         true, true, u"(&O)"},
        {kStateBusy, 4030, 4030, "status_busy_16x16.ico", "status_busy_48x48.bmp", false, false,
         true, u"(&B)"},
        {kStateBrb, 4031, 4031, "status_brb_16x16.ico", "status_brb_48x48.bmp", false, false, true,
         u"(&E)"},
        {kStateAway, 4032, 4032, "status_away_16x16.ico", "status_away_48x48.bmp", false, false,
         true, u"(&A)"},
        {kStateOnThePhone, 4033, 4033, "status_onthephone_16x16.ico", "status_onthephone_48x48.bmp",
         false, false, true, u"(&P)"},
        {kStateLunch, 4034, 4034, "status_free2chat_16x16.ico", "status_free2chat_48x48.bmp", false,
         false, true, u"(&L)"},
        // Appearing offline is a state of its own to its user, offline to everyone else.
        {kStateAppearOffline, 4028, 4027, "status_offline_16x16.ico", "status_offline_48x48.bmp",
         true, false, true, u"(&F)"},
    };
    ASSERT_EQ(std::size(cases), kPresenceTable.size()) << "a code without a case";
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.state));
        const TPresenceRow* row = PresenceRow(c.state);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(PresenceTextId(c.state, false), c.ownText);
        EXPECT_EQ(PresenceTextId(c.state, true), c.friendText);
        const auto picture = static_cast<size_t>(PresencePicture(c.state));
        EXPECT_EQ(kPresenceIcons[picture], c.icon);
        EXPECT_EQ(kPresencePictures48[picture], c.picture48);
        EXPECT_EQ(IsOfflineState(c.state), c.offline);
        EXPECT_EQ(IsOnlineState(c.state), c.online);
        EXPECT_EQ(row->InMenu, c.inMenu);
        EXPECT_EQ(std::u16string(row->Mnemonic), c.mnemonic);
    }
}

// A code from a newer peer: its own text, the offline picture, and neither online
// nor offline (its friend is listed as present).
TEST(PresenceTable, UnknownCodesReadAsUnknown) {
    for (uint8_t state : {uint8_t{9}, uint8_t{42}, uint8_t{255}}) {
        SCOPED_TRACE(int(state));
        EXPECT_EQ(PresenceRow(state), nullptr);
        EXPECT_EQ(PresenceTextId(state, false), 4035);
        EXPECT_EQ(PresenceTextId(state, true), 4035);
        EXPECT_EQ(PresencePicture(state), TPresencePicture::Offline);
        EXPECT_FALSE(IsOfflineState(state));
        EXPECT_FALSE(IsOnlineState(state));
    }
}

}  // namespace
}  // namespace parlovine
