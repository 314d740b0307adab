// Keep-alive: after a silent period one keep-alive packet goes out; when the
// next period also stays silent the link is declared dead.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/JxSysUtils.h"

namespace morvandel {

class TTTLCtrl : public jx::TEventTrd {
public:
    using SendProc = std::function<void(const uint8_t* buf, size_t len)>;
    using DeadProc = std::function<void()>;

    // period: seconds, at least 30; secondMs: length of one second (tests shorten it).
    TTTLCtrl(uint16_t periodSeconds, jx::TLogMethod log, SendProc send, DeadProc dead,
             int secondMs = 1000);
    ~TTTLCtrl() override;

    // A packet arrived.
    void TouchTTLPoint();
    uint16_t Period() const { return period_; }

    static constexpr size_t kPacketSize = 30;

protected:
    void Execute() override;

private:
    jx::TJxEvent touch_{true, false};
    std::array<uint8_t, kPacketSize> packet_{};
    bool received_ = false;
    std::mutex mu_;
    uint16_t period_;
    int secondMs_;
    SendProc send_;
    DeadProc dead_;
};

}  // namespace morvandel
