/*
 * Turns the call client's raw event records into typed chat events and keeps them until they are
 * fetched. DecodeChatEvent answers the three data-less events at once, then checks the byte count
 * against RecordSize's bounds, copies the record out and builds the matching TChatEventData
 * alternative. When a log function is given, a rejected record is logged at level 1 with its
 * reason, and it yields nothing. ChatReceiptOf reads a message's receipt only from a record of the
 * delivery's full length. TEventInbox holds decoded events under a mutex, each under a key that
 * Put hands out and Take redeems once.
 */
#include "parlovine_model/ChatEventRecords.h"

#include <cstddef>
#include <cstring>

#include "foundation/Funbase.h"
#include "parlovine/Parlovine.h"
#include "parlovine_model/TextUtil.h"

namespace parlovine {
namespace {

// Bytes a record of the type takes: at least `min`, at most `max`.
struct TRecordSize {
    size_t min = 0;
    size_t max = 0;
};

// An unknown type gives nullopt, which DecodeChatEvent passes on without a log entry. A chat
// message may be the bare record or the longer delivery. An invitation may be anything from its
// header to the full record, and DecodeInvited checks the member count against what arrived.
std::optional<TRecordSize> RecordSize(int32_t type) {
    auto fixed = [](size_t n) { return TRecordSize{n, n}; };
    switch (type) {
        case ::LE_LoginSuccess:
            return fixed(sizeof(::TLoginInfo));
        case ::CE_FriendStatus:
            return fixed(sizeof(::TFriendStatusRec));
        case ::CE_SessionCreated:
            return fixed(sizeof(::TSessionCreatedRec));
        case ::CE_SessionClosed:
            return fixed(sizeof(::TSessionClosedRec));
        case ::CE_ChatMessage:
            return TRecordSize{sizeof(::TChatMessageInfo), sizeof(TChatMessageDelivery)};
        case ::CE_MessageResult:
            return fixed(sizeof(::TMessageResultRec));
        // Only the members that arrived travel; the count says how many.
        case ::CE_SessionInvited:
            return TRecordSize{offsetof(::TSessionInvitedRec, Members),
                               sizeof(::TSessionInvitedRec)};
        case ::CE_InviteResult:
            return fixed(sizeof(::TInviteResultRec));
        case ::CE_FileInvite:
            return fixed(sizeof(::TFileInviteRec));
        case ::CE_FileInviteResult:
            return fixed(sizeof(::TFileInviteResultRec));
        case ::CE_MemberLeft:
            return fixed(sizeof(::TMemberLeftRec));
        case ::CE_AddFriendRequest:
            return fixed(sizeof(::TAddFriendRequestRec));
        case ::CE_AddFriendResult:
            return fixed(sizeof(::TAddFriendResultRec));
        default:
            return std::nullopt;
    }
}

// Copies rather than casting, so the buffer need not be aligned for T. The caller must have
// checked that data holds at least sizeof(T) bytes.
template <typename T>
T Record(const void* data) {
    T rec;
    std::memcpy(&rec, data, sizeof rec);
    return rec;
}

TSessionId IdOf(const uint8_t (&id)[16]) {
    TSessionId out;
    std::memcpy(out.data(), id, out.size());
    return out;
}

// Text of a char array that may fill it without a terminator.
std::string Chars(const char* s, size_t max) {
    return std::string(s, strnlen(s, max));
}

std::optional<TChatEventData> DecodeMessage(const void* data, size_t len, std::string& why) {
    // Only the two exact sizes pass; any length between them is dropped.
    if (len != sizeof(::TChatMessageInfo) && len != sizeof(TChatMessageDelivery)) {
        why = "record of " + std::to_string(len) + " bytes, neither a message nor a delivery";
        return std::nullopt;
    }
    const auto rec = Record<::TChatMessageInfo>(data);
    if (rec.TextLen > 0 && rec.Text == nullptr) {
        why = "a text length without text";
        return std::nullopt;
    }
    // Wide text is two bytes a unit, so a count of 5 would leave half a unit.
    if (rec.IsWide && rec.TextLen % 2 != 0) {
        why = "a wide text of an odd byte count";
        return std::nullopt;
    }
    TChatMessageEvent m;
    m.SessionId = IdOf(rec.SessionId);
    m.Sender = rec.Sender;
    m.Kind = rec.Kind;
    m.LanguageId = rec.LanguageId;
    m.FontColor = rec.FontColor;
    m.FontSize = rec.FontSize;
    m.FontStyle = rec.FontStyle;
    // Stays 0 for a bare record, because ChatReceiptOf reads a receipt only from the delivery's
    // length.
    m.Receipt = ChatReceiptOf(::CE_ChatMessage, data, static_cast<int32_t>(len));
    // A bare record carries no stamp, so Tick keeps its default.
    if (len == sizeof(TChatMessageDelivery)) m.Tick = Record<TChatMessageDelivery>(data).Tick;
    if (rec.FontName != nullptr) m.FontName = Chars(rec.FontName, kMaxEventFontName);
    const auto* text = static_cast<const uint8_t*>(rec.Text);
    // Wide bytes go straight into the UTF-16 string: TextLen 6 gives 3 units. Narrow text is taken
    // as UTF-8 and converted.
    if (rec.IsWide) {
        m.Text.resize(rec.TextLen / 2);
        if (rec.TextLen > 0) std::memcpy(m.Text.data(), text, rec.TextLen);
    } else if (rec.TextLen > 0) {
        m.Text = jx::Utf8ToUtf16(std::string(reinterpret_cast<const char*>(text), rec.TextLen));
    }
    return m;
}

std::optional<TChatEventData> DecodeInvited(const void* data, size_t len, std::string& why) {
    constexpr size_t head = offsetof(::TSessionInvitedRec, Members);
    ::TSessionInvitedRec rec{};
    std::memcpy(&rec, data, len);
    // With len = head + 12, listed is 3: a count of 4 is rejected, while a count of 2 keeps just
    // the first two. A trailing partial int fails too.
    const size_t listed = (len - head) / sizeof(int32_t);
    if ((len - head) % sizeof(int32_t) != 0 || rec.MemberCount > listed) {
        why = std::to_string(rec.MemberCount) + " members announced, " + std::to_string(listed) +
              " sent";
        return std::nullopt;
    }
    TSessionInvitedEvent e;
    e.SessionId = IdOf(rec.SessionId);
    e.Inviter = rec.Inviter;
    e.Members.assign(rec.Members, rec.Members + rec.MemberCount);
    return e;
}

}  // namespace

// Alternatives with a SessionId member give its bytes, the others null. The pointer lives only as
// long as the event.
const uint8_t* TChatEvent::SessionId() const {
    return std::visit(
        [](const auto& e) -> const uint8_t* {
            if constexpr (requires { e.SessionId; })
                return e.SessionId.data();
            else
                return nullptr;
        },
        Data);
}

// 0 stands for no receipt: another type, null data, or any length but the delivery's.
uint32_t ChatReceiptOf(int32_t type, const void* data, int32_t len) {
    if (type != ::CE_ChatMessage || data == nullptr ||
        len != static_cast<int32_t>(sizeof(TChatMessageDelivery)))
        return 0;
    return Record<TChatMessageDelivery>(data).Receipt;
}

std::optional<TChatEvent> DecodeChatEvent(int32_t type, const void* data, int32_t len,
                                          const TEventLogFn& log) {
    // Events whose data is never read.
    switch (type) {
        case ::LE_Logout:
            return TChatEvent{type, TLogoutEvent{}};
        case ::LE_TalkEnd:
            return TChatEvent{type, TCallEndedEvent{}};
        case ::LE_CallAdmitted:
            return TChatEvent{type, TCallAdmittedEvent{}};
        default:
            break;
    }
    const auto size = RecordSize(type);
    if (!size) return std::nullopt;
    auto drop = [&](const std::string& why) -> std::optional<TChatEvent> {
        if (log) log(1, "Event " + std::to_string(type) + " dropped: " + why);
        return std::nullopt;
    };
    // Types that have a record need one: a null or empty buffer is dropped and logged.
    if (data == nullptr || len <= 0) return drop("no record");
    const auto n = static_cast<size_t>(len);
    if (n < size->min)
        return drop("record of " + std::to_string(n) + " bytes, at least " +
                    std::to_string(size->min) + " expected");
    if (n > size->max)
        return drop("record of " + std::to_string(n) + " bytes, at most " +
                    std::to_string(size->max) + " expected");

    // Only DecodeMessage and DecodeInvited fill why. The fixed records, already size-checked,
    // always decode.
    std::string why;
    std::optional<TChatEventData> out;
    switch (type) {
        case ::LE_LoginSuccess:
            out = TLoginEvent{Record<::TLoginInfo>(data).Number};
            break;
        case ::CE_FriendStatus: {
            const auto r = Record<::TFriendStatusRec>(data);
            out = TFriendStatusEvent{r.ReplyWanted, r.Number, r.State};
            break;
        }
        case ::CE_SessionCreated: {
            const auto r = Record<::TSessionCreatedRec>(data);
            out = TSessionCreatedEvent{IdOf(r.SessionId), r.Result};
            break;
        }
        case ::CE_SessionClosed:
            out = TSessionClosedEvent{IdOf(Record<::TSessionClosedRec>(data).SessionId)};
            break;
        case ::CE_ChatMessage:
            out = DecodeMessage(data, n, why);
            break;
        case ::CE_MessageResult: {
            const auto r = Record<::TMessageResultRec>(data);
            out = TMessageResultEvent{IdOf(r.SessionId), r.Result, r.Sequence};
            break;
        }
        case ::CE_SessionInvited:
            out = DecodeInvited(data, n, why);
            break;
        case ::CE_InviteResult: {
            const auto r = Record<::TInviteResultRec>(data);
            out = TInviteResultEvent{IdOf(r.SessionId), r.Result, r.Kind, r.Invitee};
            break;
        }
        case ::CE_FileInvite: {
            const auto r = Record<::TFileInviteRec>(data);
            out =
                TFileInviteEvent{IdOf(r.SessionId), r.Sender, Chars(r.FileName, sizeof r.FileName)};
            break;
        }
        case ::CE_FileInviteResult: {
            const auto r = Record<::TFileInviteResultRec>(data);
            out = TFileInviteResultEvent{IdOf(r.SessionId), r.Result, r.Number};
            break;
        }
        case ::CE_MemberLeft: {
            const auto r = Record<::TMemberLeftRec>(data);
            out = TMemberLeftEvent{IdOf(r.SessionId), r.Number};
            break;
        }
        case ::CE_AddFriendRequest: {
            const auto r = Record<::TAddFriendRequestRec>(data);
            size_t units = 0;
            while (units < std::size(r.Text) && r.Text[units] != 0) ++units;
            out = TAddFriendRequestEvent{r.Asker, std::u16string(r.Text, units)};
            break;
        }
        case ::CE_AddFriendResult: {
            const auto r = Record<::TAddFriendResultRec>(data);
            out = TAddFriendResultEvent{r.Result, r.Number};
            break;
        }
        default:
            return std::nullopt;
    }
    // Only a decoder's refusal reaches this point, and it is logged with that decoder's reason.
    if (!out) return drop(why);
    return TChatEvent{type, std::move(*out)};
}

// Keys count up from next_ and do not repeat for the inbox's life.
uint64_t TEventInbox::Put(TChatEvent event) {
    std::lock_guard lock(mutex_);
    const uint64_t key = next_++;
    waiting_.emplace(key, std::move(event));
    return key;
}

// The event leaves the inbox, so a second Take with the same key gives nullopt.
std::optional<TChatEvent> TEventInbox::Take(uint64_t key) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(key);
    if (it == waiting_.end()) return std::nullopt;
    TChatEvent event = std::move(it->second);
    waiting_.erase(it);
    return event;
}

size_t TEventInbox::Size() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

}  // namespace parlovine
