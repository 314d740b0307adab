// The call client's events as this library keeps them: each one is read once,
// where PutDoEvent hands it in, into a typed record that owns its texts. Nothing
// after that looks at the raw bytes again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "morvandel/Morvandel.h"

namespace parlovine {

using TSessionId = std::array<uint8_t, 16>;

struct TLoginEvent {
    int32_t Number = 0;
};
struct TLogoutEvent {};
// The call ended (event 6) or was let through (event 9): chat windows show or
// hide their hang-up button.
struct TCallEndedEvent {};
struct TCallAdmittedEvent {};
struct TFriendStatusEvent {
    uint8_t ReplyWanted = 0;
    int32_t Number = 0;
    uint8_t State = 0;
};
struct TSessionCreatedEvent {
    TSessionId SessionId{};
    int32_t Result = 0;
};
struct TSessionClosedEvent {
    TSessionId SessionId{};
};
struct TChatMessageEvent {
    TSessionId SessionId{};
    int32_t Sender = 0;
    uint8_t Kind = 0;  // 1 chat message, 2 SMS
    int32_t LanguageId = 0;
    int32_t FontColor = 0;
    uint16_t FontSize = 0;
    uint8_t FontStyle = 0;
    std::string FontName;
    std::u16string Text;
    // Its number among the session's arrivals (0: none), for the history's writer.
    uint32_t Serial = 0;
    // The call client's receipt (TChatMessageDelivery): 0 when it acknowledged the
    // message already.
    uint32_t Receipt = 0;
    // The sender's stamp of the message (0: none): the same when it is sent again.
    uint32_t Tick = 0;
    // Tells the call client whether the message is stored (its sender then learns it
    // arrived); empty when there is no receipt.
    std::function<void(bool stored)> Stored;
    // The history could not take it as it arrived: said in its window, below it.
    bool NotStored = false;
};
struct TMessageResultEvent {
    TSessionId SessionId{};
    int32_t Result = 0;
    int32_t Sequence = 0;
};
struct TSessionInvitedEvent {
    TSessionId SessionId{};
    int32_t Inviter = 0;
    std::vector<int32_t> Members;
};
struct TInviteResultEvent {
    TSessionId SessionId{};
    int32_t Result = 0;
    uint8_t Kind = 0;
    int32_t Invitee = 0;
};
struct TFileInviteEvent {
    TSessionId SessionId{};
    int32_t Sender = 0;
    std::string FileName;
};
struct TFileInviteResultEvent {
    TSessionId SessionId{};
    int32_t Result = 0;
    int32_t Number = 0;
};
struct TMemberLeftEvent {
    TSessionId SessionId{};
    int32_t Number = 0;
};
struct TAddFriendRequestEvent {
    int32_t Asker = 0;
    std::u16string Text;
};
struct TAddFriendResultEvent {
    int32_t Result = 0;
    int32_t Number = 0;
};

using TChatEventData =
    std::variant<TLoginEvent, TLogoutEvent, TCallEndedEvent, TCallAdmittedEvent, TFriendStatusEvent,
                 TSessionCreatedEvent, TSessionClosedEvent, TChatMessageEvent, TMessageResultEvent,
                 TSessionInvitedEvent, TInviteResultEvent, TFileInviteEvent, TFileInviteResultEvent,
                 TMemberLeftEvent, TAddFriendRequestEvent, TAddFriendResultEvent>;

struct TChatEvent {
    int32_t Type = 0;  // the call client's event id
    TChatEventData Data;

    // The session an event belongs to; null for events of no session.
    const uint8_t* SessionId() const;
    bool IsSessionEvent() const { return SessionId() != nullptr; }
};

// Longest font name taken from a message; longer ones are cut, as the call client does.
inline constexpr size_t kMaxEventFontName = 255;

using TEventLogFn = std::function<void(int32_t level, const std::string& line)>;

// Reads one event as PutDoEvent receives it. Types the library does not handle
// are dropped quietly; a record that is short, longer than its type, or does
// not hold together is dropped with a log line. Event 51 is the call client's
// record alone or a TChatMessageDelivery; its texts are read through its pointers
// (valid during the call, as the call client promises); nothing else is read
// beyond `len` bytes at `data`.
std::optional<TChatEvent> DecodeChatEvent(int32_t type, const void* data, int32_t len,
                                          const TEventLogFn& log = {});
// The receipt an event 51 carries (0 for any other record), read even from a record
// DecodeChatEvent drops: whoever was handed it still names it.
uint32_t ChatReceiptOf(int32_t type, const void* data, int32_t len);

// Typed events waiting for the main loop: a posted message carries only the key.
class TEventInbox {
public:
    uint64_t Put(TChatEvent event);
    std::optional<TChatEvent> Take(uint64_t key);
    size_t Size() const;

private:
    mutable std::mutex mutex_;
    uint64_t next_ = 1;
    std::map<uint64_t, TChatEvent> waiting_;
};

}  // namespace parlovine
