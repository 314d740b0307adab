// Keep-alive: after a silent period one keep-alive packet goes out; when the
// next period also stays silent the link is declared dead. The service ends a
// link by what it hears from the client, so a keep-alive also goes out after a
// period in which the client sent nothing, however much it received. Periods are counted
// in ticks of the endpoint's tick service (one tick a second), the one clock of
// every time-out here; the controller wakes only when a period can have ended.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/JxSysUtils.h"
#include "foundation/MMTimerIRQs.h"

namespace morvandel {

class TTTLCtrl : public jx::TMessageTrd {
public:
    using SendProc = std::function<void(const uint8_t* buf, size_t len)>;
    using DeadProc = std::function<void()>;

    // period: seconds, at least 30. ticks must outlive this object.
    TTTLCtrl(uint16_t periodSeconds, jx::TTimerIRQ& ticks, jx::TLogMethod log, SendProc send,
             DeadProc dead);
    ~TTTLCtrl() override;

    // A packet arrived.
    void TouchTTLPoint();
    // The client sent a packet of its own on the link.
    void NoteSent();
    uint16_t Period() const { return period_; }
    // Ticks counted since the last packet or the last check.
    uint32_t SilentTicks();
    // Stops counting and ends the thread (joined by the destructor).
    void Stop();

    static constexpr size_t kPacketSize = 30;

protected:
    void ProcessMessage(jx::TThreadMsg& msg) override;

private:
    // Under mu_: the next check, a period after the last packet or check, or
    // after the last packet sent, whichever comes first.
    void ScheduleLocked();
    // Under mu_: builds the keep-alive packet and sends it.
    void SendKeepAliveLocked(uint64_t now);

    jx::TTimerIRQ& ticks_;
    jx::TTimerJobPtr job_;
    std::array<uint8_t, kPacketSize> packet_{};
    bool received_ = false;
    bool stopped_ = false;
    uint64_t quietSince_ = 0;  // tick of the last packet or the last check
    uint64_t sentAt_ = 0;      // tick of the last packet sent (or the start)
    std::mutex mu_;
    uint16_t period_;
    SendProc send_;
    DeadProc dead_;
};

}  // namespace morvandel
