// The presence codes as this library shows them: one row per code, read by the
// friend tree, the own presence controls and the chat window alike.
#pragma once

#include <array>
#include <cstdint>

#include "parlovine/Parlovine.h"

namespace parlovine {

// A presence's picture, in the order of the picture files below.
enum class TPresencePicture : uint8_t { Offline, Online, Busy, Away, OnThePhone, Free2Chat, Brb };

inline constexpr std::array<const char*, 7> kPresenceIcons = {
    "status_offline_16x16.ico", "status_online_16x16.ico",     "status_busy_16x16.ico",
    "status_away_16x16.ico",    "status_onthephone_16x16.ico", "status_free2chat_16x16.ico",
    "status_brb_16x16.ico"};
inline constexpr std::array<const char*, 7> kPresencePictures48 = {
    "status_offline_48x48.bmp", "status_online_48x48.bmp",     "status_busy_48x48.bmp",
    "status_away_48x48.bmp",    "status_onthephone_48x48.bmp", "status_free2chat_48x48.bmp",
    "status_brb_48x48.bmp"};

struct TPresenceRow {
    int32_t TextId;  // as the own user sees it
    TPresencePicture Picture;
    bool InMenu;               // offered in the own presence menu
    const char16_t* Mnemonic;  // its menu caption's key
    bool Offline;              // offline for others
};

// Indexed by the presence code; a code past the table is unknown.
inline constexpr std::array<TPresenceRow, 9> kPresenceTable = {{
    {4027, TPresencePicture::Offline, false, u"", true},         // kStateOffline
    {4029, TPresencePicture::Online, false, u"", false},         // kStateOnline
    {4029, TPresencePicture::Online, true, u"(&O)", false},      // kStateOnline2
    {4030, TPresencePicture::Busy, true, u"(&B)", false},        // kStateBusy
    {4031, TPresencePicture::Brb, true, u"(&E)", false},         // kStateBrb
    {4032, TPresencePicture::Away, true, u"(&A)", false},        // kStateAway
    {4033, TPresencePicture::OnThePhone, true, u"(&P)", false},  // kStateOnThePhone
    {4034, TPresencePicture::Free2Chat, true, u"(&L)", false},   // kStateLunch
    {4028, TPresencePicture::Offline, true, u"(&F)", true},      // kStateAppearOffline
}};
inline constexpr int32_t kUnknownPresenceText = 4035;

// The row of a code; null for an unknown one.
constexpr const TPresenceRow* PresenceRow(uint8_t state) {
    return state < kPresenceTable.size() ? &kPresenceTable[state] : nullptr;
}

// Offline for others.
constexpr bool IsOfflineState(uint8_t state) {
    const TPresenceRow* row = PresenceRow(state);
    return row != nullptr && row->Offline;
}

// Plainly online: nothing more to say about it.
constexpr bool IsOnlineState(uint8_t state) {
    const TPresenceRow* row = PresenceRow(state);
    return row != nullptr && row->Picture == TPresencePicture::Online;
}

// Text id of a presence; to a friend, every offline code reads as offline.
constexpr int32_t PresenceTextId(uint8_t state, bool isFriend) {
    const TPresenceRow* row = PresenceRow(state);
    if (row == nullptr) return kUnknownPresenceText;
    return isFriend && row->Offline ? kPresenceTable[kStateOffline].TextId : row->TextId;
}

// An unknown code shows the offline picture.
constexpr TPresencePicture PresencePicture(uint8_t state) {
    const TPresenceRow* row = PresenceRow(state);
    return row != nullptr ? row->Picture : TPresencePicture::Offline;
}

}  // namespace parlovine
