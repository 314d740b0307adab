#include "TTLCtrls.h"

namespace morvandel {

namespace {
constexpr uint32_t kMsgTick = 0xC501;
}

TTTLCtrl::TTTLCtrl(uint16_t periodSeconds, jx::TTimerIRQ& ticks, jx::TLogMethod log, SendProc send,
                   DeadProc dead)
    : jx::TMessageTrd(std::move(log)),
      ticks_(ticks),
      period_(periodSeconds < 30 ? 30 : periodSeconds),
      send_(std::move(send)),
      dead_(std::move(dead)) {
    Start();
    job_ = ticks_.AddThreadJob(1, true, QueuePtr(), kMsgTick, 0, 0);
}

TTTLCtrl::~TTTLCtrl() {
    Stop();
    WaitFor();
}

void TTTLCtrl::Stop() {
    ticks_.RemoveJob(job_);
    jx::TMessageTrd::Stop();
}

void TTTLCtrl::TouchTTLPoint() {
    std::lock_guard lk(mu_);
    received_ = true;
    silent_ = 0;
}

uint32_t TTTLCtrl::SilentTicks() {
    std::lock_guard lk(mu_);
    return silent_;
}

void TTTLCtrl::ProcessMessage(jx::TThreadMsg& msg) {
    if (msg.Msg != kMsgTick) return;
    bool dead = false;
    {
        std::lock_guard lk(mu_);
        if (++silent_ < period_) return;
        silent_ = 0;
        if (received_) {
            received_ = false;
            packet_.fill(0);
            packet_[0] = 13;  // keep-alive, identifier 0, unsigned
            packet_[3] = uint8_t(kPacketSize);
            if (send_) send_(packet_.data(), packet_.size());
        } else {
            dead = true;
        }
    }
    if (dead && dead_) dead_();
}

}  // namespace morvandel
