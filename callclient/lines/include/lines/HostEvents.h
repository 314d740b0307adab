// Records of the call events handed to the host's event callback:
// little-endian, packed, valid only during the callback.
#pragma once

#include <bit>
#include <cstdint>

namespace morvandel {

enum : int32_t {
    LE_WaitLocalAnswer = 4,
    LE_WaitRemoteAnswer = 5,
    LE_TalkEnd = 6,
    LE_TalkStart = 7,
    LE_RemoteDtmf = 8,
    LE_CallAdmitted = 9,
    LE_NotifyCallin = 16,
    LE_ModeChangeRequest = 21,
    LE_ModeChangeResult = 22,
};

// The records are native structures on a little-endian machine.
static_assert(std::endian::native == std::endian::little);

#pragma pack(push, 1)
struct TCallInfo {
    int32_t CallerId;
    char CallerText[64];
    char CallerNumber[32];
    char CalledNumber[32];
    uint8_t CallModel;  // only in event 4
};
static_assert(sizeof(TCallInfo) == 133);
constexpr int32_t kCallInfoSize = 133;
constexpr int32_t kCallInfoNoModelSize = 132;

struct TWaitRemoteAnswerRec {
    uint8_t CallModel;
};
static_assert(sizeof(TWaitRemoteAnswerRec) == 1);

struct TTalkEndRec {
    int32_t Reason;
};
static_assert(sizeof(TTalkEndRec) == 4);

struct TRemoteDtmfRec {
    uint8_t Key;
};
static_assert(sizeof(TRemoteDtmfRec) == 1);

struct TCallAdmittedRec {
    int32_t AccountValue;
    int32_t AdmitValue;
};
static_assert(sizeof(TCallAdmittedRec) == 8);

struct TModeDescriptor {
    uint8_t CodecStyle;
    uint8_t PacketTime;
    uint8_t Vad;
    uint8_t Srtp;
};
static_assert(sizeof(TModeDescriptor) == 4);

struct TModeChangeResultRec {
    uint8_t Accepted;
    TModeDescriptor Mode;
};
static_assert(sizeof(TModeChangeResultRec) == 5);
#pragma pack(pop)

}  // namespace morvandel
