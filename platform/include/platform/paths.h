#pragma once

#include <string>

#include "platform/export.h"

namespace platform {

// Full path of the running program (/proc/self/exe).
OMBRIX_PLATFORM_API std::string ProgramPath();
// Folder of the running program, with a trailing '/'.
OMBRIX_PLATFORM_API std::string ProgramFolder();
// $XDG_RUNTIME_DIR, else $XDG_STATE_HOME/ombrix/run (~/.local/state/ombrix/run;
// created 0700 and checked to be ours). Empty when neither is usable; problem then
// says why, naming the folder.
OMBRIX_PLATFORM_API std::string RuntimeFolder(std::string* problem = nullptr);

}  // namespace platform
