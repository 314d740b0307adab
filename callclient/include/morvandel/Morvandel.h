/* Morvandel: the call-client library. A flat API of 37 functions; events and
 * log lines reach the host through two callbacks, on Morvandel's threads or on
 * the calling thread. Texts are copied on entry; 16-byte values pass by pointer. */
#ifndef MORVANDEL_MORVANDEL_H
#define MORVANDEL_MORVANDEL_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#if defined(MORVANDEL_BUILD)
#define JX_API __attribute__((visibility("default")))
#else
#define JX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Data points to Len bytes valid only during the call (NULL when Len is 0). */
typedef void (*TLineEventProc)(int32_t eventId, const void* data, int32_t len);
/* Level: 0 Error, 1 Warn, 2 Info, 3 Debug, 4 detail; Text: the line body. */
typedef void (*TLineLogProc)(int32_t level, const char* text);
/* One complete packet, valid only during the call; clear *cont to claim it. */
typedef void (*TPackageDecoderProc)(const void* packet, uint16_t len, uint8_t* cont);
/* A received chat message: a TChatMessageStamped (event 51's record and the sender's
 * stamp; valid only during the call) and its receipt, which the host names exactly once
 * in JX_ChatMessageStored. */
typedef void (*TChatMessageProc)(const void* data, int32_t len, uint32_t receipt);

/* Ids of the events handed to TLineEventProc. */
enum {
    LE_LoginSuccess = 1,
    LE_LoginFail = 2,
    LE_Logout = 3,
    LE_WaitLocalAnswer = 4,
    LE_WaitRemoteAnswer = 5,
    LE_TalkEnd = 6,
    LE_TalkStart = 7,
    LE_RemoteDtmf = 8,
    LE_CallAdmitted = 9,
    LE_NotifyCallin = 16,
    LE_ModeChangeRequest = 21,
    LE_ModeChangeResult = 22,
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
    CE_AddFriendResult = 59
};

/* Event records: packed, little-endian, valid only during the callback.
 * Events 2, 3 and 6 carry one int32 reason, event 7 no data. */
#pragma pack(push, 1)

/* Event 1. */
typedef struct TLoginInfo {
    int32_t Number;
    char16_t Alias[256]; /* NUL-terminated */
    int32_t AccountValue;
    char BindList[256]; /* bound numbers, each followed by CR LF */
    char Host[16];
} TLoginInfo;

/* Event 4; event 16 is the same record without CallModel (132 bytes).
 * Every text ends with a NUL inside its field. */
typedef struct TCallInfo {
    int32_t CallerId;
    char CallerText[64];
    char CallerNumber[32];
    char CalledNumber[32];
    uint8_t CallModel;
} TCallInfo;

/* Event 5. */
typedef struct TWaitRemoteAnswerRec {
    uint8_t CallModel;
} TWaitRemoteAnswerRec;

/* Events 2, 3 and 6. */
typedef struct TTalkEndRec {
    int32_t Reason;
} TTalkEndRec;

/* Event 8. */
typedef struct TRemoteDtmfRec {
    uint8_t Key;
} TRemoteDtmfRec;

/* Event 9. */
typedef struct TCallAdmittedRec {
    int32_t AccountValue;
    int32_t AdmitValue;
} TCallAdmittedRec;

/* Event 21 is one descriptor. */
typedef struct TModeDescriptor {
    uint8_t CodecStyle;
    uint8_t PacketTime;
    uint8_t Vad;
    uint8_t Srtp;
} TModeDescriptor;

/* Event 22; the descriptor is zero after a refusal. */
typedef struct TModeChangeResultRec {
    uint8_t Accepted;
    TModeDescriptor Mode;
} TModeChangeResultRec;

/* Event 48. */
typedef struct TFriendStatusRec {
    uint8_t ReplyWanted;
    int32_t Number;
    uint8_t State;
} TFriendStatusRec;

/* Event 49. */
typedef struct TSessionCreatedRec {
    uint8_t SessionId[16];
    int32_t Result;
} TSessionCreatedRec;

/* Event 50. */
typedef struct TSessionClosedRec {
    uint8_t SessionId[16];
} TSessionClosedRec;

/* Event 51. FontName and Text point into the library's own buffers and are
 * valid only during the callback: whoever keeps the record copies both texts
 * and points the copy at them. The pointers are native-sized, so the record
 * is 43 bytes with 32-bit pointers and 51 with 64-bit ones. */
typedef struct TChatMessageInfo {
    uint8_t SessionId[16];
    int32_t Sender;
    uint8_t Kind; /* 1 chat message, 2 SMS */
    int32_t LanguageId;
    uint8_t IsWide;
    const char* FontName; /* NUL-terminated */
    int32_t FontColor;
    uint16_t FontSize;
    uint8_t FontStyle;
    uint16_t TextLen; /* bytes without terminator, 2 per unit when IsWide */
    const void* Text; /* NUL-terminated; null when TextLen is 0 */
} TChatMessageInfo;

/* What the message proc gets: event 51's record and the sender's stamp of the message
 * (the tick it went out with; one sent again keeps it). */
typedef struct TChatMessageStamped {
    TChatMessageInfo Message;
    uint32_t Tick;
} TChatMessageStamped;

/* Event 52. */
typedef struct TMessageResultRec {
    uint8_t SessionId[16];
    int32_t Result;
    int32_t Sequence;
} TMessageResultRec;

/* Event 53: the first MemberCount entries of Members are valid. */
typedef struct TSessionInvitedRec {
    uint8_t SessionId[16];
    int32_t Inviter;
    uint8_t MemberCount;
    int32_t Members[255];
} TSessionInvitedRec;

/* Event 54. */
typedef struct TInviteResultRec {
    uint8_t SessionId[16];
    int32_t Result;
    uint8_t Kind;
    int32_t Invitee;
} TInviteResultRec;

/* Event 55. */
typedef struct TFileInviteRec {
    uint8_t SessionId[16];
    int32_t Sender;
    char FileName[260]; /* NUL-terminated, zero-filled */
} TFileInviteRec;

/* Event 56. */
typedef struct TFileInviteResultRec {
    uint8_t SessionId[16];
    int32_t Result;
    int32_t Number;
} TFileInviteResultRec;

/* Event 57. */
typedef struct TMemberLeftRec {
    uint8_t SessionId[16];
    int32_t Number;
} TMemberLeftRec;

/* Event 58. */
typedef struct TAddFriendRequestRec {
    int32_t Asker;
    char16_t Text[64]; /* zero-filled after the text; 64 units have no terminator */
} TAddFriendRequestRec;

/* Event 59. */
typedef struct TAddFriendResultRec {
    int32_t Result;
    int32_t Number;
} TAddFriendResultRec;

#pragma pack(pop)

enum {
    JX_RESULT_OK = 0,
    JX_RESULT_NO_IDLE_LINE = 23,
    JX_RESULT_CODEC_INCOMPATIBLE = 28,
    JX_RESULT_NO_SESSION = 80,
    JX_RESULT_NOTHING_TO_TRY = 254,
    JX_RESULT_WRONG_STATE = 257,
    JX_RESULT_BAD_LINE = 258,
    JX_RESULT_DECODER = -1
};

JX_API int32_t JX_ClientCallInit(TLineEventProc eventProc, TLineLogProc logProc);
JX_API void JX_ClientCallUninit(void);
JX_API int32_t JX_RASLogin(const char* host, uint16_t port, uint16_t ttl, int32_t number,
                           const uint8_t* key16);
JX_API int32_t JX_RASLogin1(uint8_t useTcpProxy, const char* host, uint16_t port, uint16_t ttl,
                            int32_t number, const uint8_t* key16);
JX_API int32_t JX_RASLogin2(uint8_t useTcpProxy, const char* host, uint16_t port, uint16_t ttl,
                            int32_t number, const uint8_t* key16, const char16_t* alias);
JX_API int32_t JX_RASLoginWithSTunnel(const char* host, uint16_t port, uint16_t ttl, int32_t number,
                                      const char16_t* alias, const uint8_t* key16);
JX_API int32_t JX_RASLogout(void);
JX_API int32_t JX_MakeCall(const char* callerNumber, const char* calledNumber);
JX_API int32_t JX_AnswerCall(uint8_t accept);
JX_API int32_t JX_HangupCall(void);
JX_API int32_t JX_AcceptModeChange(uint8_t codec, uint16_t param, uint8_t flag);
JX_API int32_t JX_RefusedModeChange(int32_t reason);
JX_API int32_t JX_RequestModeChange(uint8_t codec, uint16_t param, uint8_t flag);
JX_API int32_t JX_UserInput(uint8_t key);
JX_API void JX_SetCodecOn(uint8_t codec, uint16_t packetTime, uint8_t vad, uint8_t srtp);
JX_API void JX_SetCodecOff(uint8_t codec);
JX_API void JX_SetVoiceEngineParam(int32_t index, int32_t value, int32_t extra);
JX_API void JX_SetMicrophoneDevice(int32_t device);
JX_API void JX_SetMicrophoneVolume(int32_t volume);
JX_API void JX_SetSpeakerDevice(int32_t device);
JX_API void JX_SetSpeakerVolume(int32_t volume);
JX_API void JX_SetRingbackFile(const char* fileName);
JX_API void JX_BindNumber(uint8_t add, const char* number);
JX_API void JX_ConvertKey(const void* src, void* dest, int32_t len);
JX_API int32_t JX_StatusNotify(uint8_t state, int32_t target, uint8_t replyWanted);
JX_API int32_t JX_CreateSession(uint8_t* sessionId);
JX_API int32_t JX_InviteFriend(const uint8_t* sessionId, int32_t number);
JX_API int32_t JX_SecedeSession(const uint8_t* sessionId);
JX_API int32_t JX_SendChatMessage(const uint8_t* sessionId, uint8_t kind, int32_t codePage,
                                  uint8_t isWide, const char* fontName, uint16_t fontSize,
                                  int32_t fontColor, uint8_t fontStyle, const void* text);
/* JX_SendChatMessage with the message's stamp (the tick the message goes out with, 0 for
 * the tick now): a message sent again keeps its stamp, so that its receiver can tell it
 * already has it. */
JX_API int32_t JX_SendChatMessageAs(const uint8_t* sessionId, uint8_t kind, int32_t codePage,
                                    uint8_t isWide, const char* fontName, uint16_t fontSize,
                                    int32_t fontColor, uint8_t fontStyle, const void* text,
                                    uint32_t tick);
JX_API int32_t JX_SendFile(const uint8_t* sessionId, const char* fileName);
JX_API int32_t JX_AddAsFriendReq(int32_t number, const char16_t* text);
JX_API int32_t JX_AnswerAddAsFriendReq(uint8_t accept, int32_t askerNumber);
/* Set (before JX_ClientCallInit), received chat messages come to proc with their
 * receipt instead of to the event callback: the sender is told a message arrived only
 * when JX_ChatMessageStored names its receipt with stored = 1; stored = 0 drops it
 * unsent. Not set, event 51 goes to the event callback and is acknowledged at once.
 * Stored while logged out (the link dropped), the acknowledgement goes out once the
 * same user is registered again. */
JX_API void JX_SetChatMessageProc(TChatMessageProc proc);
JX_API int32_t JX_ChatMessageStored(uint32_t receipt, uint8_t stored);
JX_API int32_t JX_RegisterPackageDecoder(TPackageDecoderProc proc);
JX_API int32_t JX_UnregisterPackageDecoder(TPackageDecoderProc proc);
JX_API int32_t JX_SendEncodedBuffer(const void* buffer, uint16_t len);

#ifdef __cplusplus
}
#endif

/* The records cross the library boundary: their layout is checked where the
 * header is compiled, by C and C++ hosts alike. */
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "event records are little-endian"
#endif
#ifdef __cplusplus
#define JX_LAYOUT(cond) static_assert(cond, #cond)
#else
#define JX_LAYOUT(cond) _Static_assert(cond, #cond)
#endif
#define JX_AT(type, field, off) JX_LAYOUT(offsetof(type, field) == (off))
/* Offset of a field that follows the first pointer of event 51. */
#define JX_PTR1(off) ((off) + sizeof(void*) - 4)
#define JX_PTR2(off) ((off) + 2 * (sizeof(void*) - 4))

JX_LAYOUT(sizeof(TLoginInfo) == 792);
JX_AT(TLoginInfo, Alias, 4);
JX_AT(TLoginInfo, AccountValue, 516);
JX_AT(TLoginInfo, BindList, 520);
JX_AT(TLoginInfo, Host, 776);

JX_LAYOUT(sizeof(TCallInfo) == 133);
JX_AT(TCallInfo, CallerText, 4);
JX_AT(TCallInfo, CallerNumber, 68);
JX_AT(TCallInfo, CalledNumber, 100);
JX_AT(TCallInfo, CallModel, 132);
JX_LAYOUT(sizeof(TWaitRemoteAnswerRec) == 1);
JX_LAYOUT(sizeof(TTalkEndRec) == 4);
JX_LAYOUT(sizeof(TRemoteDtmfRec) == 1);
JX_LAYOUT(sizeof(TCallAdmittedRec) == 8);
JX_AT(TCallAdmittedRec, AdmitValue, 4);
JX_LAYOUT(sizeof(TModeDescriptor) == 4);
JX_AT(TModeDescriptor, PacketTime, 1);
JX_AT(TModeDescriptor, Vad, 2);
JX_AT(TModeDescriptor, Srtp, 3);
JX_LAYOUT(sizeof(TModeChangeResultRec) == 5);
JX_AT(TModeChangeResultRec, Mode, 1);

JX_LAYOUT(sizeof(TFriendStatusRec) == 6);
JX_AT(TFriendStatusRec, Number, 1);
JX_AT(TFriendStatusRec, State, 5);
JX_LAYOUT(sizeof(TSessionCreatedRec) == 20);
JX_AT(TSessionCreatedRec, Result, 16);
JX_LAYOUT(sizeof(TSessionClosedRec) == 16);
JX_LAYOUT(sizeof(TChatMessageInfo) == JX_PTR2(43));
JX_AT(TChatMessageInfo, Sender, 16);
JX_AT(TChatMessageInfo, Kind, 20);
JX_AT(TChatMessageInfo, LanguageId, 21);
JX_AT(TChatMessageInfo, IsWide, 25);
JX_AT(TChatMessageInfo, FontName, 26);
JX_AT(TChatMessageInfo, FontColor, JX_PTR1(30));
JX_AT(TChatMessageInfo, FontSize, JX_PTR1(34));
JX_AT(TChatMessageInfo, FontStyle, JX_PTR1(36));
JX_AT(TChatMessageInfo, TextLen, JX_PTR1(37));
JX_AT(TChatMessageInfo, Text, JX_PTR1(39));
JX_LAYOUT(sizeof(TMessageResultRec) == 24);
JX_AT(TMessageResultRec, Result, 16);
JX_AT(TMessageResultRec, Sequence, 20);
JX_LAYOUT(sizeof(TSessionInvitedRec) == 1041);
JX_AT(TSessionInvitedRec, Inviter, 16);
JX_AT(TSessionInvitedRec, MemberCount, 20);
JX_AT(TSessionInvitedRec, Members, 21);
JX_LAYOUT(sizeof(TInviteResultRec) == 25);
JX_AT(TInviteResultRec, Result, 16);
JX_AT(TInviteResultRec, Kind, 20);
JX_AT(TInviteResultRec, Invitee, 21);
JX_LAYOUT(sizeof(TFileInviteRec) == 280);
JX_AT(TFileInviteRec, Sender, 16);
JX_AT(TFileInviteRec, FileName, 20);
JX_LAYOUT(sizeof(TFileInviteResultRec) == 24);
JX_AT(TFileInviteResultRec, Result, 16);
JX_AT(TFileInviteResultRec, Number, 20);
JX_LAYOUT(sizeof(TMemberLeftRec) == 20);
JX_AT(TMemberLeftRec, Number, 16);
JX_LAYOUT(sizeof(TAddFriendRequestRec) == 132);
JX_AT(TAddFriendRequestRec, Text, 4);
JX_LAYOUT(sizeof(TAddFriendResultRec) == 8);
JX_AT(TAddFriendResultRec, Number, 4);

#undef JX_PTR2
#undef JX_PTR1
#undef JX_AT
#undef JX_LAYOUT

#endif
