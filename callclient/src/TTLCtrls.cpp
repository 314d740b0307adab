#include "TTLCtrls.h"

#include <chrono>

namespace morvandel {

TTTLCtrl::TTTLCtrl(uint16_t periodSeconds, jx::TLogMethod log, SendProc send, DeadProc dead,
                   int secondMs)
    : jx::TEventTrd(std::move(log)),
      period_(periodSeconds < 30 ? 30 : periodSeconds),
      secondMs_(secondMs > 0 ? secondMs : 1000),
      send_(std::move(send)),
      dead_(std::move(dead)) {
    Start();
}

TTTLCtrl::~TTTLCtrl() {
    Stop();
    WaitFor();
}

void TTTLCtrl::TouchTTLPoint() {
    {
        std::lock_guard lk(mu_);
        received_ = true;
    }
    touch_.Set();
}

void TTTLCtrl::Execute() {
    const auto period = std::chrono::milliseconds(int64_t(period_) * secondMs_);
    while (!Terminated()) {
        int which = jx::WaitForEvents({&stopEvent_, &touch_}, period);
        if (which == 0 || Terminated()) break;
        if (which == 1) {
            touch_.Reset();
            continue;
        }
        bool alive;
        {
            std::lock_guard lk(mu_);
            alive = received_;
            if (alive) {
                received_ = false;
                packet_.fill(0);
                packet_[0] = 13;  // keep-alive, identifier 0, unsigned
                packet_[3] = uint8_t(kPacketSize);
                if (send_) send_(packet_.data(), packet_.size());
            }
        }
        if (!alive) {
            if (dead_) dead_();
        }
    }
}

}  // namespace morvandel
