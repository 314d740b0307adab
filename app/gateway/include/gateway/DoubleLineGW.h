// Driver of the USB gateway with a telephone line and the internet line: opens
// the device as it comes and goes, turns its events into hook changes, calls
// with caller id and keys on two line objects, switches the handset between
// them, rings the handset and keeps the device alive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/JxSysUtils.h"
#include "pcsmartphone/PcSmartPhone.h"
#include "platform/library.h"
#include "platform/messages.h"

namespace ombrix {

inline constexpr platform::MessageId DEVICE_MSG_EVENT = 0x500;

class TDoubleLineGW;

// Waits on an event for at most the time given; true when it was signalled.
// Tests swap it to run the ring and heartbeat periods in simulated time.
using TGatewayWait = std::function<bool(jx::TJxEvent&, std::chrono::milliseconds)>;

class TCustomLine : public jx::TJxObject {
public:
    enum : std::uint8_t { Idle = 0, OffHook = 1, Talking = 2, Ringing = 3 };

    TCustomLine(TDoubleLineGW& gateway, jx::TLogMethod log);

    std::function<void(TCustomLine&, const std::string&)> OnIncoming;
    std::function<void(TCustomLine&, char)> OnDTMF;
    std::function<void(TCustomLine&)> OnHangup;
    std::function<void(TCustomLine&)> OnPickup;
    std::function<void(TCustomLine&)> OnOffline;
    std::function<void(TCustomLine&)> OnOnline;
    bool CheckOnline = true;

    TDoubleLineGW& Gateway() const { return gateway_; }
    bool Online() const { return online_; }
    bool OnHook() const { return onHook_; }
    std::uint8_t State() const { return state_; }

    virtual void DoHangup();
    virtual void DoPickup();
    virtual void DoOnline();
    virtual void DoOffline();
    virtual void SetForeground();
    virtual void ReportIncoming(const std::string& number);
    virtual void SetIdle();
    virtual void SetTalking();
    virtual void EndTalk();
    virtual void SetOffHook();
    virtual void Clear();
    virtual void ReportDTMFPress(char key);

    // Only a change counts: on hook -> DoHangup, off hook -> DoPickup.
    void SetHook(bool onHook);
    void SetOnline(bool online);

protected:
    void Trace(const std::string& text) { LogFmt(jx::LOG_INFO, text); }

    TDoubleLineGW& gateway_;
    bool online_ = false;
    bool onHook_ = true;
    // Also set idle by the ring thread when a ring ends.
    std::atomic<std::uint8_t> state_{Idle};
};

class TPSTNLine : public TCustomLine {
public:
    using TCustomLine::TCustomLine;
    void DoPickup() override;
    void DoOnline() override;
    void DoOffline() override;
    void SetForeground() override;
};

class TVoIPLine : public TCustomLine {
public:
    TVoIPLine(TDoubleLineGW& gateway, jx::TLogMethod log);
    void SetForeground() override;
};

class TDoubleLineGW : public jx::TJxObject {
public:
    static constexpr const char* kLibraryName = "libPcSmartPhone.so";
    static constexpr std::size_t kEventBufferSize = 256;

    // window: the main window, to which the device library posts.
    TDoubleLineGW(platform::Handle window, jx::TLogMethod log,
                  std::string libraryName = kLibraryName, TGatewayWait wait = {});
    ~TDoubleLineGW() override;

    std::function<void(TDoubleLineGW&)> OnOpen;
    std::function<void(TDoubleLineGW&)> OnClose;

    void SetActive(bool active);
    void DetectDevice();
    void HandleDeviceMessage(platform::WParam wParam, platform::LParam lParam);
    void SelectLine(std::uint8_t line);
    void StartRing(bool continuous);
    void StopRing();
    int FindWaveInDevice() const;
    int FindWaveOutDevice() const;

    bool Opened() const { return opened_; }
    bool LibraryLoaded() const { return loaded_; }
    const std::string& CallerId() const { return callerId_; }
    TPSTNLine& PSTNLine() { return *pstn_; }
    TVoIPLine& VoIPLine() { return *voip_; }
    TCustomLine* ForegroundLine() const { return foreground_; }
    std::uint8_t DefaultLine() const { return defaultLine_; }
    bool Ringing() const;

private:
    friend class TCustomLine;
    friend class TPSTNLine;
    friend class TVoIPLine;
    class TRingThread;
    class THeartThread;

    void Open();
    void Close();
    void Command(std::uint8_t command, bool withBuffer);
    // Ring thread, when its wait ran out: ends the ring unless a wake-up came in
    // meanwhile. True when the ring is over.
    bool FinishRing(TRingThread& thread);

    platform::Handle window_;
    std::string libraryName_;
    TGatewayWait wait_;
    platform::Library library_;
    bool loaded_ = false;
    struct Api {
        PcSmartPhone_InitDevice init = nullptr;
        PcSmartPhone_OpenUsbDevice open = nullptr;
        PcSmartPhone_CloseUsbDevice close = nullptr;
        PcSmartPhone_DetectDevice detect = nullptr;
        PcSmartPhone_ProcessEvent process = nullptr;
        PcSmartPhone_DeviceCommand command = nullptr;
    } api_;

    std::uint8_t eventBuffer_[kEventBufferSize] = {};
    std::string callerId_;
    std::unique_ptr<TPSTNLine> pstn_;
    std::unique_ptr<TVoIPLine> voip_;
    TCustomLine* foreground_ = nullptr;
    TCustomLine* default_ = nullptr;
    std::uint8_t defaultLine_ = 0;
    bool opened_ = false;
    std::unique_ptr<THeartThread> heart_;
    mutable std::mutex ringMutex_;
    std::unique_ptr<TRingThread> ring_;
};

}  // namespace ombrix
