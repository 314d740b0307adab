/*
 * Gives every phone driver a message target, sound-device lookup, USB identity and a WAV ring that
 * plays on its own thread. Create makes the target with WindowProc as handler, and DestroyWindow
 * runs OnDestroy before removing it, so drivers clean up while the handle still exists.
 * ChangeState with state 2 starts RingThread, which plays the file Repeat times through WavPlayer.
 * Between plays it waits on ringWake_ for the player's done callback or ringStop_. StopRing sets
 * the stop flag and joins.
 */
#include "phone_wnd.h"

#include <cstring>

#include "platform/hid/hid.h"
#include "platform/sound/Sound.h"
#include "wav_player.h"

namespace pelkomora {

CPhoneWnd::~CPhoneWnd() {
    StopRing();
    // exchange takes the handle and leaves 0 in one step, so the target is destroyed once.
    if (hwnd_.load() != platform::kNoTarget) platform::DestroyMessageTarget(hwnd_.exchange(0));
}

bool CPhoneWnd::Create(platform::Handle /*parent*/, const char* name, int /*controlId*/) {
    name_ = name;
    hwnd_ = platform::CreateMessageTarget(
        [this](const platform::Message& msg) { return WindowProc(msg); });
    // Returns false when the platform could not make a target; hwnd() then stays kNoTarget.
    return hwnd_.load() != platform::kNoTarget;
}

void CPhoneWnd::DestroyWindow() {
    if (hwnd_.load() == platform::kNoTarget) return;
    OnDestroy();
    platform::DestroyMessageTarget(hwnd_.exchange(platform::kNoTarget));
}

platform::LResult CPhoneWnd::WindowProc(const platform::Message&) {
    return 0;
}

void CPhoneWnd::OnDestroy() {
    StopRing();
}

int CPhoneWnd::GetWaveInID() {
    const auto devices =
        platform::sound::soundSystem()->devices(platform::sound::Direction::Capture);
    for (const auto& d : devices) {
        // Capture devices are searched in two passes: first a USB-named device with manufacturer
        // and product 0xFFFF, then one with ids 1 and 101. The first match in device order wins,
        // and -1 means none.
        if (d.name.find("USB") != std::string::npos && d.manufacturerId == 0xFFFF &&
            d.productId == 0xFFFF) {
            return d.index;
        }
    }
    for (const auto& d : devices) {
        if (d.name.find("USB") != std::string::npos && d.manufacturerId == 1 &&
            d.productId == 101) {
            return d.index;
        }
    }
    return -1;
}

int CPhoneWnd::GetWaveOutID() {
    const auto devices =
        platform::sound::soundSystem()->devices(platform::sound::Direction::Playback);
    for (const auto& d : devices) {
        // Takes the first playback device whose name contains USB, with no id check.
        if (d.name.find("USB") != std::string::npos) return d.index;
    }
    return -1;
}

int CPhoneWnd::GetUsbIds(int* vendor, int* product) {
    if (vendor) *vendor = VendorId;
    if (product) *product = ProductId;
    return 1;
}

int CPhoneWnd::IsPresent() {
    // Presence is tested by opening the device by vendor and product; the returned handle is
    // dropped at once.
    return platform::hid::OpenDevice(static_cast<uint16_t>(VendorId),
                                     static_cast<uint16_t>(ProductId)) != nullptr
               ? 1
               : 0;
}

int CPhoneWnd::OnHidReport(const uint8_t*, int) {
    return 1;
}

int CPhoneWnd::ChangeState(int state, const void* param) {
    // Only the low 16 bits of state count, so 0x10002 is treated as 2. Any other state asks a ring
    // to end without waiting for its thread.
    if (static_cast<int16_t>(state) != 2) {
        {
            std::lock_guard lock(ringMutex_);
            ringStop_ = true;
        }
        ringWake_.notify_all();
        return 0;
    }
    // One ring at a time: a ring still running is ended before the next starts.
    StopRing();
    RingRequest request{};
    // A null param leaves Repeat 0, so the thread plays nothing. The last byte of Path is forced
    // to end the string in case the caller's record does not.
    if (param) std::memcpy(&request, param, sizeof(request));
    request.Path[sizeof(request.Path) - 1] = '\0';
    {
        std::lock_guard lock(ringMutex_);
        ringStop_ = false;
        playDone_ = false;
        Repeat = request.Repeat;
        RingPath = request.Path;
    }
    // StopRing above has joined any earlier thread, so this assignment never replaces a joinable
    // thread.
    ringThread_ = std::thread([this] { RingThread(); });
    return 1;
}

void CPhoneWnd::StopRing() {
    {
        std::lock_guard lock(ringMutex_);
        ringStop_ = true;
    }
    ringWake_.notify_all();
    if (ringThread_.joinable()) ringThread_.join();
}

void CPhoneWnd::RingThread() {
    int16_t repeat;
    std::string path;
    {
        std::lock_guard lock(ringMutex_);
        repeat = Repeat;
        path = RingPath;
    }
    WavPlayer& player = WavPlayer::Instance();
    // played counts only plays that finished, and a Repeat of 0 or less skips the loop. Clearing
    // playDone_ before each Play keeps the previous play's done from ending this wait.
    for (int played = 0; played < repeat;) {
        {
            std::lock_guard lock(ringMutex_);
            playDone_ = false;
            if (ringStop_) break;
        }
        const bool started = player.Play(path, GetWaveOutID(), [this] {
            {
                std::lock_guard lock(ringMutex_);
                playDone_ = true;
            }
            ringWake_.notify_all();
        });
        if (!started) break;
        std::unique_lock lock(ringMutex_);
        ringWake_.wait(lock, [this] { return ringStop_ || playDone_; });
        if (ringStop_) break;
        ++played;
    }
    // Stops the shared player whether the loop ended by count, stop request or failed start.
    player.Stop();
}

}  // namespace pelkomora
