// Stand-in for the cordless phone base's library: one simulated base that tests
// plug, unplug and feed events to; the packets written to it are recorded.
#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hid/hid.h"
#include "platform/messages.h"
#include "wirelessphone/WirelessPhoneModule.h"

// C linkage with default visibility, so the functions can be looked up by their plain names.
#define WP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The state of the single base, guarded by one mutex that every exported function locks. attached
// is plugging and open is the driver's session; queued events and written packets are kept apart.
struct WpState {
    std::mutex mutex;
    bool attached = false;
    bool open = false;
    int failOpens = 0;
    platform::Handle window = platform::kNoTarget;
    uint32_t message = 0;
    std::deque<std::vector<uint8_t>> events;
    std::vector<std::vector<uint8_t>> packets;
    bool inited = false;
    std::string tag;
    int vendorId = 0, productId = 0;
};

// Function-local static: built on first use and shared by every export.
WpState& State() {
    static WpState state;
    return state;
}

}  // namespace

// A null tag is stored as empty. OpenUsbDevice refuses until this has been called.
WP_EXPORT int InitDevice(const char* tag, int vendorId, int productId) {
    WpState& s = State();
    std::lock_guard lock(s.mutex);
    s.inited = true;
    s.tag = tag ? tag : "";
    s.vendorId = vendorId;
    s.productId = productId;
    return 1;
}

// Opening needs both attachment and InitDevice. Each pending failure is spent one per call: after
// WpSim_FailOpens(2) the first two opens return 0 and the third succeeds. Events queued before a
// successful open are dropped.
WP_EXPORT int OpenUsbDevice(uintptr_t window, uint32_t message) {
    WpState& s = State();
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
    return 1;
}

// Packets and the init record are kept, so tests can inspect them after close.
WP_EXPORT void CloseUsbDevice(void) {
    WpState& s = State();
    std::lock_guard lock(s.mutex);
    s.open = false;
    s.window = platform::kNoTarget;
    s.events.clear();
}

// Reports attachment only, whether or not the device is open.
WP_EXPORT int DetectDevice(void) {
    WpState& s = State();
    std::lock_guard lock(s.mutex);
    return s.attached ? 1 : 0;
}

// Pops one event per call and copies at most length bytes; the rest of that event is lost. For
// example, a 4-byte event read with length 2 returns 2 and drops the last two bytes. With no
// event, a null buffer or a non-positive length, nothing is popped.
WP_EXPORT int ReadData(uint8_t* buffer, int length) {
    WpState& s = State();
    std::lock_guard lock(s.mutex);
    if (s.events.empty() || !buffer || length <= 0) return 0;
    std::vector<uint8_t> e = std::move(s.events.front());
    s.events.pop_front();
    const size_t n = std::min(e.size(), size_t(length));
    if (n > 0) std::memcpy(buffer, e.data(), n);
    return int(n);
}

// Records the whole packet only while open.
WP_EXPORT int WriteData(const uint8_t* packet, int length) {
    WpState& s = State();
    std::lock_guard lock(s.mutex);
    if (!s.open || !packet || length <= 0) return 0;
    s.packets.emplace_back(packet, packet + length);
    return length;
}

// The lock is released before the notification, so a handler that calls back into this library
// from it does not wait on the mutex.
WP_EXPORT void WpSim_Plug(void) {
    {
        WpState& s = State();
        std::lock_guard lock(s.mutex);
        s.attached = true;
    }
    platform::hid::NotifyDeviceChange(platform::hid::kDeviceArrival, 0);
}

// Only attachment is cleared; an open device stays open with its queue until CloseUsbDevice.
WP_EXPORT void WpSim_Unplug(void) {
    {
        WpState& s = State();
        std::lock_guard lock(s.mutex);
        s.attached = false;
    }
    platform::hid::NotifyDeviceChange(platform::hid::kDeviceRemoveComplete, 0);
}

// Replaces any remaining count; zero or a negative count makes no open fail.
WP_EXPORT void WpSim_FailOpens(int count) {
    WpState& s = State();
    std::lock_guard lock(s.mutex);
    s.failOpens = count;
}

// The event is queued before the message is posted, so a handler reading on wParam 5 finds it. A
// negative length queues an empty event. If posting fails, 0 is returned but the event stays
// queued.
WP_EXPORT int WpSim_PostEvent(const uint8_t* bytes, int length, intptr_t lParam) {
    WpState& s = State();
    std::lock_guard lock(s.mutex);
    if (!s.open) return 0;
    s.events.emplace_back(bytes, bytes + std::max(length, 0));
    return platform::PostMessage(s.window, s.message, 5, lParam) ? 1 : 0;
}

// Type byte 2 is 1 when lifted and 2 when put down.
WP_EXPORT int WpSim_Hook(int offHook) {
    const uint8_t e[4] = {0, 0, uint8_t(offHook ? 1 : 2), 0};
    return WpSim_PostEvent(e, 4, 0);
}

// The key goes in byte 3, cut to 8 bits.
WP_EXPORT int WpSim_PressKey(int number) {
    const uint8_t e[4] = {0, 0, 3, uint8_t(number)};
    return WpSim_PostEvent(e, 4, 0);
}

WP_EXPORT int WpSim_Talk(void) {
    const uint8_t e[4] = {0, 0, 4, 0};
    return WpSim_PostEvent(e, 4, 0);
}

// Posts the message without queueing, so a read that follows finds nothing new.
WP_EXPORT int WpSim_PostRaw(uintptr_t wParam, intptr_t lParam) {
    WpState& s = State();
    std::lock_guard lock(s.mutex);
    if (!s.open) return 0;
    return platform::PostMessage(s.window, s.message, wParam, lParam) ? 1 : 0;
}

WP_EXPORT int WpSim_PendingEvents(void) {
    WpState& s = State();
    std::lock_guard lock(s.mutex);
    return int(s.events.size());
}

WP_EXPORT int WpSim_PacketCount(void) {
    WpState& s = State();
    std::lock_guard lock(s.mutex);
    return int(s.packets.size());
}

// Returns -1 for an index out of range. Otherwise it copies min(size, max) bytes and returns the
// full size, so a caller can spot truncation or pass a null out to ask the length.
WP_EXPORT int WpSim_Packet(int i, uint8_t* out, int max) {
    WpState& s = State();
    std::lock_guard lock(s.mutex);
    if (i < 0 || i >= int(s.packets.size())) return -1;
    const auto& p = s.packets[size_t(i)];
    if (out) std::memcpy(out, p.data(), std::min(p.size(), size_t(std::max(max, 0))));
    return int(p.size());
}

// The tag is cut to size-1 and terminated: size 4 with tag "abcdef" gives "abc".
WP_EXPORT int WpSim_LastInit(char* tag, int size, int* vendorId, int* productId) {
    WpState& s = State();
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

WP_EXPORT int WpSim_IsOpen(void) {
    WpState& s = State();
    std::lock_guard lock(s.mutex);
    return s.open ? 1 : 0;
}

// The ids are left as they are, but with inited false, WpSim_LastInit returns 0 and does not
// report them.
WP_EXPORT void WpSim_Reset(void) {
    WpState& s = State();
    std::lock_guard lock(s.mutex);
    s.attached = s.open = s.inited = false;
    s.failOpens = 0;
    s.window = platform::kNoTarget;
    s.events.clear();
    s.packets.clear();
    s.tag.clear();
}
