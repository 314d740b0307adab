// The chat events' ids and records (48-59) are the library's public ones.
#pragma once

#include <cstdint>

#include "morvandel/Morvandel.h"

namespace morvandel::chat {

// Reason of a refused friend request and of an invitation to a full table.
constexpr int32_t kReasonRefused = 25;
constexpr int32_t kReasonTableFull = 34;

}  // namespace morvandel::chat
