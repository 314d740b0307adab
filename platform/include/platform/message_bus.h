#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/export.h"
#include "platform/messages.h"

namespace platform {

// Registered messages and copy-data between programs of one desktop user: every
// listening process has a Unix socket in "<runtime folder>/ombrix-bus"; only peers
// of the same user are heard. Registered messages travel by name and arrive as
// posted messages with the receiver's id for that name; copy-data arrives as a
// sent kMsgCopyData (payload = the bytes) and its result goes back to the sender.
class OMBRIX_PLATFORM_API MessageBus {
public:
    static constexpr std::size_t kMaxPayload = 64 * 1024;

    // Folder defaults to RuntimeFolder() + "/ombrix-bus".
    explicit MessageBus(std::string folder = {});
    ~MessageBus();
    MessageBus(const MessageBus&) = delete;
    MessageBus& operator=(const MessageBus&) = delete;

    // The process-wide bus on the default folder.
    static MessageBus& Default();

    // Starts this process's listener (idempotent).
    bool Listen(std::string* error = nullptr);
    void StopListening();
    bool Listening() const;

    // Local targets that receive broadcasts. Messages addressed to a particular
    // handle reach it whether subscribed or not.
    void Subscribe(Handle target);
    void Unsubscribe(Handle target);

    // Posts (name, wParam, lParam) to the subscribed targets of every listening
    // process, this one included. Returns the number of processes reached.
    std::size_t Broadcast(std::string_view name, WParam wParam, LParam lParam);
    // Posts a registered message to one target, in this process or another.
    bool PostTo(Handle target, std::string_view name, WParam wParam, LParam lParam);
    // Sends a registered message to one target and waits for its handler's result
    // (0 when the target is gone, the peer does not answer in time or on error).
    LResult SendTo(Handle target, std::string_view name, WParam wParam, LParam lParam,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Sends copy-data to one target and waits for its handler's result
    // (0 when the target is gone, the peer does not answer in time or on error).
    LResult SendCopyData(Handle target, WParam wParam, std::span<const std::uint8_t> data,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
