// Stand-in for the TigerJet phone library: one simulated device at a time
// with controller registers, a line-interface chip, a scanned keypad, a hook
// switch, a buzzer and a serial digit display, driven from tests.
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/hid/simulator.h"
#include "platform/messages.h"
#include "tjipsys/TjIpSys.h"
#include "tjipsys/TjSim.h"

#define TJ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One queued line-chip event. Register-18 reads latch these into the direct registers one per
// read, oldest first.
struct LineEvent {
    bool hook;
    int value;  // hook: 1 off hook; tone: the chip's code
};

// The whole simulated device and its test controls. S() holds the single instance, and every
// exported entry point below locks mutex before touching any field.
struct Sim {
    std::mutex mutex;
    platform::Handle window = platform::kNoTarget;
    int productId = 0;  // 0: nothing plugged
    std::shared_ptr<platform::hid::SimulatedDevice> hid;

    // Controller registers. ReadReg reshapes reads of 17, 18, 26, 10 and 0xC0 from simulated
    // hardware; every other register reads back the last byte written.
    uint8_t reg[256] = {};
    // Line-chip direct registers. Tests write them through kTjWriteDirect, and register-18 reads
    // fill 19, 20, 24 and 68 when they latch a line event.
    uint8_t direct[256] = {};
    uint16_t indirect[256] = {};
    // Direct-register numbers whose kTjWriteDirect calls return 0 and store nothing;
    // TjSim_FailDirectWrite edits the set.
    std::set<int> failingDirect;

    std::deque<LineEvent> lineEvents;
    std::deque<int> pciEvents;
    bool lineOffHook = false;

    int keyRow = -1;  // row pattern of the pressed keypad key
    int keyNibble = 0xF;
    // Matching keypad reads left before the key is released; the key is still reported on the read
    // that releases it.
    int keyHoldReads = 0;

    bool handsetUp = false;
    bool buzzerFitted = true;
    bool displayFitted = true;

    // Display decoding.
    uint8_t lastDisplayWrite = 0;
    // True between a start write (0x3D) and an end write (0x3F) on register 10; clocked bits are
    // collected only while it is set.
    bool inTransfer = false;
    std::vector<int> bits;
    // One segment byte per display place, filled by DecodeTransfer and turned into characters by
    // TjSim_DisplayText.
    uint8_t segments[14] = {};

    int mixerOpenResult = 1;
    std::map<int, int> commandCounts;
    std::vector<std::pair<int, int>> controllerWrites;

    // Clears registers, pending input, the held key and any half-received display transfer. Fit
    // flags, handset, failing writes, command counts, the mixer result, productId and
    // lastDisplayWrite are kept.
    void ResetDevice() {
        std::memset(reg, 0, sizeof(reg));
        std::memset(direct, 0, sizeof(direct));
        std::memset(indirect, 0, sizeof(indirect));
        std::memset(segments, 0, sizeof(segments));
        lineEvents.clear();
        pciEvents.clear();
        keyRow = -1;
        bits.clear();
        inTransfer = false;
        controllerWrites.clear();
    }
};

Sim& S() {
    static Sim sim;
    return sim;
}

// Decodes a finished transfer: 3 header bits that must be 101, then 6 address bits, then 8-bit
// segment bytes for consecutive places. A trailing partial byte is ignored.
void DecodeTransfer(Sim& s) {
    // Reads n collected bits starting at from, most significant first.
    auto take = [&](size_t from, int n) {
        int v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | s.bits[from + i];
        return v;
    };
    if (s.bits.size() < 9 || take(0, 3) != 0b101) return;  // commands change no digits
    // Half the 6-bit address is the first place. For example, address 000100 gives place 2, so a
    // 25-bit transfer fills places 2 and 3; bytes past place 13 are dropped.
    int position = take(3, 6) / 2;
    for (size_t at = 9; at + 8 <= s.bits.size() && position < 14; at += 8, ++position) {
        s.segments[position] = static_cast<uint8_t>(take(at, 8));
    }
}

// Turns the byte sequence written to register 10 into transfer bits. A clock edge is a write equal
// to the previous write plus bit 0x08, and its data bit is 0x20.
void DisplayWrite(Sim& s, uint8_t v) {
    const uint8_t prev = s.lastDisplayWrite;
    s.lastDisplayWrite = v;
    // Only edges from 0x15 or 0x35 count, and this test comes first. So 0x3D written right after
    // 0x35 is a 1 bit, and 0x3D starts a transfer only after any other byte.
    if ((v & 0x08) && (prev == 0x15 || prev == 0x35) && (v & ~0x08) == prev) {
        if (s.inTransfer) s.bits.push_back((v & 0x20) ? 1 : 0);
        return;
    }
    if (v == 0x3D) {
        s.inTransfer = true;
        // A new start drops bits of an unfinished transfer.
        s.bits.clear();
    } else if (v == 0x3F && s.inTransfer) {
        s.inTransfer = false;
        DecodeTransfer(s);
    }
}

// Logs each write, feeds register 10 into the display decoder when one is fitted, then stores the
// byte; it never fails.
bool WriteReg(Sim& s, int r, uint8_t v) {
    s.controllerWrites.emplace_back(r, v);
    // Decoding compares against lastDisplayWrite, not reg[10], so the order relative to the store
    // below does not matter to it.
    if (r == 10 && s.displayFitted) DisplayWrite(s, v);
    s.reg[r & 0xFF] = v;
    return true;
}

uint8_t ReadReg(Sim& s, int r) {
    switch (r) {
        // Bit 0x80 clear means a line event was just latched; set means the chip has nothing
        // pending. Each read consumes at most one event.
        case 18: {
            uint8_t v = s.reg[18];
            const bool lineChip = !s.lineEvents.empty();
            if (lineChip) {
                // Latch the next line event into the chip's interrupt registers.
                const LineEvent e = s.lineEvents.front();
                s.lineEvents.pop_front();
                if (e.hook) {
                    s.lineOffHook = e.value != 0;
                    s.direct[19] = 0x01;
                    s.direct[68] = s.lineOffHook ? 1 : 0;
                } else {
                    s.direct[20] = 0x01;
                    s.direct[24] = static_cast<uint8_t>(0x10 | (e.value & 0x0F));
                }
                return static_cast<uint8_t>(v & ~0x80);
            }
            return static_cast<uint8_t>(v | 0x80);
        }
        case 0xC0: {
            // The keypad answers only while register 18's low five bits select the held key's row;
            // other rows and idle reads give 0xFF.
            if (s.keyRow >= 0 && (s.reg[18] & 0x1F) == s.keyRow) {
                // Post-decrement: with holdReads 2, the matching reads see 2, 1, 0. The key is
                // reported three times, and the third read releases it.
                if (s.keyHoldReads-- <= 0) s.keyRow = -1;
                return static_cast<uint8_t>(0xF0 | s.keyNibble);
            }
            return 0xFF;
        }
        case 17:
            // Bit 0x08 always mirrors the handset hook, whatever was written there.
            return static_cast<uint8_t>((s.reg[17] & ~0x08) | (s.handsetUp ? 0x08 : 0));
        case 26:
            // Bit 0x02 reads set only while a buzzer is fitted and the last write was 3; otherwise
            // it reads clear.
            return s.buzzerFitted && s.reg[26] == 3 ? static_cast<uint8_t>(s.reg[26] | 0x02)
                                                    : static_cast<uint8_t>(s.reg[26] & ~0x02);
        case 10:
            // A fitted display answers with bits 0x28 forced on; without one, the raw byte comes
            // back.
            return s.displayFitted ? static_cast<uint8_t>(s.reg[10] | 0x28) : s.reg[10];
        default:
            return s.reg[r & 0xFF];
    }
}

// Returns 0 for a missing transfer, a missing buffer, a zero count or an unknown request, and 1
// otherwise.
int Transfer(Sim& s, TjRegisterTransfer* t) {
    if (!t || !t->buffer || t->count == 0) return 0;
    // A stream write stores each buffer byte in order to the same register, so register 10 can
    // receive a whole display sequence in one call.
    if (t->request == kTjRequestStream && t->direction == 0) {
        for (uint16_t i = 0; i < t->count; ++i) WriteReg(s, t->reg, t->buffer[i]);
        return 1;
    }
    if (t->request != kTjRequestRegister) return 0;
    if (t->direction == 1) {
        // Register requests move only buffer[0]; count beyond 1 is ignored.
        t->buffer[0] = ReadReg(s, t->reg);
    } else {
        WriteReg(s, t->reg, t->buffer[0]);
    }
    return 1;
}

}  // namespace

// The library's single entry point. It locks the simulator for the whole call, and most device
// commands return 0 while nothing is plugged.
TJ_EXPORT int TjIpSysCall(int command, intptr_t param, void* data) {
    Sim& s = S();
    std::lock_guard lock(s.mutex);
    // Counted before any check, so failing and unknown commands show up in TjSim_CommandCount too.
    ++s.commandCounts[command];
    const bool device = s.productId != 0;
    switch (command) {
        case kTjNotifyWindow:
            s.window = static_cast<platform::Handle>(param);
            return 1;
        case kTjStopNotify:
            s.window = platform::kNoTarget;
            return 1;
        case kTjReadDeviceRecord:
            if (!data) return 0;
            // The record is zeroed and given the product id even when nothing is plugged; only the
            // return value tells the caller there is no device.
            std::memset(data, 0, sizeof(TjDeviceRecord));
            static_cast<TjDeviceRecord*>(data)->productId = s.productId;
            return device ? 1 : 0;
        case kTjRegisterTransfer:
            return device ? Transfer(s, static_cast<TjRegisterTransfer*>(data)) : 0;
        case kTjReadDirect:
            if (!device || !data) return 0;
            *static_cast<uint8_t*>(data) = s.direct[param & 0xFF];
            return 1;
        case kTjWriteDirect:
            if (!device || s.failingDirect.count(static_cast<int>(param))) return 0;
            // The byte to write travels in the data pointer's value itself, truncated to 8 bits.
            s.direct[param & 0xFF] = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(data));
            // Writing an interrupt register back clears it.
            if (param == 19 || param == 20) s.direct[param] = 0;
            return 1;
        case kTjWriteIndirect:
            if (!device) return 0;
            s.indirect[param & 0xFF] = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(data));
            return 1;
        case kTjNextPciEvent:
            if (!device || s.pciEvents.empty() || !data) return 0;
            *static_cast<int32_t*>(data) = s.pciEvents.front();
            s.pciEvents.pop_front();
            return 1;
        case kTjOpenMixer:
            // Needs no plugged device; it returns whatever TjSim_SetMixerOpenResult last set (1
            // after Reset).
            return s.mixerOpenResult;
        default:
            // Unknown commands succeed without effect.
            return 1;
    }
}

// --- controls for tests ------------------------------------------------------

TJ_EXPORT void TjSim_Plug(int productId) {
    Sim& s = S();
    platform::Handle window;
    {
        std::lock_guard lock(s.mutex);
        // Plugging always starts from cleared registers, even when a device was already present.
        s.ResetDevice();
        s.productId = productId;
        s.hid = platform::hid::DeviceSimulator().Plug(0x06E6, static_cast<uint16_t>(productId), 1,
                                                      9, false);
        window = s.window;
    }
    // The window is read under the lock and the arrival is posted after releasing it; nothing is
    // posted while no window is registered.
    if (window) platform::PostMessage(window, kTjMsgArrived, 0, productId);
}

TJ_EXPORT void TjSim_Unplug(void) {
    Sim& s = S();
    platform::Handle window;
    int productId;
    std::shared_ptr<platform::hid::SimulatedDevice> hid;
    {
        // Register contents are left as they are; the next Plug clears them.
        std::lock_guard lock(s.mutex);
        productId = s.productId;
        s.productId = 0;
        hid = std::move(s.hid);
        window = s.window;
    }
    if (hid) platform::hid::DeviceSimulator().Unplug(hid, false);
    // No removal is posted when nothing was plugged.
    if (window && productId) platform::PostMessage(window, kTjMsgRemoved, 0, productId);
}

TJ_EXPORT void TjSim_AnnounceRemoval(int productId) {
    Sim& s = S();
    std::lock_guard lock(s.mutex);
    if (s.window) platform::PostMessage(s.window, kTjMsgRemoved, 0, productId);
}

TJ_EXPORT void TjSim_PressKeypad(int rowPattern, int columnNibble, int holdReads) {
    Sim& s = S();
    std::lock_guard lock(s.mutex);
    // Only one key can be held, so a new press replaces any earlier one.
    s.keyRow = rowPattern;
    s.keyNibble = columnNibble & 0x0F;
    s.keyHoldReads = holdReads;
}

TJ_EXPORT void TjSim_LineTone(int code) {
    Sim& s = S();
    std::lock_guard lock(s.mutex);
    s.lineEvents.push_back({false, code});
}

TJ_EXPORT void TjSim_LineHook(int offHook) {
    Sim& s = S();
    std::lock_guard lock(s.mutex);
    s.lineEvents.push_back({true, offHook});
}

TJ_EXPORT void TjSim_PciEvent(int event) {
    Sim& s = S();
    std::lock_guard lock(s.mutex);
    s.pciEvents.push_back(event);
}

TJ_EXPORT void TjSim_Handset(int up) {
    Sim& s = S();
    std::lock_guard lock(s.mutex);
    s.handsetUp = up != 0;
}

TJ_EXPORT int TjSim_Usage(int usage) {
    Sim& s = S();
    std::lock_guard lock(s.mutex);
    // Returns 0 without a window or a plugged device, otherwise whether the post succeeded.
    if (!s.window || !s.productId) return 0;
    return platform::PostMessage(s.window, kTjMsgKey, static_cast<uintptr_t>(usage), 0) ? 1 : 0;
}

TJ_EXPORT int TjSim_Reg(int r) {
    Sim& s = S();
    std::lock_guard lock(s.mutex);
    return s.reg[r & 0xFF];
}

TJ_EXPORT int TjSim_Direct(int r) {
    Sim& s = S();
    std::lock_guard lock(s.mutex);
    return s.direct[r & 0xFF];
}

TJ_EXPORT int TjSim_Indirect(int r) {
    Sim& s = S();
    std::lock_guard lock(s.mutex);
    return s.indirect[r & 0xFF];
}

TJ_EXPORT void TjSim_FailDirectWrite(int r, int fail) {
    Sim& s = S();
    std::lock_guard lock(s.mutex);
    if (fail) {
        s.failingDirect.insert(r);
    } else {
        s.failingDirect.erase(r);
    }
}

TJ_EXPORT void TjSim_Fit(int buzzer, int display) {
    Sim& s = S();
    std::lock_guard lock(s.mutex);
    s.buzzerFitted = buzzer != 0;
    s.displayFitted = display != 0;
}

TJ_EXPORT void TjSim_SetMixerOpenResult(int result) {
    Sim& s = S();
    std::lock_guard lock(s.mutex);
    s.mixerOpenResult = result;
}

TJ_EXPORT int TjSim_CommandCount(int command) {
    Sim& s = S();
    std::lock_guard lock(s.mutex);
    // A command never sent reads as 0.
    return s.commandCounts[command];
}

TJ_EXPORT int TjSim_Ringing(void) {
    Sim& s = S();
    std::lock_guard lock(s.mutex);
    // The checks run in order, and any one of them reports ringing.
    if (s.productId == 0) return 0;
    if (s.direct[64] == 0x44) return 1;                       // line chip ringing mode
    if ((s.reg[19] & 0x20) && !(s.reg[18] & 0x20)) return 1;  // keypad ringer line low
    if (s.reg[26] == 9) return 1;                             // buzzer on
    return 0;
}

// The digits on the display, ' ' for blank, '?' for an unknown pattern.
TJ_EXPORT void TjSim_DisplayText(char* out15) {
    // A place shows digit d only when its segment byte, with bit 0x10 cleared, equals kCodes[d].
    static constexpr uint8_t kCodes[10] = {0xAF, 0xA0, 0x6D, 0x4F, 0xC6,
                                           0xCB, 0xEB, 0x8E, 0xEF, 0xCF};
    Sim& s = S();
    std::lock_guard lock(s.mutex);
    for (int p = 0; p < 14; ++p) {
        const uint8_t code = static_cast<uint8_t>(s.segments[p] & ~0x10);
        // An all-zero pattern is a blank, and a byte matching no entry stays '?'.
        char c = code == 0 ? ' ' : '?';
        for (int d = 0; d < 10; ++d) {
            if (kCodes[d] == code) c = static_cast<char>('0' + d);
        }
        out15[p] = c;
    }
    // out15 must have room for 14 places plus the terminator.
    out15[14] = '\0';
}

TJ_EXPORT void TjSim_Reset(void) {
    Sim& s = S();
    std::lock_guard lock(s.mutex);
    // Leaves the plugged product, the simulated HID device and the notify window in place; it
    // clears counts and failures and restores the defaults that tests can change.
    s.ResetDevice();
    s.commandCounts.clear();
    s.failingDirect.clear();
    s.mixerOpenResult = 1;
    s.handsetUp = false;
    s.buzzerFitted = true;
    s.displayFitted = true;
}
