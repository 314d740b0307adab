// The parent side of ombrix_call_peer, a call client in a process of its own (the
// call client is one per process): commands go in as lines, results and events
// come back as lines ("result <command> <code>", "event <id> <hex>").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/LinePeer.h"
#include "testsupport/TempDir.h"

namespace ombrix::testsupport {

struct CallPeerOptions {
    std::string number;
    std::string password;
    // The locator both built-in locators point at, "host:port".
    std::string locator;
    // Codec style and SRTP flag offered by "setup"; empty: no setup.
    std::string codecStyle;
    std::string srtp;
    // More variables for the process ("NAME=value").
    std::vector<std::string> env;
    // Our variables that are not passed on (the call client's own always go).
    std::vector<std::string> dropEnvPrefixes;
    // The call client's program folder; empty: a scratch folder of the peer's own.
    std::string appDir;
};

class CallPeer {
public:
    static constexpr std::chrono::seconds kWait{30};

    // exe: the path of ombrix_call_peer. Throws std::runtime_error when it cannot start.
    CallPeer(const std::string& exe, const CallPeerOptions& options);

    void Send(const std::string& line) { peer_.Send(line); }
    // Sends the command and waits for its result code; -999 when none came.
    int Command(const std::string& line);
    // The result code of the nth "result <command>" line, waiting for it; -999 when none came.
    int WaitResult(const std::string& command, size_t nth = 0);
    // Data (hex) of the nth event with this id, waiting for it; nullopt on time-out.
    std::optional<std::string> Event(int id, size_t nth = 0,
                                     std::chrono::milliseconds limit = kWait);
    bool WaitEvent(int id, size_t nth = 0, std::chrono::milliseconds limit = kWait) {
        return Event(id, nth, limit).has_value();
    }
    // The ids of the events printed so far, in order.
    std::vector<int> EventIds() const;
    // The reason (little-endian int32) of the nth talk-end event; -1 when none came.
    int EndReason(size_t nth = 0);

    LinePeer& Lines() { return peer_; }

private:
    // Declared first: the folder outlives the process that uses it.
    std::optional<TempDir> ownDir_;
    LinePeer peer_;
};

}  // namespace ombrix::testsupport
