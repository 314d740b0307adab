// Who wrote a message read back from a friend's history: the file keeps only the
// names shown when it was written, and names change (the friend data or the own
// profile arrives after a window opened, a friend is renamed), so a window shows a
// reloaded message under its sender's name as it shows a live one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "parlovine_model/ChatHistory.h"

namespace parlovine {

struct THistoryNames {
    // The name a window shows now for a number.
    std::function<std::u16string(int32_t)> NameOf;
    // The friend shown now under a name (0: nobody).
    std::function<int32_t(const std::u16string&)> NumberOf;
};

// The number of the sender of `entry` in the history with `peer` kept by `own`, or 0
// when neither its names nor its direction tell.
int32_t HistorySender(const THistoryEntry& entry, int32_t own, int32_t peer,
                      const THistoryNames& names);

}  // namespace parlovine
