#pragma once
// Pelkomora: the USB phone library. Finds the USB phones that are plugged in,
// keeps one of them active and posts its keys and its arrival or departure to
// the host's window (a platform message target):
//   0x931 PHONE_MSG_KEY      wParam = key character, lParam = 0
//   0x932 PHONE_MSG_ARRIVAL  wParam = 1, lParam = wave-in << 16 | wave-out (0xFFFF: none)
//                            wParam = 0, lParam = 0 when a phone left
// Key characters: '0'-'9', '*', '#', 'P' pick up, 'Q' hang up, 'T' talk/OK,
// 'U' redial, 'V' clear, '&' up, '(' down.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { PHONE_MSG_KEY = 0x931, PHONE_MSG_ARRIVAL = 0x932 };

// 0, or -1 when the handle is not a message target.
int InitPelkomora(uintptr_t hostWindow);
void UninitPelkomora(void);
int GetAmountOfPhones(void);
// -1 when no phone is active.
int16_t GetActivePhoneIndex(void);
// Only the low 16 bits count, taken as signed; out-of-range values are ignored.
void SetActivePhoneIndex(int index);
void RefreshActualPhoneList(void);
// Sound device numbers of the active phone, -1 when none.
int GetWaveOutDeviceID(void);
int GetWaveInDeviceID(void);
// State 2 rings the active phone with the PelkomoraRingRequest at param; any
// other state stops the ring. -1 without an active phone, else 1 when the
// phone sounds the ring itself, 0 otherwise.
int ChageIntoState(int state, void* param);
// 1 and the active phone's USB ids, or 0 (nothing written) without one.
int GetDeviceID(int* vendorId, int* productId);

#pragma pack(push, 1)
typedef struct PelkomoraRingRequest {
    int16_t Repeat;  // number of plays
    char Path[260];  // WAV file, NUL-terminated
} PelkomoraRingRequest;
#pragma pack(pop)

#ifdef __cplusplus
}
static_assert(sizeof(PelkomoraRingRequest) == 262);
#endif
