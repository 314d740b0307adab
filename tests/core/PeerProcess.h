// A second call client in its own process (the call client is one per
// process), steered line by line through its standard input; it prints every
// event it receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "testsupport/LinePeer.h"

namespace ombrix::e2e {

class PeerProcess {
public:
    PeerProcess(const std::string& exe, const std::string& number, const std::string& password,
                uint16_t locatorPort, const std::string& appDir);

    void Send(const std::string& line) { peer_.Send(line); }
    // Waits for the n-th (0-based) printed line with the event id.
    bool WaitEvent(int id, size_t nth = 0,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Waits for the result line of a command; returns its code (-999 when none came).
    int WaitResult(const std::string& command, size_t nth = 0);

private:
    testsupport::LinePeer peer_;
};

}  // namespace ombrix::e2e
