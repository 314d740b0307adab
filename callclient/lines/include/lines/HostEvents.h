// The call events' ids and records are the library's public ones.
#pragma once

#include <cstddef>
#include <cstdint>

#include "morvandel/Morvandel.h"

namespace morvandel {

// Event 16 carries the record without its last byte, the call model.
constexpr int32_t kCallInfoSize = sizeof(TCallInfo);
constexpr int32_t kCallInfoNoModelSize = offsetof(TCallInfo, CallModel);

}  // namespace morvandel
