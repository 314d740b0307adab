/* Morvandel: the call-client library. A flat API of 35 functions; events and
 * log lines reach the host through two callbacks, on Morvandel's threads or on
 * the calling thread. Texts are copied on entry; 16-byte values pass by pointer. */
#ifndef MORVANDEL_MORVANDEL_H
#define MORVANDEL_MORVANDEL_H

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

/* Event 1 record: packed, little-endian, 792 bytes. */
#pragma pack(push, 1)
typedef struct TLoginInfo {
    int32_t Number;
    char16_t Alias[256];
    int32_t AccountValue;
    char BindList[256];
    char Host[16];
} TLoginInfo;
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
JX_API int32_t JX_RASLoginWithSTunnel(const char* host, uint16_t port, uint16_t ttl,
                                      int32_t number, const char16_t* alias,
                                      const uint8_t* key16);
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
JX_API int32_t JX_SendFile(const uint8_t* sessionId, const char* fileName);
JX_API int32_t JX_AddAsFriendReq(int32_t number, const char16_t* text);
JX_API int32_t JX_AnswerAddAsFriendReq(uint8_t accept, int32_t askerNumber);
JX_API int32_t JX_RegisterPackageDecoder(TPackageDecoderProc proc);
JX_API int32_t JX_UnregisterPackageDecoder(TPackageDecoderProc proc);
JX_API int32_t JX_SendEncodedBuffer(const void* buffer, uint16_t len);

#ifdef __cplusplus
}
static_assert(sizeof(TLoginInfo) == 792, "TLoginInfo crosses the library boundary");
#endif

#endif
