// Helpers of the benchmarks that run peers as separate processes.
#pragma once

#include <string>
#include <vector>

#include "testsupport/FreePort.h"
#include "testsupport/PipedProcess.h"

namespace benchutil {

// An even UDP port that was free on ip a moment ago (RTP takes it, RTCP the next).
inline int FreeEvenPort(const char* ip) {
    return ombrix::testsupport::FreeEvenUdpPort(ip);
}

// A child with its stdin and stdout on pipes; pid -1 when it could not start.
// The benchmark closes the pipes and reaps the child itself (wait4 gives its CPU time).
using Child = ombrix::testsupport::PipedProcess::Handles;

// Starts args[0] with args; the environment is env followed by ours, without
// the variables whose names start with dropPrefix (none when empty).
inline Child SpawnPiped(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::string& dropPrefix = {}) {
    ombrix::testsupport::ProcessOptions options;
    options.env = env;
    if (!dropPrefix.empty()) options.dropEnvPrefixes = {dropPrefix};
    return ombrix::testsupport::PipedProcess::Start(args, options).Release();
}

}  // namespace benchutil
