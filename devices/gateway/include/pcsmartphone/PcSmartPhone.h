// The two-line gateway's device library: the calls the gateway driver makes,
// and the controls tests use to drive the simulated gateway.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// --- library calls -------------------------------------------------------
typedef int (*PcSmartPhone_InitDevice)(const char* tag, int vendorId, int productId);
// True when open; afterwards status messages are posted to the window.
typedef int (*PcSmartPhone_OpenUsbDevice)(uintptr_t window, uint32_t message);
typedef void (*PcSmartPhone_CloseUsbDevice)(void);
// Non-zero while a gateway is attached.
typedef int (*PcSmartPhone_DetectDevice)(void);
// Fills buffer with the next event (at most length bytes); its type, 0 when none.
typedef int (*PcSmartPhone_ProcessEvent)(uint8_t* buffer, int length);
typedef int (*PcSmartPhone_DeviceCommand)(uint8_t command, uint8_t* data, int length);

// --- simulator controls ----------------------------------------------------
// Attaches or detaches the gateway and announces a device change.
void PcSim_Plug(void);
void PcSim_Unplug(void);
// The next `count` opens fail.
void PcSim_FailOpens(int count);
// Queues an event of `type` with `length` bytes and posts the status message
// (wParam 5, lParam) to the window. 0 when the device is not open.
int PcSim_PostEvent(int type, const uint8_t* bytes, int length, intptr_t lParam);
// Shorthands for what a person does at the gateway; each posts one status
// message whose lParam carries the internet line's handset (bit 1 set: on hook).
// The key number as the gateway counts: 0-9, 10 '0', 11 '*', 12 '#'.
int PcSim_PressKey(int number);
int PcSim_CallerId(const char* number);
int PcSim_RingAgain(void);
// Telephone line connected / its handset off hook (status event).
int PcSim_LineStatus(int connected, int offHook);
// The internet line's handset: reported without an event (lParam bit 0 set).
int PcSim_InternetHandset(int offHook);
// Posts a status message with any wParam/lParam, queueing nothing.
int PcSim_PostRaw(uintptr_t wParam, intptr_t lParam);
// How many times `command` was received; -1: all commands.
int PcSim_CommandCount(int command);
// The received command bytes in order; returns the total count.
int PcSim_Commands(uint8_t* out, int max);
// Distinct threads that sent `command`.
int PcSim_CommandThreads(int command);
// The last InitDevice arguments; 0 when never called.
int PcSim_LastInit(char* tag, int size, int* vendorId, int* productId);
int PcSim_IsOpen(void);
// Forgets everything: detached, closed, no commands.
void PcSim_Reset(void);

#ifdef __cplusplus
}
#endif
