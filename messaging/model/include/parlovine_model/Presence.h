// The presence codes as this library reads them (the table is the boundary's, in
// Parlovine.h): read by the friend tree, the own presence controls and the chat window.
#pragma once

#include <cstdint>

#include "parlovine/Parlovine.h"

namespace parlovine {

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

}  // namespace parlovine
