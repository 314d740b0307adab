#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pelkomora/pelkomora.h"
#include "phone_wnd.h"
#include "platform/messages.h"

namespace pelkomora {

class CM109Phone;
class TjIpPhone;
class MamaCall;

// Where the library's message boxes go (standard error unless replaced).
void ShowMessageBox(const std::string& text);
void SetMessageBoxSink(std::function<void(const std::string&)> sink);

// The phones that are plugged in, the active one, and the host window.
class PhoneList {
public:
    static PhoneList& Instance();

    // The ten exported operations.
    int Init(platform::Handle host);
    void Uninit();
    int Count();
    int ActiveIndex();
    void SetActiveIndex(int index);
    void Refresh();
    int WaveOutId();
    int WaveInId();
    int ChangeState(int state, const void* param);
    int DeviceIds(int* vendor, int* product);

    // Called by the drivers.
    void ReportPhonePresence(CPhoneWnd* phone, int present);
    void PostPhoneKey(CPhoneWnd* phone, char key);

    platform::Handle host() const { return host_; }
    CM109Phone& cm109();
    TjIpPhone& tigerjet();
    MamaCall& mamacall();

private:
    PhoneList();
    ~PhoneList();
    void CreateDrivers();
    CPhoneWnd* Active();  // with mutex_ held

    // The list is changed only on the host's thread; the HID reader thread
    // reads it through PostPhoneKey, so both take this lock.
    std::mutex mutex_;
    std::vector<CPhoneWnd*> phones_;
    int active_ = -1;
    std::atomic<platform::Handle> host_{platform::kNoTarget};
    int hookId_ = 0;

    std::unique_ptr<CM109Phone> cm109_;
    std::unique_ptr<TjIpPhone> tigerjet_;
    std::unique_ptr<MamaCall> mamacall_;
};

}  // namespace pelkomora
