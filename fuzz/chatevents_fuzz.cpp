// Arbitrary bytes as an event handed to the messaging plug-in: the first byte
// picks the event id, the rest is its record, in a buffer of exactly that size.
// A chat message's texts follow the record in the input and get buffers of their
// own, as the call client's are; its pointers are pointed at them. What the
// decoder takes must agree with the record: counts inside the record, texts
// inside their arrays, and the inbox hands the event back once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "parlovine_model/ChatEventRecords.h"

namespace {

// The ids PutDoEvent is handed, and a few it is not.
constexpr int32_t kIds[] = {1,  2,  3,  6,  9,  16, 48, 49, 50, 51,
                            52, 53, 54, 55, 56, 57, 58, 59, 60, -1};

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace parlovine;
    if (size < 1) return 0;
    const int32_t type = kIds[data[0] % std::size(kIds)];
    ++data;
    --size;

    size_t recordLen = size;
    std::string font;
    std::vector<uint8_t> text;
    if (type == ::CE_ChatMessage && size >= sizeof(::TChatMessageInfo)) {
        // Record, then a font name up to its NUL, then the text bytes.
        recordLen = sizeof(::TChatMessageInfo);
        const uint8_t* rest = data + recordLen;
        const size_t restLen = size - recordLen;
        const size_t fontLen = strnlen(reinterpret_cast<const char*>(rest), restLen);
        font.assign(reinterpret_cast<const char*>(rest), fontLen);
        const size_t textAt = fontLen < restLen ? fontLen + 1 : restLen;
        text.assign(rest + textAt, rest + restLen);
    }
    auto record = std::make_unique<uint8_t[]>(recordLen ? recordLen : 1);
    if (recordLen) std::memcpy(record.get(), data, recordLen);
    std::unique_ptr<uint8_t[]> textBuf;
    if (type == ::CE_ChatMessage && recordLen == sizeof(::TChatMessageInfo)) {
        ::TChatMessageInfo rec;
        std::memcpy(&rec, record.get(), sizeof rec);
        // The call client's promise: FontName ends in a NUL, Text holds TextLen bytes.
        rec.FontName = (rec.Kind & 0x80) ? nullptr : font.c_str();
        rec.TextLen = static_cast<uint16_t>(std::min<size_t>(rec.TextLen, text.size()));
        if (rec.TextLen > 0) {
            textBuf = std::make_unique<uint8_t[]>(rec.TextLen);
            std::memcpy(textBuf.get(), text.data(), rec.TextLen);
        }
        const bool noText = (rec.Kind & 0x40) || ((rec.LanguageId & 1) && rec.TextLen == 0);
        rec.Text = noText ? nullptr : textBuf.get();
        std::memcpy(record.get(), &rec, sizeof rec);
    }

    size_t logs = 0;
    auto event =
        DecodeChatEvent(type, recordLen ? record.get() : nullptr, static_cast<int32_t>(recordLen),
                        [&](int32_t, const std::string& line) {
                            Check(line.rfind("Event ", 0) == 0);
                            ++logs;
                        });
    if (!event) return 0;
    Check(logs == 0);
    Check(event->Type == type);

    if (const auto* inv = std::get_if<TSessionInvitedEvent>(&event->Data)) {
        constexpr size_t head = offsetof(::TSessionInvitedRec, Members);
        Check(inv->Members.size() <= 255);
        Check(head + inv->Members.size() * sizeof(int32_t) <= recordLen);
        Check(inv->Members.size() == record[offsetof(::TSessionInvitedRec, MemberCount)]);
    } else if (const auto* m = std::get_if<TChatMessageEvent>(&event->Data)) {
        Check(m->FontName.size() <= kMaxEventFontName);
        ::TChatMessageInfo rec;
        std::memcpy(&rec, record.get(), sizeof rec);
        if (rec.IsWide) Check(m->Text.size() * 2 == rec.TextLen);
    } else if (const auto* req = std::get_if<TAddFriendRequestEvent>(&event->Data)) {
        Check(req->Text.size() <= 64);
    } else if (const auto* file = std::get_if<TFileInviteEvent>(&event->Data)) {
        Check(file->FileName.size() <= sizeof(::TFileInviteRec::FileName));
    }
    if (event->IsSessionEvent()) Check(std::memcmp(event->SessionId(), record.get(), 16) == 0);

    TEventInbox inbox;
    const uint64_t key = inbox.Put(std::move(*event));
    Check(inbox.Take(key).has_value());
    Check(!inbox.Take(key).has_value());
    return 0;
}
