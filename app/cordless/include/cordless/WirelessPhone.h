// Driver of the USB cordless phone base: opens it as it comes and goes, turns
// its events into pick-up, hang-up, talk and key events, and sends it ring,
// idle and caller-display packets.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "foundation/JxSysUtils.h"
#include "platform/library.h"
#include "platform/main_loop.h"
#include "platform/messages.h"
#include "wirelessphone/WirelessPhoneModule.h"

namespace ombrix {

class TWirelessPhone : public jx::TJxObject {
public:
    static constexpr const char* kLibraryName = "libWirelessPhone.so";
    static constexpr platform::MessageId kDeviceMsgEvent = 0x500;
    static constexpr std::size_t kPacketSize = 65;
    // Name and number share what is left of a packet.
    static constexpr std::size_t kMaxCallerChars = 56;

    // localTime: the clock for the caller display (tests fix it).
    explicit TWirelessPhone(jx::TLogMethod log, std::string libraryName = kLibraryName,
                            platform::MessageLoop* loop = nullptr,
                            std::function<std::tm()> localTime = {});
    ~TWirelessPhone() override;

    std::function<void(TWirelessPhone&)> OnTalk;
    std::function<void(TWirelessPhone&)> OnOpen;
    std::function<void(TWirelessPhone&)> OnClose;
    std::function<void(TWirelessPhone&, char)> OnKey;
    std::function<void(TWirelessPhone&)> OnHangup;
    std::function<void(TWirelessPhone&)> OnPickup;

    void SetActive(bool active);
    void ShowCallerId(const std::string& name, const std::string& number);
    void SetIdle();
    // Called at talk start and at call end; the base needs nothing then.
    void BeginTalk() {}
    void EndCall() {}
    int FindWaveInDevice() const;
    int FindWaveOutDevice() const;

    bool Opened() const { return opened_; }
    bool LibraryLoaded() const { return loaded_; }
    platform::Handle Window() const { return window_; }

    // The caller-display packet; names and numbers that do not fit together
    // are cut, the name first.
    static std::vector<std::uint8_t> CallerDisplayPacket(const std::string& name,
                                                         const std::string& number,
                                                         const std::tm& when);

private:
    platform::LResult WindowProc(const platform::Message& m);
    void Detect();
    void Open();
    void Close();
    void ReadEvent();
    void Write(const std::vector<std::uint8_t>& packet);

    std::string libraryName_;
    std::function<std::tm()> localTime_;
    platform::Library library_;
    bool loaded_ = false;
    struct Api {
        WirelessPhone_InitDevice init = nullptr;
        WirelessPhone_OpenUsbDevice open = nullptr;
        WirelessPhone_CloseUsbDevice close = nullptr;
        WirelessPhone_DetectDevice detect = nullptr;
        WirelessPhone_ReadData read = nullptr;
        WirelessPhone_WriteData write = nullptr;
    } api_;
    std::uint8_t readBuffer_[256] = {};
    platform::Handle window_ = platform::kNoTarget;
    int deviceListener_ = 0;
    bool opened_ = false;
};

}  // namespace ombrix
