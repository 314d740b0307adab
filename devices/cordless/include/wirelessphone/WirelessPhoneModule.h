// The cordless phone base's device library: the calls the cordless driver
// makes, and the controls tests use to drive the simulated base.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// --- library calls -------------------------------------------------------
typedef int (*WirelessPhone_InitDevice)(const char* tag, int vendorId, int productId);
typedef int (*WirelessPhone_OpenUsbDevice)(uintptr_t window, uint32_t message);
typedef void (*WirelessPhone_CloseUsbDevice)(void);
typedef int (*WirelessPhone_DetectDevice)(void);
// Fills buffer with the next event; the number of bytes stored (0 when none).
typedef int (*WirelessPhone_ReadData)(uint8_t* buffer, int length);
typedef int (*WirelessPhone_WriteData)(const uint8_t* packet, int length);

// --- simulator controls ----------------------------------------------------
void WpSim_Plug(void);
void WpSim_Unplug(void);
void WpSim_FailOpens(int count);
// Queues an event of `length` bytes (byte 2 type, byte 3 key) and posts the
// status message (wParam 5, lParam) to the window. 0 when not open.
int WpSim_PostEvent(const uint8_t* bytes, int length, intptr_t lParam);
int WpSim_PostRaw(uintptr_t wParam, intptr_t lParam);
// Shorthands: the handset picked up / put down, a key (0-9, 10 '*', 11 '#'),
// the talk key.
int WpSim_Hook(int offHook);
int WpSim_PressKey(int number);
int WpSim_Talk(void);
// Events queued and not read yet.
int WpSim_PendingEvents(void);
// Packets written so far; packet i copied into out (at most max bytes), its length returned.
int WpSim_PacketCount(void);
int WpSim_Packet(int i, uint8_t* out, int max);
int WpSim_LastInit(char* tag, int size, int* vendorId, int* productId);
int WpSim_IsOpen(void);
void WpSim_Reset(void);

#ifdef __cplusplus
}
#endif
