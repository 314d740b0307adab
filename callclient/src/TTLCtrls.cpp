#include "TTLCtrls.h"

#include <algorithm>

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
    std::lock_guard lk(mu_);
    quietSince_ = ticks_.Now();
    sentAt_ = quietSince_;
    ScheduleLocked();
}

TTTLCtrl::~TTTLCtrl() {
    Stop();
    WaitFor();
}

void TTTLCtrl::Stop() {
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
        ticks_.RemoveJob(job_);
    }
    jx::TMessageTrd::Stop();
}

void TTTLCtrl::ScheduleLocked() {
    ticks_.RemoveJob(job_);
    if (!stopped_)
        job_ = ticks_.AddThreadJobAt(std::min(quietSince_, sentAt_) + period_, QueuePtr(), kMsgTick,
                                     0);
}

void TTTLCtrl::SendKeepAliveLocked(uint64_t now) {
    packet_.fill(0);
    packet_[0] = 13;  // keep-alive, identifier 0, unsigned
    packet_[3] = uint8_t(kPacketSize);
    sentAt_ = std::max(sentAt_, now);
    if (send_) send_(packet_.data(), packet_.size());
}

void TTTLCtrl::TouchTTLPoint() {
    const uint64_t now = ticks_.Now();
    std::lock_guard lk(mu_);
    received_ = true;
    quietSince_ = std::max(quietSince_, now);
}

void TTTLCtrl::NoteSent() {
    const uint64_t now = ticks_.Now();
    std::lock_guard lk(mu_);
    sentAt_ = std::max(sentAt_, now);
}

uint32_t TTTLCtrl::SilentTicks() {
    const uint64_t now = ticks_.Now();
    std::lock_guard lk(mu_);
    return now > quietSince_ ? uint32_t(now - quietSince_) : 0;
}

void TTTLCtrl::ProcessMessage(jx::TThreadMsg& msg) {
    if (msg.Msg != kMsgTick) return;
    bool dead = false;
    {
        const uint64_t now = ticks_.Now();
        std::lock_guard lk(mu_);
        if (stopped_) return;
        // A packet since the job was set moved the period on. The check counts
        // from the tick it was due at, however late this thread runs.
        if (now >= quietSince_ + period_) {
            quietSince_ += period_;
            if (received_) {
                received_ = false;
                SendKeepAliveLocked(now);
            } else {
                dead = true;
            }
        }
        if (dead) {
            // The link is being closed: nothing more to send or check on it.
            stopped_ = true;
            ticks_.RemoveJob(job_);
        } else {
            // Receiving alone does not keep the link: the service hears nothing.
            if (now >= sentAt_ + period_) SendKeepAliveLocked(now);
            ScheduleLocked();
        }
    }
    if (dead && dead_) dead_();
}

}  // namespace morvandel
