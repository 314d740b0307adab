// Stand-in for the USB handset library: one simulated handset. Like the real
// library it reports through the callback from its own thread, started at
// open and joined at close; tests queue the callbacks it delivers.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "usbhandset/UsbHandset.h"

#define YL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One queued callback. The text is an owned copy, so its address stays valid while the callback
// runs. nullText forces the value to 0.
struct Pending {
    int32_t code;
    intptr_t value;
    std::optional<std::string> text;
    bool nullText = false;
};

// The single simulated handset, returned by State(). Every entry point locks mutex, and cv wakes
// both the delivery thread and YlSim_WaitIdle.
struct YlState {
    std::mutex mutex;
    std::condition_variable cv;
    bool attached = false;
    bool open = false;
    int failOpens = 0;
    YL_Callback callback = nullptr;
    uintptr_t context = 0;
    // Byte returned by control 0x1009; Reset restores 0x5A.
    uint8_t stateByte = 0x5A;
    // Only its address matters: open hands it out as the device handle, and later calls must pass
    // it back.
    int handleTag = 0;
    std::deque<Pending> pending;
    // True while a callback runs with the lock released; it keeps YlSim_WaitIdle waiting until the
    // callback has returned.
    bool delivering = false;
    bool stopping = false;
    std::thread thread;
    // For tests; bounded, since the program tries an open every second all day.
    std::vector<int32_t> controls;
    std::map<int32_t, std::string> texts;

    ~YlState() { Stop(); }

    // Delivery loop. stopping is checked before the queue, so callbacks still queued at close are
    // dropped. The callback is copied under the lock and called without it, so it can call back
    // into the library.
    void Run() {
        std::unique_lock lock(mutex);
        for (;;) {
            cv.wait(lock, [this] { return stopping || !pending.empty(); });
            if (stopping) break;
            Pending p = std::move(pending.front());
            pending.pop_front();
            delivering = true;
            YL_Callback cb = callback;
            const uintptr_t ctx = context;
            lock.unlock();
            intptr_t value = p.value;
            // The text address points into p, which dies at the end of this pass, so it is valid
            // only during the call.
            if (p.text) value = reinterpret_cast<intptr_t>(p.text->c_str());
            if (p.nullText) value = 0;
            if (cb) cb(p.code, value, ctx);
            lock.lock();
            delivering = false;
            cv.notify_all();
        }
        delivering = false;
        cv.notify_all();
    }

    // Joins the callback thread; the lock must not be held.
    void Stop() {
        std::thread t;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            t = std::move(thread);
        }
        cv.notify_all();
        if (t.joinable()) t.join();
        std::lock_guard lock(mutex);
        stopping = false;
        pending.clear();
    }

    void Record(int32_t code) {
        // Caps the log at 65536 codes; later codes still count toward nothing.
        if (controls.size() < 65536) controls.push_back(code);
    }

    void Queue(Pending p) {
        pending.push_back(std::move(p));
        cv.notify_all();
    }
};

YlState& State() {
    static YlState state;
    return state;
}

}  // namespace

YL_EXPORT int YL_DeviceIoControl(int32_t code, const void* input, intptr_t inputLength,
                                 void* output, int32_t outputLength, void** device) {
    YlState& s = State();
    // Close succeeds only with the handle open returned. open is cleared before the thread is
    // joined, so no new callback can be queued in between.
    if (code == 0xFFFF) {
        {
            std::lock_guard lock(s.mutex);
            s.Record(code);
            if (!s.open || !device || *device != &s.handleTag) return 0;
            s.open = false;
            *device = nullptr;
        }
        s.Stop();
        return 1;
    }
    std::lock_guard lock(s.mutex);
    s.Record(code);
    if (code == 0) {
        // Open fails without a handle pointer or callback, while unplugged, or when already open.
        // Each failed attempt still counts toward failOpens.
        if (!device || !input || !s.attached || s.open) return 0;
        if (s.failOpens > 0) {
            --s.failOpens;
            return 0;
        }
        s.open = true;
        s.callback = reinterpret_cast<YL_Callback>(const_cast<void*>(input));
        // The context is the input length reinterpreted, and it is passed back to every callback.
        s.context = uintptr_t(inputLength);
        *device = &s.handleTag;
        s.stopping = false;
        s.thread = std::thread([&s] { s.Run(); });
        // What the handset says about itself right after opening.
        s.Queue({0, 0x0102, std::nullopt});
        s.Queue({1, 0, std::string("YL-SIM-0001")});
        return 1;
    }
    // Every other code needs an open handset and the matching handle.
    if (!s.open || !device || *device != &s.handleTag) return 0;
    if (input && inputLength > 0) {
        // The input is stored even if the 0x1009 output check below then fails.
        s.texts[code].assign(static_cast<const char*>(input), size_t(inputLength));
    } else {
        s.texts[code].clear();
    }
    if (code == 0x1009) {
        if (!output || outputLength < 1) return 0;
        *static_cast<uint8_t*>(output) = s.stateByte;
    }
    return 1;
}

YL_EXPORT void YlSim_Plug(void) {
    YlState& s = State();
    std::lock_guard lock(s.mutex);
    s.attached = true;
}

YL_EXPORT void YlSim_Unplug(void) {
    YlState& s = State();
    std::lock_guard lock(s.mutex);
    s.attached = false;
    // Unplugging while open only reports the error; the handset stays open until it is closed.
    if (s.open) s.Queue({-1, 1167, std::nullopt});  // the device is not connected
}

YL_EXPORT void YlSim_FailOpens(int count) {
    YlState& s = State();
    std::lock_guard lock(s.mutex);
    s.failOpens = count;
}

YL_EXPORT int YlSim_Callback(int32_t code, intptr_t value) {
    YlState& s = State();
    std::lock_guard lock(s.mutex);
    if (!s.open) return 0;
    s.Queue({code, value, std::nullopt});
    return 1;
}

YL_EXPORT int YlSim_CallbackText(int32_t code, const char* text) {
    YlState& s = State();
    std::lock_guard lock(s.mutex);
    if (!s.open) return 0;
    Pending p{code, 0, std::nullopt};
    if (text) {
        p.text = std::string(text);
    } else {
        p.nullText = true;
    }
    s.Queue(std::move(p));
    return 1;
}

YL_EXPORT int YlSim_Hook(int offHook) {
    return YlSim_Callback(offHook ? 12 : 13, 0);
}

YL_EXPORT int YlSim_PressKey(intptr_t value) {
    return YlSim_Callback(11, value);
}

YL_EXPORT int YlSim_KeyBuffer(const char* text) {
    return YlSim_CallbackText(10, text);
}

YL_EXPORT void YlSim_WaitIdle(void) {
    YlState& s = State();
    std::unique_lock lock(s.mutex);
    // Returns at once when no delivery thread exists.
    s.cv.wait(lock, [&] { return !s.thread.joinable() || (s.pending.empty() && !s.delivering); });
}

YL_EXPORT int YlSim_Controls(int32_t* codes, int max) {
    YlState& s = State();
    std::lock_guard lock(s.mutex);
    // Copies at most max codes but returns the full count, so a caller can size a second call.
    for (int i = 0; codes && i < max && i < int(s.controls.size()); ++i) codes[i] = s.controls[i];
    return int(s.controls.size());
}

YL_EXPORT int YlSim_LastText(int32_t code, char* out, int size) {
    YlState& s = State();
    std::lock_guard lock(s.mutex);
    auto it = s.texts.find(code);
    if (it == s.texts.end()) return -1;
    if (out && size > 0) {
        // Truncates to size minus 1 bytes plus a terminator; the full length is returned either
        // way.
        const size_t n = std::min(it->second.size(), size_t(size - 1));
        std::memcpy(out, it->second.data(), n);
        out[n] = '\0';
    }
    return int(it->second.size());
}

YL_EXPORT int YlSim_IsOpen(void) {
    YlState& s = State();
    std::lock_guard lock(s.mutex);
    return s.open ? 1 : 0;
}

YL_EXPORT void YlSim_SetStateByte(uint8_t value) {
    YlState& s = State();
    std::lock_guard lock(s.mutex);
    s.stateByte = value;
}

YL_EXPORT void YlSim_Reset(void) {
    YlState& s = State();
    // Stop takes the mutex itself, so it runs before the lock below is taken.
    s.Stop();
    std::lock_guard lock(s.mutex);
    s.attached = s.open = false;
    s.failOpens = 0;
    s.callback = nullptr;
    s.context = 0;
    s.stateByte = 0x5A;
    s.controls.clear();
    s.texts.clear();
}
