/*
 * Lets other programs of the same user list themselves as clients and have command text run in
 * this one. The constructor creates a message target, subscribes it to the bus and broadcasts the
 * attach message naming it. The destructor broadcasts again before tearing the target down. A
 * discover message whose sender owns the named handle adds that handle as a client and gets an
 * attach posted back. A copy-data message is run through execute only when its sender owns the
 * handle and that handle is still listed. Clients whose process has ended are dropped before each
 * add and before each copy-data check.
 */
#include "ControlInterface.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/message_bus.h"
#include "start/NuvHelper.h"

namespace ombrix::ui {

namespace {

// The process id is read from the handle's upper 32 bits. Zero and negative ids are refused
// because kill would then address a process group rather than one process. Signal 0 only checks
// that the process exists; EPERM means it exists under another user, so it still counts as alive.
bool ProcessAlive(platform::Handle h) {
    const auto pid = static_cast<pid_t>(h >> 32);
    if (pid <= 0) return false;
    return kill(pid, 0) == 0 || errno == EPERM;
}

// A client names its own window: the handle's process must be the one whose
// connection brought the message, so no program can speak for another.
bool FromHandleOwner(const platform::Message& m) {
    // A sender of 0 is taken to be this process. For example, a wParam whose upper half is 1234
    // passes only when the message came from process 1234.
    const std::uint32_t sender =
        m.senderProcess != 0 ? m.senderProcess : static_cast<std::uint32_t>(getpid());
    return static_cast<std::uint32_t>(m.wParam >> 32) == sender;
}

}  // namespace

// For example, the bytes 'a','b',0,'c' give "ab", and a block with no 0 byte gives all of its
// bytes.
std::string CopyDataText(const std::vector<std::uint8_t>& payload) {
    auto end = std::find(payload.begin(), payload.end(), std::uint8_t{0});
    return std::string(payload.begin(), end);
}

TNuvAPITrasnport::TNuvAPITrasnport(platform::MessageBus& bus,
                                   std::function<void(const std::string&)> execute)
    : bus_(bus), execute_(std::move(execute)), alive_(ProcessAlive) {
    attachMsg_ = platform::RegisterWindowMessage(kNuvAttachMessage);
    discoverMsg_ = platform::RegisterWindowMessage(kNuvDiscoverMessage);
    window_ =
        platform::CreateMessageTarget([this](const platform::Message& m) { return WndProc(m); });
    // Subscribed first, so the target is on the bus before the broadcast that names it goes out.
    bus_.Subscribe(window_);
    bus_.Broadcast(kNuvAttachMessage, window_, 0x8001);
}

TNuvAPITrasnport::~TNuvAPITrasnport() {
    // Broadcast while the target still exists; only then is it unsubscribed and destroyed.
    bus_.Broadcast(kNuvAttachMessage, window_, 3);
    bus_.Unsubscribe(window_);
    platform::DestroyMessageTarget(window_);
}

int TNuvAPITrasnport::IndexOfClient(platform::Handle client) const {
    auto it = std::find(clients_.begin(), clients_.end(), client);
    return it == clients_.end() ? -1 : static_cast<int>(it - clients_.begin());
}

void TNuvAPITrasnport::ForgetClosedClients() {
    std::erase_if(clients_, [this](platform::Handle h) { return !alive_(h); });
}

void TNuvAPITrasnport::AddClient(platform::Handle client) {
    // The program never lists its own target or an empty handle.
    if (client == platform::kNoTarget || client == window_) return;
    ForgetClosedClients();
    // A repeated discover adds no duplicate, but the attach reply is still posted again.
    if (IndexOfClient(client) < 0) clients_.push_back(client);
    // Posted, not sent: the main thread never waits on another program.
    bus_.PostTo(client, kNuvAttachMessage, window_, 0);
}

platform::LResult TNuvAPITrasnport::WndProc(const platform::Message& m) {
    if (m.id == discoverMsg_) {
        if (!FromHandleOwner(m)) return 0;
        AddClient(m.wParam);
        return 1;
    }
    if (m.id == platform::kMsgCopyData) {
        // Pruning before the lookup keeps a dead client's handle from passing the check after the
        // handle is reused by another process.
        ForgetClosedClients();
        if (!FromHandleOwner(m) || IndexOfClient(m.wParam) < 0) return 0;
        if (execute_) execute_(CopyDataText(m.payload));
        return 1;
    }
    return 0;
}

}  // namespace ombrix::ui
