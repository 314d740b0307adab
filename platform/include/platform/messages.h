#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/export.h"

namespace platform {

// A message target plays the part of a (hidden) window: an integer handle with a
// handler that runs on the thread of the loop it belongs to. 0 is "no target".
// Handles are never reused within a process; the process id sits in the upper
// 32 bits so that a handle also names its process on the message bus.
using Handle = std::uintptr_t;
using MessageId = std::uint32_t;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;

inline constexpr Handle kNoTarget = 0;
// Handle that addresses every listener of the message bus.
inline constexpr Handle kBroadcast = 0xFFFF;

inline constexpr MessageId kMsgCopyData = 0x004A;
inline constexpr MessageId kMsgTimer = 0x0113;
inline constexpr MessageId kMsgUser = 0x0400;
// Registered message ids start here and end at kLastRegisteredMessage; fixed
// private ids of the libraries (0xC410 and up) stay outside that range.
inline constexpr MessageId kFirstRegisteredMessage = 0xC000;
inline constexpr MessageId kLastRegisteredMessage = 0xC3FF;

struct Message {
    Handle target = kNoTarget;
    MessageId id = 0;
    WParam wParam = 0;
    LParam lParam = 0;
    // Owned copy of the bytes given to PostMessage/SendMessage (empty if none).
    std::vector<std::uint8_t> payload;
    // The process a message from the bus came from, as its connection showed it
    // (not as the message claims); 0 for messages of this process.
    std::uint32_t senderProcess = 0;
};

using MessageHandler = std::function<LResult(const Message&)>;

class MessageLoop;

// Creates a target whose handler runs on `loop` (the main loop when null).
OMBRIX_PLATFORM_API Handle CreateMessageTarget(MessageHandler handler, MessageLoop* loop = nullptr);
// Removes the target, its timers and its pending messages. False if unknown.
// May be called from inside its own handler.
OMBRIX_PLATFORM_API bool DestroyMessageTarget(Handle target);
OMBRIX_PLATFORM_API bool IsMessageTarget(Handle target);

// Queues a message for the target's loop; callable from any thread. The payload
// is copied. False when the target does not exist in this process.
OMBRIX_PLATFORM_API bool PostMessage(Handle target, MessageId id, WParam wParam, LParam lParam,
                                     std::span<const std::uint8_t> payload = {});

// Calls the handler and returns its result. On the target's loop thread this is a
// direct call; from another thread it waits until the loop has run the handler.
// Returns 0 for an unknown target.
OMBRIX_PLATFORM_API LResult SendMessage(Handle target, MessageId id, WParam wParam, LParam lParam,
                                        std::span<const std::uint8_t> payload = {});

// The same name always gives the same id (kFirstRegisteredMessage up to
// kLastRegisteredMessage) within the process; the message bus carries names, so
// ids agree between programs. Case-insensitive, as window message names are.
// Returns 0 for an empty name and when the range is used up.
OMBRIX_PLATFORM_API MessageId RegisterWindowMessage(std::string_view name);
// The id of a name this process registered, 0 when it never did. The bus uses
// it so that names from other programs never fill the table.
OMBRIX_PLATFORM_API MessageId FindWindowMessage(std::string_view name);
// Name of a registered message id, empty when it is not one.
OMBRIX_PLATFORM_API std::string RegisteredMessageName(MessageId id);

}  // namespace platform
