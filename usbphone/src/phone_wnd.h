#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/messages.h"

namespace pelkomora {

inline constexpr platform::MessageId kMsgDeviceChange = 0x0219;

// The record handed to ChageIntoState with state 2.
#pragma pack(push, 1)
struct RingRequest {
    int16_t Repeat;
    char Path[260];
};
#pragma pack(pop)
static_assert(sizeof(RingRequest) == 262);

// Base of every phone driver: a hidden message target with the phone's USB
// identity, its sound devices and WAV ring playback.
class CPhoneWnd {
public:
    CPhoneWnd(int vendorId, int productId) : VendorId(vendorId), ProductId(productId) {}
    virtual ~CPhoneWnd();
    CPhoneWnd(const CPhoneWnd&) = delete;
    CPhoneWnd& operator=(const CPhoneWnd&) = delete;

    // Creates the driver's window; the name and id only label it.
    bool Create(platform::Handle parent, const char* name, int controlId);
    // Runs the driver's destroy handling, then removes the window.
    void DestroyWindow();
    platform::Handle hwnd() const { return hwnd_.load(); }
    const std::string& name() const { return name_; }

    virtual int GetWaveInID();
    virtual int GetWaveOutID();
    virtual int GetUsbIds(int* vendor, int* product);
    virtual int IsPresent();
    virtual int ChangeState(int state, const void* param);
    virtual int OnHidReport(const uint8_t* report, int length);

    std::atomic<int> ReaderRun{0};
    const int VendorId;
    const int ProductId;

    // Ends a ring in progress and waits for its thread.
    void StopRing();

protected:
    virtual platform::LResult WindowProc(const platform::Message& msg);
    virtual void OnDestroy();

private:
    void RingThread();

    std::atomic<platform::Handle> hwnd_{platform::kNoTarget};
    std::string name_;

    // RingStop and the player's done event share one lock.
    std::mutex ringMutex_;
    std::condition_variable ringWake_;
    bool ringStop_ = false;
    bool playDone_ = false;
    int16_t Repeat = 0;
    std::string RingPath;
    std::thread ringThread_;
};

}  // namespace pelkomora
