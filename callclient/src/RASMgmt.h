// Registration manager: sends the registration and unregistration requests,
// waits for their answers on its own thread and turns a lost link into a logout.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RASCtrls.h"
#include "foundation/JxSysUtils.h"
#include "foundation/MMTimerIRQs.h"

namespace morvandel {

constexpr uint32_t WM_RAS_TIMEOUT = 0xC410;
// A queue item is waiting (wakes the thread; carries nothing).
constexpr uint32_t WM_RAS_ITEM = 0xC411;

enum RasState : uint8_t {
    kRasIdle = 0,
    kRasRegistering = 1,
    kRasRegistered = 2,
    kRasUnregistering = 3
};

class TRASMgmt : public jx::TJxThread {
public:
    using LoginResult = std::function<void(
        bool ok, int32_t reason, const std::vector<std::string>& bindList, int32_t accountValue)>;
    using LogoutResult = std::function<void(bool ok, int32_t reason)>;
    using SendProc = std::function<void(const uint8_t* buf, size_t len)>;

    TRASMgmt(jx::TMMTimerIRQ& ticks, uint8_t lineCount, jx::TLogMethod log);
    ~TRASMgmt() override;

    // Events, set before the first Login.
    LoginResult OnLoginResult;
    LogoutResult OnLogoutResult;
    SendProc OnSend;

    // 0 when the request was sent, 257 when not idle.
    int Login(bool relayed, const uint8_t key[16], const std::u16string& alias, int32_t number);
    // 0 or 257.
    int Logout();
    // A received packet (codes 1-9), copied.
    void AddPacket(const uint8_t* packet, size_t len);
    // The link was lost.
    void AddLinkLost();
    // Terminates and wakes the thread.
    void Stop();

    uint8_t State() const;
    int32_t TerminalId() const;
    int32_t EndpointId() const;
    std::u16string Alias() const;
    std::array<uint8_t, 16> Key() const;

protected:
    void Execute() override;

private:
    struct Item {
        uint8_t kind;  // 1 packet, 0 link lost
        std::vector<uint8_t> packet;
    };
    uint8_t NextIdentifier();
    void Handle(const Item& item);
    void HandleTimeout(const jx::TThreadMsg& msg);
    void StartTimeout(int32_t wParam);
    void RaiseLogin(bool ok, int32_t reason, int32_t account);
    void RaiseLogout(bool ok, int32_t reason);

    std::mutex queueMu_;
    std::deque<Item> queue_;
    // Shared with the tick service's jobs, so a late time-out never posts to a freed queue.
    std::shared_ptr<jx::TMessageQueue> messages_ = std::make_shared<jx::TMessageQueue>();
    uint8_t lineCount_;
    std::unique_ptr<TRRQCtrl> rrq_;
    std::unique_ptr<TURQCtrl> urq_;
    mutable std::mutex counterMu_;
    uint8_t counter_ = 0;
    std::array<uint8_t, 16> key_{};
    int32_t endpointId_ = 0;
    std::vector<std::string> bindList_;
    uint8_t state_ = kRasIdle;
    mutable std::recursive_mutex stateMu_;
    int32_t terminalId_ = 0;
    std::u16string alias_;
    jx::TMMTimerIRQ& ticks_;
    jx::TTimerJobPtr timeoutJob_;
};

}  // namespace morvandel
