#pragma once

#include <memory>
#include <string>

#include "phone_wnd.h"
#include "platform/library.h"
#include "tj_bus.h"
#include "tj_models.h"
#include "tjipsys/TjSim.h"

namespace pelkomora {

// TigerJet phones, served through the TigerJet library and polled every 10 ms.
class TjIpPhone : public CPhoneWnd {
public:
    static constexpr platform::MessageId kMsgMixerChange = 0x3D1;
    static constexpr std::uintptr_t kPollTimer = 1;
    static constexpr std::uintptr_t kStartTimer = 2;

    explicit TjIpPhone(std::string libraryName = kTjIpSysLibrary);
    ~TjIpPhone() override;

    // Loads the library and asks it for notifications to this window.
    void StartWatch();
    int ChangeState(int state, const void* param) override;

    bool HasModel() const { return Model != nullptr; }
    int PendingArrivals = 0;
    int MixerOpen = 0;
    int CurrentDevice = 0;

protected:
    platform::LResult WindowProc(const platform::Message& msg) override;
    void OnDestroy() override;

private:
    void StartDevice();
    void PollDevice();
    void MixerSettings(int productId);
    void PostModelKey(int code);
    void ReleaseLibrary();

    std::string libraryName_;
    platform::Library library_;
    TjBus bus_{nullptr};
    TjHookDebounce debounce_;  // shared by every HID handset model of the library
    std::unique_ptr<CTjModel> Model;
    bool DeviceGone = false;
};

}  // namespace pelkomora
