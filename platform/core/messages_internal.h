#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/main_loop.h"
#include "platform/messages.h"

namespace platform::detail {

struct Target {
    Handle handle = kNoTarget;
    MessageHandler handler;
    MessageLoop* loop = nullptr;
};

// Live targets of this process.
class TargetTable {
public:
    static TargetTable& Get();
    Handle Add(MessageHandler handler, MessageLoop* loop);
    std::shared_ptr<Target> Find(Handle h) const;
    std::shared_ptr<Target> Remove(Handle h);
    // Forgets every target of a loop that is going away.
    void RemoveLoop(const MessageLoop* loop);

private:
    mutable std::mutex mutex_;
    std::unordered_map<Handle, std::shared_ptr<Target>> targets_;
    std::uint32_t next_ = 1;
};

// Calls the target's handler on the current thread if it is alive and belongs to `loop`.
LResult Deliver(MessageLoop& loop, const Message& msg, bool* delivered = nullptr);

// PostMessage for a message that came over the bus from process `sender`.
bool PostFromProcess(Handle target, MessageId id, WParam wParam, LParam lParam,
                     std::uint32_t sender);

// Process id part of a handle.
inline std::uint32_t HandleProcess(Handle h) {
    return static_cast<std::uint32_t>(h >> 32);
}

}  // namespace platform::detail
