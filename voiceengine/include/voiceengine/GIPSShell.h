#pragma once
// The voice engine: one per process, several channels. Every function returns
// 0 (or a channel number, count or value) on success and -1 on failure;
// GS_GIPSVE_GetLastError() then tells why (GS_GIPSVE_ERR_*).

#include <stdint.h>

#if defined(__GNUC__)
#define GS_GIPSVE_API __attribute__((visibility("default")))
#else
#define GS_GIPSVE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Codec record exchanged with the engine: 52 bytes, little-endian.
typedef struct GS_CodecInst {
    int32_t pltype;    // RTP payload type
    char plname[32];   // NUL-terminated name
    int32_t plfreq;    // sampling frequency (Hz), also the RTP clock rate
    int32_t pacsize;   // samples per packet
    int32_t channels;  // 0 or 1: mono
    int32_t rate;      // bits per second; 0: the codec's default
} GS_CodecInst;

// Error numbers of GS_GIPSVE_GetLastError.
enum {
    GS_GIPSVE_ERR_NONE = 0,
    GS_GIPSVE_ERR_NOT_INITIALISED = 8001,
    GS_GIPSVE_ERR_BAD_ARGUMENT = 8002,
    GS_GIPSVE_ERR_BAD_CHANNEL = 8003,
    GS_GIPSVE_ERR_UNKNOWN_CODEC = 8004,
    GS_GIPSVE_ERR_BAD_PACKET_SIZE = 8005,
    GS_GIPSVE_ERR_SOCKET = 8006,
    GS_GIPSVE_ERR_NO_DESTINATION = 8007,
    GS_GIPSVE_ERR_SRTP = 8008,
    GS_GIPSVE_ERR_FILE = 8010,
    GS_GIPSVE_ERR_NOT_LISTENING = 8011,
    GS_GIPSVE_ERR_CHANNEL_LIMIT = 8012,
    // The sound device is busy: it is already playing, or devices cannot change while audio runs.
    GS_GIPSVE_ERR_DEVICE_IN_USE = 8020
};

// Engine life. Init may be called once per user; each Init is matched by a
// Terminate, and the last Terminate deletes every channel.
GS_GIPSVE_API int GS_GIPSVE_Init(int reserved1, int reserved2, int reserved3, int reserved4,
                                 int reserved5, int reserved6);
GS_GIPSVE_API int GS_GIPSVE_Terminate(void);
GS_GIPSVE_API int GS_GIPSVE_SetTrace(int on);
GS_GIPSVE_API int GS_GIPSVE_SetNetworkStatus(int status);
GS_GIPSVE_API int GS_GIPSVE_GetLastError(void);

GS_GIPSVE_API int GS_GIPSVE_CreateChannel(void);

// Codecs: GetNofCodecs, then GetCodec(0 .. n-1).
GS_GIPSVE_API int GS_GIPSVE_GetNofCodecs(void);
GS_GIPSVE_API int GS_GIPSVE_GetCodec(int index, GS_CodecInst* codec);
GS_GIPSVE_API int GS_GIPSVE_SetSendCodec(int ch, const GS_CodecInst* codec);
// Registers a receive payload: the touch-tone record {106, "audio/telephone-event", 8000, ...}
// moves the received touch-tone payload type; a codec record moves that codec's payload type.
GS_GIPSVE_API int GS_GIPSVE_SetRecPayloadType(int ch, const GS_CodecInst* codec);
GS_GIPSVE_API int GS_GIPSVE_SetDTMFPayloadType(int ch, int pltype);

// Touch tones (RFC 4733 telephone events): event 0-9 digits, 10 '*', 11 '#', 12-15 A-D.
GS_GIPSVE_API int GS_GIPSVE_SendDTMF(int ch, int event, int durationMs, int attenuationDb);
// The oldest received touch-tone event not yet read, or -1 when there is none.
GS_GIPSVE_API int GS_GIPSVE_GetReceivedDTMF(int ch);

// Audio processing (engine-wide): echo cancelling 0 off / 2 on (Get: 2 on, 0 off),
// gain control and noise suppression 0 off / 1 on. VAD per channel.
GS_GIPSVE_API int GS_GIPSVE_SetECStatus(int mode);
GS_GIPSVE_API int GS_GIPSVE_GetECStatus(void);
GS_GIPSVE_API int GS_GIPSVE_SetAGCStatus(int on);
GS_GIPSVE_API int GS_GIPSVE_GetAGCStatus(void);
GS_GIPSVE_API int GS_GIPSVE_SetNRStatus(int on);
GS_GIPSVE_API int GS_GIPSVE_GetNRStatus(void);
GS_GIPSVE_API int GS_GIPSVE_SetVADStatus(int ch, int on, int mode, int disableDTX);
GS_GIPSVE_API int GS_GIPSVE_GetVADStatus(int ch);

// Sound devices (wave-in / wave-out numbers, -1 the default) and volumes (0-255).
GS_GIPSVE_API int GS_GIPSVE_SetSoundDevices(int micDevice, int speakerDevice, int reserved1,
                                            int reserved2);
GS_GIPSVE_API int GS_GIPSVE_SetSpeakerVolume(int volume);
GS_GIPSVE_API int GS_GIPSVE_GetSpeakerVolume(void);
GS_GIPSVE_API int GS_GIPSVE_SetMicVolume(int volume);
GS_GIPSVE_API int GS_GIPSVE_GetMicVolume(void);
GS_GIPSVE_API int GS_GIPSVE_MuteMic(int ch, int on);

// Receiving: RTP on port, RTCP on rtcpPort (0: port + 1), bound to localIp (null: any).
GS_GIPSVE_API int GS_GIPSVE_SetRecPort(int ch, int port, int rtcpPort, const char* localIp,
                                       const char* multicastIp);
GS_GIPSVE_API int GS_GIPSVE_StartListen(int ch);
GS_GIPSVE_API int GS_GIPSVE_StopListen(int ch);
GS_GIPSVE_API int GS_GIPSVE_StartPlayout(int ch);
GS_GIPSVE_API int GS_GIPSVE_StopPlayout(int ch);

// Sending: RTCP goes to rtcpPort (0: port + 1).
GS_GIPSVE_API int GS_GIPSVE_SetSendPort(int ch, int port, int rtcpPort);
GS_GIPSVE_API int GS_GIPSVE_SetSendIP(int ch, const char* ip);
GS_GIPSVE_API int GS_GIPSVE_StartSend(int ch);
GS_GIPSVE_API int GS_GIPSVE_StopSend(int ch);

// In-process media path for a host that owns the network side of a channel.
// SetSendSocket: RTP goes out on a duplicate of the host's UDP socket fd to ip:port (RTCP
// keeps the send address); fd -1 gives the duplicate back and RTP goes to the send address
// again, as does StopSend.
GS_GIPSVE_API int GS_GIPSVE_SetSendSocket(int ch, int fd, const char* ip, int port);
// A datagram the host received for the channel, taken as if it came to the RTP port from
// fromIp:fromPort.
GS_GIPSVE_API int GS_GIPSVE_ReceivedRTPPacket(int ch, const void* data, int length,
                                              const char* fromIp, int fromPort);
// RTP packets the channel has sent (modulo 2^31).
GS_GIPSVE_API int GS_GIPSVE_GetSentPackets(int ch);

GS_GIPSVE_API int GS_GIPSVE_EnableRTCP(int ch, int on);
GS_GIPSVE_API int GS_GIPSVE_SetRTCPCNAME(int ch, const char* cname);

// SRTP with AES_CM_128_HMAC_SHA1_80: cipherType 1, cipherKeyLength 30 (16-byte master key
// then 14-byte master salt), authType 0, authKeyLength 0, authTagLength 0 (the suite's
// defaults), securityLevel 1 (encryption and authentication); key: 30 bytes.
GS_GIPSVE_API int GS_GIPSVE_EnableSRTPSend(int ch, int cipherType, int cipherKeyLength,
                                           int authType, int authKeyLength, int authTagLength,
                                           int securityLevel, const unsigned char* key);
GS_GIPSVE_API int GS_GIPSVE_DisableSRTPSend(int ch);
GS_GIPSVE_API int GS_GIPSVE_EnableSRTPReceive(int ch, int cipherType, int cipherKeyLength,
                                              int authType, int authKeyLength, int authTagLength,
                                              int securityLevel, const unsigned char* key);
GS_GIPSVE_API int GS_GIPSVE_DisableSRTPReceive(int ch);

// PCM files: a RIFF WAVE file, or raw signed 16-bit little-endian mono samples at
// 8000 Hz (format 1) or 16000 Hz (format 2).
// PlayPCM plays on the speaker with the channel's playout (which must run).
GS_GIPSVE_API int GS_GIPSVE_PlayPCM(int ch, const char* fileName, int loop, int format,
                                    float volumeScale, int startMs, int stopMs);
GS_GIPSVE_API int GS_GIPSVE_StopPlayingFile(int ch);
// Sends the file in place of the microphone (mixWithMicrophone 0) or mixed with it (1).
GS_GIPSVE_API int GS_GIPSVE_PlayPCMAsMicrophone(int ch, const char* fileName, int loop,
                                                int mixWithMicrophone, int format,
                                                float volumeScale);
GS_GIPSVE_API int GS_GIPSVE_StopPlayingFileAsMicrophone(int ch);

#ifdef __cplusplus
}
static_assert(sizeof(GS_CodecInst) == 52, "codec record is 52 bytes");
#endif
