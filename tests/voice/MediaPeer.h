// The command loop of the media peer programs (the voice tests' peer and the
// latency benchmark's): one line's media control steered by lines on stdin.
//   <- "peer IP PORT" | "receive" | "send" | "talk" | "stop" | "quit"
//   -> "ok COMMAND"
#pragma once

#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "media/RTPCtrls.h"

namespace voicetest {

// Tones are steady signals: voice activity detection, noise reduction and echo
// cancelling would treat them as noise. Volumes full.
void PrepareForTones(morvandel::TRTPCtrl& ctrl);

// A program's own commands: the answer line for `command` (the rest of its
// line in `args`), or nothing when it is not one of them.
using ExtraCommand =
    std::function<std::optional<std::string>(const std::string& command, std::istringstream& args)>;

// Prints "ready RELAY_PORT", then serves commands until "quit" or the input's end.
void RunMediaPeer(morvandel::TRTPCtrl& ctrl, morvandel::TCallRecord& record,
                  const ExtraCommand& extra = {});

}  // namespace voicetest
