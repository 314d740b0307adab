// Codecs of the chat, presence and friend-request packets (codes 60-80). One
// codec per packet kind: the chat manager fills its fields and builds, or hands
// it a received packet and reads the fields back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "foundation/PackageCtrls.h"

namespace morvandel::chat {

// Packet codes.
enum : uint8_t {
    PKT_CHAT_START_REQ = 60,
    PKT_CHAT_START_ACK = 61,
    PKT_CHAT_START_NAK = 62,
    PKT_CHAT_INVITE_REQ = 63,
    PKT_CHAT_INVITE_ACK = 64,
    PKT_CHAT_INVITE_NAK = 65,
    PKT_CHAT_MESSAGE_REQ = 66,
    PKT_CHAT_MESSAGE_ACK = 67,
    PKT_CHAT_MESSAGE_NAK = 68,
    PKT_FILE_INVITE_REQ = 69,
    PKT_FILE_INVITE_ACK = 70,
    PKT_FILE_INVITE_NAK = 71,
    PKT_FILE_PROGRESS = 72,
    PKT_FILE_PROGRESS_ACK = 73,
    PKT_FILE_PROGRESS_NAK = 74,
    PKT_CHAT_DISENGAGE = 75,
    PKT_CHAT_SECEDE = 76,
    PKT_ONLINE_STATUS = 77,
    PKT_ADD_FRIEND_REQ = 78,
    PKT_ADD_FRIEND_ACK = 79,
    PKT_ADD_FRIEND_NAK = 80,
};

// Attribute types.
enum : uint8_t {
    ATTR_OWN_NUMBER = 3,
    ATTR_FRIEND_TEXT = 5,
    ATTR_REASON = 9,
    ATTR_TICK = 27,
    ATTR_SERVER_SESSION = 33,
    ATTR_SESSION_ID = 34,
    ATTR_SENDER = 35,
    ATTR_TARGET = 36,
    ATTR_TEXT_CHUNK = 37,
    ATTR_SEQUENCE = 38,
    ATTR_FILE_NAME = 39,
    ATTR_FILE_VALUE = 40,
    ATTR_FILE_DATA = 41,
    ATTR_FILE_VALUE2 = 42,
    ATTR_FILE_VALUE3 = 43,
    ATTR_PRESENCE = 44,
    ATTR_REPLY_WANTED = 45,
    ATTR_MEMBERS = 46,
    ATTR_FORMAT = 54,
    ATTR_KIND = 56,
    ATTR_SCRAMBLED = 67,
};
// Sub-attributes of the member list and the text format.
enum : uint8_t {
    SUB_MEMBER = 47,
    SUB_LANGUAGE = 80,
    SUB_WIDE = 81,
    SUB_FONT_NAME = 82,
    SUB_FONT_SIZE = 83,
    SUB_FONT_COLOR = 84,
    SUB_FONT_STYLE = 85,
};

constexpr int kMaxMembers = 255;
// The member container's length byte holds 25 entries of 10 bytes.
constexpr int kMaxInvitedMembers = 25;
constexpr size_t kChunkBytes = 250;
constexpr size_t kChunkUnits = 125;
constexpr int32_t kDefaultLanguage = 936;
constexpr size_t kFriendTextUnits = 64;
constexpr int kDecodeRefused = 7;

struct TChatSessionRec {
    int32_t ServerSessionNo = 0;
    std::array<uint8_t, 16> SessionId{};
    int32_t MessageCount = 0;
    uint8_t FileState = 0;
    std::string FilePath;  // private copy of the path last offered
    uint8_t MemberCount = 0;
    std::array<int32_t, kMaxMembers> Members{};

    // Appends while fewer than 255 are held; false when full.
    bool AddMember(int32_t number);
    bool HasMember(int32_t number) const;
    // Removes the first entry equal to number; false when there is none.
    bool RemoveMember(int32_t number);
};

// The mask that hides a message's text chunks: MD5 over the tick attribute's
// four bytes as sent followed by the 16-byte key. Obfuscation only: anyone
// who knows the login key, or sees the login, can undo it.
std::array<uint8_t, 16> ScrambleMask(const uint8_t tick[4], const uint8_t key[16]);
// XORs len bytes in place with the mask, byte i with mask byte i mod 16.
void ApplyMask(uint8_t* data, size_t len, const std::array<uint8_t, 16>& mask);

class TChatCtrl : public jx::TPackageCtrl {
public:
    explicit TChatCtrl(jx::TLogMethod log = {});
    TChatSessionRec* GetData() { return &data_; }
    void SetData(const TChatSessionRec& rec) { data_ = rec; }

protected:
    void ResetDecoded() override;
    // Handles 33 and 34; true when the attribute was one of them. ok turns
    // false on a wrong length.
    bool TakeSessionAttr(const jx::TAttribItem& a, bool& ok);
    // Base parse, then fn(attribute) -> false on a wrong length (7), then the
    // required attributes (7 when one is missing), then the signature check.
    int DecodeWith(const uint8_t* packet, size_t size, std::initializer_list<uint8_t> required,
                   const std::function<bool(const jx::TAttribItem&)>& fn);
    void WriteSession(jx::PacketWriter& w) const;
    int Finish(jx::PacketWriter& w);

    TChatSessionRec data_;
};

// 60: built only.
class TChatStartReqCtrl : public TChatCtrl {
public:
    using TChatCtrl::TChatCtrl;
    int BuildRequest(uint8_t identifier) override;
    int32_t OwnNumber = 0;
};

// 61, 62: decoded only.
class TChatStartAckCtrl : public TChatCtrl {
public:
    using TChatCtrl::TChatCtrl;
    int Decode(const uint8_t* packet, size_t size) override;
};
class TChatStartNakCtrl : public TChatStartAckCtrl {
public:
    using TChatStartAckCtrl::TChatStartAckCtrl;
};

// 63 built and decoded; its answers 64 and 65 built from what it decoded.
class TChatInviteReqCtrl : public TChatCtrl {
public:
    using TChatCtrl::TChatCtrl;
    int BuildRequest(uint8_t identifier) override;
    int BuildAck(uint8_t identifier) override;
    int BuildNak(uint8_t identifier) override;
    int Decode(const uint8_t* packet, size_t size) override;
    int32_t Sender = 0;
    int32_t Invitee = 0;
    uint8_t Kind = 1;

protected:
    void ResetDecoded() override;
};

// 64, 65: decoded only.
class TChatInviteAckCtrl : public TChatCtrl {
public:
    using TChatCtrl::TChatCtrl;
    int Decode(const uint8_t* packet, size_t size) override;
    int32_t Sender = 0;
    int32_t Invitee = 0;
    uint8_t Kind = 1;

protected:
    void ResetDecoded() override;
};
class TChatInviteNakCtrl : public TChatInviteAckCtrl {
public:
    using TChatInviteAckCtrl::TChatInviteAckCtrl;
};

// 66 built and decoded; its answers 67 and 68 built from what it decoded.
class TChatMessageReqCtrl : public TChatCtrl {
public:
    explicit TChatMessageReqCtrl(jx::TLogMethod log = {});
    int BuildRequest(uint8_t identifier) override;
    int BuildAck(uint8_t identifier) override;
    int BuildNak(uint8_t identifier) override;
    int Decode(const uint8_t* packet, size_t size) override;

    // The bytes of the packet that BuildRequest would write before the first
    // text chunk: what remains of 4080 bytes is room for text.
    size_t FixedSize() const;

    int32_t Sender = 0;
    int32_t Target = 0;
    int32_t Sequence = 0;
    // Attribute 27 of a decoded message (0 when it has none).
    uint32_t Tick = 0;
    uint8_t Kind = 1;
    int32_t LanguageId = kDefaultLanguage;
    bool IsWide = false;
    std::string FontName;
    uint16_t FontSize = 0;
    int32_t FontColor = 0;
    uint8_t FontStyle = 0;
    uint8_t Scrambled = 1;
    std::string Text8;
    std::u16string Text16;
    // Milliseconds since the system started; replaceable for tests.
    std::function<uint32_t()> TickSource;

protected:
    void ResetDecoded() override;
};

// 67, 68: decoded only.
class TChatMessageAckCtrl : public TChatCtrl {
public:
    using TChatCtrl::TChatCtrl;
    int Decode(const uint8_t* packet, size_t size) override;
    int32_t Sender = 0;
    int32_t Target = 0;
    int32_t Sequence = 0;

protected:
    void ResetDecoded() override;
};
class TChatMessageNakCtrl : public TChatMessageAckCtrl {
public:
    using TChatMessageAckCtrl::TChatMessageAckCtrl;
};

// 69 built and decoded.
class TFileInviteReqCtrl : public TChatCtrl {
public:
    using TChatCtrl::TChatCtrl;
    int BuildRequest(uint8_t identifier) override;
    int Decode(const uint8_t* packet, size_t size) override;
    int32_t Sender = 0;
    int32_t Target = 0;
    std::string FileName;  // without folder
    int32_t Value = 0;

protected:
    void ResetDecoded() override;
};

// 70, 71: decoded only.
class TFileInviteAckCtrl : public TChatCtrl {
public:
    using TChatCtrl::TChatCtrl;
    int Decode(const uint8_t* packet, size_t size) override;
    int32_t Sender = 0;
    int32_t Target = 0;

protected:
    void ResetDecoded() override;
};
class TFileInviteNakCtrl : public TFileInviteAckCtrl {
public:
    using TFileInviteAckCtrl::TFileInviteAckCtrl;
};

// 72: decoded only, never acted upon.
class TFileSendProgressCtrl : public TChatCtrl {
public:
    using TChatCtrl::TChatCtrl;
    int Decode(const uint8_t* packet, size_t size) override;
};

// 73, and 75 which is checked the same way.
class TFileSendProgressAckCtrl : public TChatCtrl {
public:
    using TChatCtrl::TChatCtrl;
    int Decode(const uint8_t* packet, size_t size) override;
};
class TChatDisengageNotifyCtrl : public TFileSendProgressAckCtrl {
public:
    using TFileSendProgressAckCtrl::TFileSendProgressAckCtrl;
};

// 76 built and decoded.
class TChatSecedeNotifyCtrl : public TChatCtrl {
public:
    using TChatCtrl::TChatCtrl;
    int BuildRequest(uint8_t identifier) override;
    int Decode(const uint8_t* packet, size_t size) override;
    int32_t OwnNumber = 0;  // sent; the leaving member when decoded

protected:
    void ResetDecoded() override;
};

// 77 built and decoded.
class TOnLineStatusNotifyCtrl : public TChatCtrl {
public:
    using TChatCtrl::TChatCtrl;
    int BuildRequest(uint8_t identifier) override;
    int Decode(const uint8_t* packet, size_t size) override;
    int32_t Sender = 0;
    int32_t Target = 0;
    uint8_t State = 0;
    uint8_t ReplyWanted = 0;

protected:
    void ResetDecoded() override;
};

// 78 built and decoded; its answers 79 and 80 built.
class TAddAsFriendReqCtrl : public TChatCtrl {
public:
    using TChatCtrl::TChatCtrl;
    int BuildRequest(uint8_t identifier) override;
    int BuildAck(uint8_t identifier) override;
    int BuildNak(uint8_t identifier) override;
    int Decode(const uint8_t* packet, size_t size) override;
    // Keeps at most 64 units; the field stays terminated.
    void SetText(std::u16string_view text);
    std::u16string GetText() const;
    const std::array<char16_t, kFriendTextUnits + 1>& TextField() const { return text_; }
    int32_t Sender = 0;
    int32_t Target = 0;

protected:
    void ResetDecoded() override;

private:
    std::array<char16_t, kFriendTextUnits + 1> text_{};
};

// 79, 80: decoded only.
class TAddAsFriendAckCtrl : public TChatCtrl {
public:
    using TChatCtrl::TChatCtrl;
    int Decode(const uint8_t* packet, size_t size) override;
    int32_t Sender = 0;
    int32_t Target = 0;

protected:
    void ResetDecoded() override;
};
class TAddAsFriendNakCtrl : public TAddAsFriendAckCtrl {
public:
    using TAddAsFriendAckCtrl::TAddAsFriendAckCtrl;
};

}  // namespace morvandel::chat
