// Records of the chat events 48-59 handed to the host's event callback:
// packed, little-endian, exact sizes. Usable from C++ hosts as they are.
#pragma once

#include <bit>
#include <cstdint>

namespace morvandel::chat {

static_assert(std::endian::native == std::endian::little, "event records are little-endian");

enum : int32_t {
    CE_FriendStatus = 48,
    CE_SessionCreated = 49,
    CE_SessionClosed = 50,
    CE_ChatMessage = 51,
    CE_MessageResult = 52,
    CE_SessionInvited = 53,
    CE_InviteResult = 54,
    CE_FileInvite = 55,
    CE_FileInviteResult = 56,
    CE_MemberLeft = 57,
    CE_AddFriendRequest = 58,
    CE_AddFriendResult = 59,
};

// Reason of a refused friend request and of an invitation to a full table.
constexpr int32_t kReasonRefused = 25;
constexpr int32_t kReasonTableFull = 34;

#pragma pack(push, 1)

struct TFriendStatusRec {
    uint8_t ReplyWanted;
    int32_t Number;
    uint8_t State;
};

struct TSessionCreatedRec {
    uint8_t SessionId[16];
    int32_t Result;
};

struct TSessionClosedRec {
    uint8_t SessionId[16];
};

// Event 51. FontName and Text point into the chat manager's own buffers and
// are valid only during the callback: whoever keeps the record copies both
// texts and points the copy at them. The pointers are native-sized, so the
// record is 43 bytes with 32-bit pointers and 51 with 64-bit ones.
struct TChatMessageInfo {
    uint8_t SessionId[16];
    int32_t Sender;
    uint8_t Kind;
    int32_t LanguageId;
    uint8_t IsWide;
    const char* FontName;  // NUL-terminated
    int32_t FontColor;
    uint16_t FontSize;
    uint8_t FontStyle;
    uint16_t TextLen;  // bytes without terminator, 2 per unit when IsWide
    const void* Text;  // NUL-terminated; null when TextLen is 0
};

struct TMessageResultRec {
    uint8_t SessionId[16];
    int32_t Result;
    int32_t Sequence;
};

struct TSessionInvitedRec {
    uint8_t SessionId[16];
    int32_t Inviter;
    uint8_t MemberCount;
    int32_t Members[255];
};

struct TInviteResultRec {
    uint8_t SessionId[16];
    int32_t Result;
    uint8_t Kind;
    int32_t Invitee;
};

struct TFileInviteRec {
    uint8_t SessionId[16];
    int32_t Sender;
    char FileName[260];
};

struct TFileInviteResultRec {
    uint8_t SessionId[16];
    int32_t Result;
    int32_t Number;
};

struct TMemberLeftRec {
    uint8_t SessionId[16];
    int32_t Number;
};

struct TAddFriendRequestRec {
    int32_t Asker;
    char16_t Text[64];  // zero-filled after the text; 64 units have no terminator
};

struct TAddFriendResultRec {
    int32_t Result;
    int32_t Number;
};

#pragma pack(pop)

static_assert(sizeof(TFriendStatusRec) == 6);
static_assert(sizeof(TSessionCreatedRec) == 20);
static_assert(sizeof(TSessionClosedRec) == 16);
static_assert(sizeof(TChatMessageInfo) == 43 + 2 * (sizeof(void*) - 4));
static_assert(sizeof(TMessageResultRec) == 24);
static_assert(sizeof(TSessionInvitedRec) == 1041);
static_assert(sizeof(TInviteResultRec) == 25);
static_assert(sizeof(TFileInviteRec) == 280);
static_assert(sizeof(TFileInviteResultRec) == 24);
static_assert(sizeof(TMemberLeftRec) == 20);
static_assert(sizeof(TAddFriendRequestRec) == 132);
static_assert(sizeof(TAddFriendResultRec) == 8);

}  // namespace morvandel::chat
