// The data-server transport: each message is one frame (a 4-byte big-endian
// length, then that many bytes of MessagePack). A request is an array whose
// element 0 is the command id; an answer is [error flag, 0, result 1, result 2].
// Data packets travel as maps {"columns": [...], "rows": [[...], ...]}.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dsproto/Value.h"

namespace dsproto {

constexpr uint32_t kMaxFrame = 16u * 1024u * 1024u;

// Command ids.
enum Command : uint32_t {
    kUploadFriendData = 0x32110006,
    kDownloadTable = 0x32110007,
    kTableVersions = 0x32110008,
    kAddFriendGroup = 0x32110009,
    kDeleteFriendGroup = 0x3211000A,
    kRenameFriendGroup = 0x3211000B,
    kAddFriend = 0x3211000C,
    kRemoveFriend = 0x3211000D,
    kMoveFriend = 0x3211000E,
    kOfflineRequests = 0x32110010,
    kSearchUsers = 0x32120004,
    kBalance = 0x32130001,
    kNewestVersion = 0x32000005,
};

// Malformed bytes, a frame too large, or a message of the wrong shape.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The link failed: closed early, timed out or a socket error.
class LinkError : public std::runtime_error {
public:
    LinkError(const std::string& what, bool timedOut)
        : std::runtime_error(what), timedOut_(timedOut) {}
    bool timedOut() const { return timedOut_; }

private:
    bool timedOut_;
};

std::string encode(const Value& v);
// Throws ProtocolError unless the bytes are exactly one well-formed value.
Value decode(std::string_view bytes);

using Deadline = std::chrono::steady_clock::time_point;

// Blocking I/O bounded by a deadline; cancelFd (optional, -1 for none) ends the
// wait early when it becomes readable.
void writeFrame(int fd, std::string_view payload, Deadline deadline, int cancelFd = -1);
std::string readFrame(int fd, Deadline deadline, int cancelFd = -1);

// Connects a TCP socket to host:port (numeric or resolvable) within the deadline;
// cancelFd as for the frames.
int connectTo(const std::string& host, uint16_t port, Deadline deadline, int cancelFd = -1);

// An answer array: [0, 0, r1, r2] or [1, 0, code].
Array makeReply(Value r1 = Value(), Value r2 = Value());
Array makeRefusal(int32_t code);

}  // namespace dsproto
