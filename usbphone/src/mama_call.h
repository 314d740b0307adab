#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "phone_wnd.h"
#include "record_sound.h"

namespace pelkomora {

// The phone that reports only its hook switch as HID reports; its keypad's
// touch tones are recognised on its sound input.
class MamaCall : public CPhoneWnd {
public:
    MamaCall() : CPhoneWnd(0x0505, 0x0A00) {}
    ~MamaCall() override;

    int OnHidReport(const uint8_t* report, int length) override;

    std::atomic<int> OffHook{0};
    int Present = 0;

protected:
    platform::LResult WindowProc(const platform::Message& msg) override;
    void OnDestroy() override;

private:
    void StartServing();
    void StopServing();
    void ReaderThread();

    std::unique_ptr<CRecordSound> Recorder;
    std::thread reader_;
};

}  // namespace pelkomora
