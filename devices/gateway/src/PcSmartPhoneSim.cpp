// Stand-in for the gateway's device library: one simulated gateway that tests
// plug, unplug and feed events to. Status messages reach the window exactly as
// the library posts them; commands from any thread are recorded.
#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pcsmartphone/PcSmartPhone.h"
#include "platform/hid/hid.h"
#include "platform/messages.h"

// C linkage with default visibility, so the driver can find each function by its plain name.
#define PC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The type is returned by ProcessEvent apart from the bytes, which are copied into the caller's
// buffer.
struct Event {
    int type = 0;
    std::vector<uint8_t> bytes;
};

// The sending thread is kept so tests can count how many distinct threads issued a command.
struct Command {
    uint8_t code;
    std::thread::id thread;
};

// One gateway's state under one mutex. internetOnHook starts true, survives close, and feeds the
// lParam of shorthand events.
struct PcState {
    std::mutex mutex;
    bool attached = false;
    bool open = false;
    int failOpens = 0;
    platform::Handle window = platform::kNoTarget;
    uint32_t message = 0;
    std::deque<Event> events;
    std::vector<Command> commands;
    bool inited = false;
    std::string tag;
    int vendorId = 0, productId = 0;
    bool internetOnHook = true;
};

PcState& State() {
    static PcState state;
    return state;
}

}  // namespace

// A null tag is stored as empty; opening is refused until this has run.
PC_EXPORT int InitDevice(const char* tag, int vendorId, int productId) {
    PcState& s = State();
    std::lock_guard lock(s.mutex);
    s.inited = true;
    s.tag = tag ? tag : "";
    s.vendorId = vendorId;
    s.productId = productId;
    return 1;
}

// Same refusals as a failed open, spending one pending failure per call. On success, wParam 1 is
// posted to the new window while the lock is held.
PC_EXPORT int OpenUsbDevice(uintptr_t window, uint32_t message) {
    PcState& s = State();
    std::lock_guard lock(s.mutex);
    if (!s.attached || !s.inited) return 0;
    if (s.failOpens > 0) {
        --s.failOpens;
        return 0;
    }
    s.open = true;
    s.window = window;
    s.message = message;
    s.events.clear();
    platform::PostMessage(window, message, 1, 0);  // opened
    return 1;
}

// Commands and the init record survive a close.
PC_EXPORT void CloseUsbDevice(void) {
    PcState& s = State();
    std::lock_guard lock(s.mutex);
    s.open = false;
    s.window = platform::kNoTarget;
    s.events.clear();
}

PC_EXPORT int DetectDevice(void) {
    PcState& s = State();
    std::lock_guard lock(s.mutex);
    return s.attached ? 1 : 0;
}

// Pops one event and returns its type, copying at most length bytes. An event with no bytes
// returns its type and leaves buffer untouched. A queued event of type 0 cannot be told from an
// empty queue.
PC_EXPORT int ProcessEvent(uint8_t* buffer, int length) {
    PcState& s = State();
    std::lock_guard lock(s.mutex);
    if (s.events.empty() || !buffer || length <= 0) return 0;
    Event e = std::move(s.events.front());
    s.events.pop_front();
    if (!e.bytes.empty())
        std::memcpy(buffer, e.bytes.data(), std::min<size_t>(e.bytes.size(), size_t(length)));
    return e.type;
}

// Every command is recorded with its thread, even while closed; the return value alone tells
// whether the device was open. Data and length are ignored.
PC_EXPORT int DeviceCommand(uint8_t command, uint8_t*, int) {
    PcState& s = State();
    std::lock_guard lock(s.mutex);
    s.commands.push_back({command, std::this_thread::get_id()});
    return s.open ? 1 : 0;
}

PC_EXPORT void PcSim_Plug(void) {
    {
        PcState& s = State();
        std::lock_guard lock(s.mutex);
        s.attached = true;
    }
    platform::hid::NotifyDeviceChange(platform::hid::kDeviceArrival, 0);
}

// While open, wParam 2 goes to the window before the removal notice; open itself stays set.
PC_EXPORT void PcSim_Unplug(void) {
    {
        PcState& s = State();
        std::lock_guard lock(s.mutex);
        s.attached = false;
        if (s.open) platform::PostMessage(s.window, s.message, 2, 0);  // gone
    }
    platform::hid::NotifyDeviceChange(platform::hid::kDeviceRemoveComplete, 0);
}

PC_EXPORT void PcSim_FailOpens(int count) {
    PcState& s = State();
    std::lock_guard lock(s.mutex);
    s.failOpens = count;
}

// Queues before posting, so a handler reacting to wParam 5 finds the event. Null bytes or a
// non-positive length queue a bytes-less event.
PC_EXPORT int PcSim_PostEvent(int type, const uint8_t* bytes, int length, intptr_t lParam) {
    PcState& s = State();
    std::lock_guard lock(s.mutex);
    if (!s.open) return 0;
    Event e;
    e.type = type;
    if (bytes && length > 0) e.bytes.assign(bytes, bytes + length);
    s.events.push_back(std::move(e));
    return platform::PostMessage(s.window, s.message, 5, lParam) ? 1 : 0;
}

namespace {

// Builds a 256-byte event with bytes 3 and 4 set and any number copied from offset 17. The copy
// limit is 238 bytes, so e[255] stays zero and the number is always terminated. The lock is
// released before PcSim_PostEvent, which locks the same non-recursive mutex again.
int PostShorthand(int type, int byte3, int byte4, const char* number) {
    uint8_t e[256] = {};
    e[3] = uint8_t(byte3);
    e[4] = uint8_t(byte4);
    if (number) std::strncpy(reinterpret_cast<char*>(e + 17), number, sizeof e - 18);
    intptr_t lParam;
    {
        PcState& s = State();
        std::lock_guard lock(s.mutex);
        // lParam 2 marks the internet line's handset on hook, 0 off hook.
        lParam = s.internetOnHook ? 2 : 0;
    }
    return PcSim_PostEvent(type, e, int(sizeof e), lParam);
}

}  // namespace

// Type 3 with the key number in byte 3.
PC_EXPORT int PcSim_PressKey(int number) {
    return PostShorthand(3, number, 0, nullptr);
}

// Type 1; a null number is sent as empty text.
PC_EXPORT int PcSim_CallerId(const char* number) {
    return PostShorthand(1, 0, 0, number ? number : "");
}

// Type 5 with no payload beyond zeros.
PC_EXPORT int PcSim_RingAgain(void) {
    return PostShorthand(5, 0, 0, nullptr);
}

// Byte 4 holds 2 for connected and 1 for off hook; connected and off hook gives 3.
PC_EXPORT int PcSim_LineStatus(int connected, int offHook) {
    return PostShorthand(4, 0, (connected ? 2 : 0) | (offHook ? 1 : 0), nullptr);
}

// The state changes even while closed, so later shorthand events carry it. The message has bit 0
// set for "no event" and bit 1 for on hook: on hook gives 3, off hook gives 1.
PC_EXPORT int PcSim_InternetHandset(int offHook) {
    PcState& s = State();
    std::lock_guard lock(s.mutex);
    s.internetOnHook = !offHook;
    if (!s.open) return 0;
    return platform::PostMessage(s.window, s.message, 5, s.internetOnHook ? 3 : 1) ? 1 : 0;
}

PC_EXPORT int PcSim_PostRaw(uintptr_t wParam, intptr_t lParam) {
    PcState& s = State();
    std::lock_guard lock(s.mutex);
    if (!s.open) return 0;
    return platform::PostMessage(s.window, s.message, wParam, lParam) ? 1 : 0;
}

// A negative command counts everything; a value above 255 never matches a stored byte.
PC_EXPORT int PcSim_CommandCount(int command) {
    PcState& s = State();
    std::lock_guard lock(s.mutex);
    if (command < 0) return int(s.commands.size());
    return int(std::count_if(s.commands.begin(), s.commands.end(),
                             [&](const Command& c) { return c.code == command; }));
}

// Copies up to max codes in arrival order but returns the full count.
PC_EXPORT int PcSim_Commands(uint8_t* out, int max) {
    PcState& s = State();
    std::lock_guard lock(s.mutex);
    for (int i = 0; out && i < max && i < int(s.commands.size()); ++i) out[i] = s.commands[i].code;
    return int(s.commands.size());
}

// Distinct thread ids among records with this code; 0 when it was never sent.
PC_EXPORT int PcSim_CommandThreads(int command) {
    PcState& s = State();
    std::lock_guard lock(s.mutex);
    std::set<std::thread::id> threads;
    for (const auto& c : s.commands)
        if (c.code == command) threads.insert(c.thread);
    return int(threads.size());
}

// The tag is cut to size-1 and terminated.
PC_EXPORT int PcSim_LastInit(char* tag, int size, int* vendorId, int* productId) {
    PcState& s = State();
    std::lock_guard lock(s.mutex);
    if (!s.inited) return 0;
    if (tag && size > 0) {
        const size_t n = std::min(s.tag.size(), size_t(size - 1));
        std::memcpy(tag, s.tag.data(), n);
        tag[n] = '\0';
    }
    if (vendorId) *vendorId = s.vendorId;
    if (productId) *productId = s.productId;
    return 1;
}

PC_EXPORT int PcSim_IsOpen(void) {
    PcState& s = State();
    std::lock_guard lock(s.mutex);
    return s.open ? 1 : 0;
}

// Also puts the internet handset back on hook; the ids stay, hidden because inited is false.
PC_EXPORT void PcSim_Reset(void) {
    PcState& s = State();
    std::lock_guard lock(s.mutex);
    s.attached = s.open = s.inited = false;
    s.internetOnHook = true;
    s.failOpens = 0;
    s.window = platform::kNoTarget;
    s.events.clear();
    s.commands.clear();
    s.tag.clear();
}
