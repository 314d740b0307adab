#pragma once
// Controls of the simulated TigerJet library, for tests.

extern "C" {
void TjSim_Reset(void);
// Plugs a device with this product id (announced with message 0x590), or unplugs it (0x591).
void TjSim_Plug(int productId);
void TjSim_Unplug(void);
// Posts a removal notice for any product id without unplugging anything.
void TjSim_AnnounceRemoval(int productId);
// Holds a keypad key: row pattern (0x1E, 0x1D, 0x17, 0x0F) and column nibble,
// released after that row was read holdReads more times.
void TjSim_PressKeypad(int rowPattern, int columnNibble, int holdReads);
// Line-interface chip events: a touch-tone code, or a hook change.
void TjSim_LineTone(int code);
void TjSim_LineHook(int offHook);
void TjSim_PciEvent(int event);
// Hook switch of the HID handset (register 17 bit 0x08).
void TjSim_Handset(int up);
// Posts a key as a HID telephony usage (message 0x592).
int TjSim_Usage(int usage);
int TjSim_Reg(int reg);
int TjSim_Direct(int reg);
int TjSim_Indirect(int reg);
void TjSim_FailDirectWrite(int reg, int fail);
void TjSim_Fit(int buzzer, int display);
void TjSim_SetMixerOpenResult(int result);
int TjSim_CommandCount(int command);
// 1 while the device's ringer sounds (line chip, keypad ringer line or buzzer).
int TjSim_Ringing(void);
// The 14 display places as digits, ' ' blank.
void TjSim_DisplayText(char* out15);
}

inline constexpr const char* kTjIpSysLibrary = "libTjIpSys.so";
