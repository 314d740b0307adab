// The USB handset's library: its one control call and callback, and the
// controls tests use to drive the simulated handset.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Called from the library's own thread with an event code, its value (a
// number, or for text events the address of a text valid during the call)
// and the context given when opening.
typedef void (*YL_Callback)(int32_t code, intptr_t value, uintptr_t context);

// code 0 opens: input = the callback, input length = the context. 0xFFFF closes.
// Non-zero on success. *device is set by the open and used by every later call.
typedef int (*UsbHandset_DeviceIoControl)(int32_t code, const void* input, intptr_t inputLength,
                                          void* output, int32_t outputLength, void** device);

// --- simulator controls ----------------------------------------------------
// Plug in or pull out the handset; pulling it out while open reports error
// 1167 through the callback.
void YlSim_Plug(void);
void YlSim_Unplug(void);
void YlSim_FailOpens(int count);
// Delivers a callback from the library's thread (only while open). The text
// form passes the address of a copy of text as the value; a null text passes 0.
int YlSim_Callback(int32_t code, intptr_t value);
int YlSim_CallbackText(int32_t code, const char* text);
// Shorthands: handset off hook / on hook, a key press (its value as the
// handset reports it), the dialled-number buffer.
int YlSim_Hook(int offHook);
int YlSim_PressKey(intptr_t value);
int YlSim_KeyBuffer(const char* text);
// Waits until every queued callback has been delivered.
void YlSim_WaitIdle(void);
// Control codes received, in order (failed calls included); the total count.
int YlSim_Controls(int32_t* codes, int max);
// Input text of the last call with `code`; its length, -1 when none.
int YlSim_LastText(int32_t code, char* out, int size);
int YlSim_IsOpen(void);
// Value the simulated handset hands back for control code 0x1009.
void YlSim_SetStateByte(uint8_t value);
void YlSim_Reset(void);

#ifdef __cplusplus
}
#endif
