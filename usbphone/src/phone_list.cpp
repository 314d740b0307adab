#include "phone_list.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "cm109_phone.h"
#include "mama_call.h"
#include "platform/hid/hid.h"
#include "tj_ip_phone.h"

namespace pelkomora {

namespace {

std::mutex g_sinkMutex;
std::function<void(const std::string&)> g_sink;

// Held while the library runs, so system device changes reach the drivers.
std::unique_ptr<platform::hid::SystemDeviceWatch> g_systemWatch;

}  // namespace

void ShowMessageBox(const std::string& text) {
    std::lock_guard lock(g_sinkMutex);
    if (g_sink) {
        g_sink(text);
    } else {
        std::fprintf(stderr, "Pelkomora: %s\n", text.c_str());
    }
}

void SetMessageBoxSink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(g_sinkMutex);
    g_sink = std::move(sink);
}

PhoneList& PhoneList::Instance() {
    // Lives until the process ends and is never destroyed: at exit the
    // platform's own tables may already be gone, so the drivers must not touch
    // them then. UninitPelkomora is where windows and threads end.
    alignas(PhoneList) static unsigned char storage[sizeof(PhoneList)];
    static PhoneList* const list = new (storage) PhoneList();
    return *list;
}

PhoneList::PhoneList() = default;
PhoneList::~PhoneList() = default;

void PhoneList::CreateDrivers() {
    if (!cm109_) cm109_ = std::make_unique<CM109Phone>();
    if (!tigerjet_) tigerjet_ = std::make_unique<TjIpPhone>();
    if (!mamacall_) mamacall_ = std::make_unique<MamaCall>();
}

CM109Phone& PhoneList::cm109() {
    return *cm109_;
}
TjIpPhone& PhoneList::tigerjet() {
    return *tigerjet_;
}
MamaCall& PhoneList::mamacall() {
    return *mamacall_;
}

int PhoneList::Init(platform::Handle host) {
    if (host == platform::kNoTarget || !platform::IsMessageTarget(host)) return -1;
    host_ = host;
    CreateDrivers();
    Refresh();
    if (hookId_ == 0) {
        // Device changes of the system go on to the CM109 and the hook-switch
        // phone's windows, in that order, as the host's own would.
        // The windows may be made anew by a later refresh: look them up each time.
        hookId_ =
            platform::hid::AddDeviceChangeListener([this](platform::WParam w, platform::LParam l) {
                platform::PostMessage(cm109_->hwnd(), kMsgDeviceChange, w, l);
                platform::PostMessage(mamacall_->hwnd(), kMsgDeviceChange, w, l);
            });
        g_systemWatch = std::make_unique<platform::hid::SystemDeviceWatch>();
    }
    return 0;
}

void PhoneList::Uninit() {
    if (hookId_ != 0) {
        platform::hid::RemoveDeviceChangeListener(hookId_);
        hookId_ = 0;
        g_systemWatch.reset();
    }
    std::vector<CPhoneWnd*> listed;
    {
        std::lock_guard lock(mutex_);
        listed.swap(phones_);
        active_ = -1;
    }
    for (CPhoneWnd* phone : listed) phone->DestroyWindow();
    // Windows of phones that are not listed stay, but no ring thread outlives this.
    for (CPhoneWnd* phone :
         {static_cast<CPhoneWnd*>(cm109_.get()), static_cast<CPhoneWnd*>(tigerjet_.get()),
          static_cast<CPhoneWnd*>(mamacall_.get())}) {
        if (phone) phone->StopRing();
    }
}

void PhoneList::Refresh() {
    if (host_.load() == platform::kNoTarget) {
        // Before InitPelkomora there is no window to make the drivers' windows under.
        return;
    }
    CreateDrivers();
    std::vector<CPhoneWnd*> listed;
    {
        std::lock_guard lock(mutex_);
        active_ = 0;
        listed.swap(phones_);
    }
    for (CPhoneWnd* phone : listed) phone->DestroyWindow();

    CPhoneWnd* const order[3] = {cm109_.get(), tigerjet_.get(), mamacall_.get()};
    for (CPhoneWnd* phone : order) {
        if (phone->IsPresent()) {
            std::lock_guard lock(mutex_);
            phones_.push_back(phone);
            break;
        }
    }

    // A window that already exists (its phone was not listed) is kept, and
    // its watch is started again so that it reports what is plugged in now.
    if (!cm109_->hwnd()) cm109_->Create(host_, "CM109Phone", 10);
    if (cm109_->hwnd()) cm109_->StartWatch();
    if (!tigerjet_->hwnd()) tigerjet_->Create(host_, "TjIpPhone", 0);
    if (tigerjet_->hwnd()) tigerjet_->StartWatch();
    if (!mamacall_->hwnd()) mamacall_->Create(host_, "MamaCall", 20);
    if (mamacall_->hwnd()) platform::PostMessage(mamacall_->hwnd(), kMsgDeviceChange, 0, 0);

    std::lock_guard lock(mutex_);
    if (phones_.empty()) active_ = -1;
}

int PhoneList::Count() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(phones_.size());
}

int PhoneList::ActiveIndex() {
    std::lock_guard lock(mutex_);
    return active_;
}

void PhoneList::SetActiveIndex(int index) {
    std::lock_guard lock(mutex_);
    if (index < 0 || index >= static_cast<int>(phones_.size())) return;
    active_ = index;
}

CPhoneWnd* PhoneList::Active() {
    if (active_ < 0 || active_ >= static_cast<int>(phones_.size())) return nullptr;
    return phones_[active_];
}

int PhoneList::WaveOutId() {
    CPhoneWnd* phone;
    {
        std::lock_guard lock(mutex_);
        phone = Active();
    }
    return phone ? phone->GetWaveOutID() : -1;
}

int PhoneList::WaveInId() {
    CPhoneWnd* phone;
    {
        std::lock_guard lock(mutex_);
        phone = Active();
    }
    return phone ? phone->GetWaveInID() : -1;
}

int PhoneList::ChangeState(int state, const void* param) {
    CPhoneWnd* phone;
    {
        std::lock_guard lock(mutex_);
        phone = Active();
    }
    if (!phone) return -1;
    return phone->ChangeState(state, param) != 0 ? 1 : 0;
}

int PhoneList::DeviceIds(int* vendor, int* product) {
    CPhoneWnd* phone;
    {
        std::lock_guard lock(mutex_);
        phone = Active();
    }
    if (!phone) return 0;
    phone->GetUsbIds(vendor, product);
    return 1;
}

void PhoneList::ReportPhonePresence(CPhoneWnd* phone, int present) {
    if (present) {
        {
            std::lock_guard lock(mutex_);
            auto it = std::find(phones_.begin(), phones_.end(), phone);
            if (it != phones_.end()) {
                active_ = static_cast<int>(it - phones_.begin());
            } else {
                phones_.push_back(phone);
                active_ = static_cast<int>(phones_.size()) - 1;
            }
        }
        const uint32_t in = static_cast<uint32_t>(phone->GetWaveInID()) & 0xFFFF;
        const uint32_t out = static_cast<uint32_t>(phone->GetWaveOutID()) & 0xFFFF;
        platform::PostMessage(host_, PHONE_MSG_ARRIVAL, 1,
                              static_cast<platform::LParam>((in << 16) | out));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(phones_.begin(), phones_.end(), phone);
        if (it != phones_.end()) {
            phones_.erase(it);
            active_ = static_cast<int>(phones_.size()) - 1;
        }
    }
    // A phone that is gone does not go on ringing.
    phone->StopRing();
    platform::PostMessage(host_, PHONE_MSG_ARRIVAL, 0, 0);
}

void PhoneList::PostPhoneKey(CPhoneWnd* phone, char key) {
    std::lock_guard lock(mutex_);
    if (Active() != phone || phone == nullptr) return;
    platform::PostMessage(host_, PHONE_MSG_KEY, static_cast<platform::WParam>(key), 0);
}

}  // namespace pelkomora
