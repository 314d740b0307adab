#pragma once

#include <string>

#include "foundation/AsciiText.h"

namespace platform::detail {

using jx::AsciiLower;
using jx::IEquals;

// strerror text for errno values, thread-safe.
std::string ErrnoText(int err);

}  // namespace platform::detail
