/*
 * Drives registration as a small state machine on its own thread: Login and Logout send requests
 * from the caller's thread and arm a time-out, while received packets and link losses are queued
 * and handled by Execute. Every state change and each callback happens under the recursive
 * stateMu_, so a result callback may call Login or Logout again on the same thread. The time-out
 * posts WM_RAS_TIMEOUT with wParam 0 for a registration and 1 for an unregistration. The
 * unregistration codec keeps the endpoint id and number from the last confirm.
 */
#include "RASMgmt.h"

#include <chrono>
#include <thread>

namespace morvandel {

TRASMgmt::TRASMgmt(jx::TMMTimerIRQ& ticks, uint8_t lineCount, jx::TLogMethod log)
    : jx::TJxThread(log), lineCount_(lineCount), ticks_(ticks) {
    // The codecs exist before Start, so the thread never meets a null codec.
    rrq_ = std::make_unique<TRRQCtrl>(log);
    urq_ = std::make_unique<TURQCtrl>(log);
    Start();
}

TRASMgmt::~TRASMgmt() {
    // Drops any pending time-out job, then stops the thread and waits for Execute to return.
    ticks_.RemoveJob(timeoutJob_);
    Stop();
    WaitFor();
}

void TRASMgmt::Stop() {
    Terminate();
    messages_->Post(jx::WM_THREAD_QUIT);
}

uint8_t TRASMgmt::NextIdentifier() {
    std::lock_guard lk(counterMu_);
    // Counts on from 1 and wraps from 255 to 0, so identifiers repeat after 256 requests.
    return ++counter_;
}

uint8_t TRASMgmt::State() const {
    std::lock_guard lk(stateMu_);
    return state_;
}

int32_t TRASMgmt::TerminalId() const {
    std::lock_guard lk(stateMu_);
    return terminalId_;
}

int32_t TRASMgmt::EndpointId() const {
    std::lock_guard lk(stateMu_);
    return endpointId_;
}

std::u16string TRASMgmt::Alias() const {
    std::lock_guard lk(stateMu_);
    return alias_;
}

std::array<uint8_t, 16> TRASMgmt::Key() const {
    std::lock_guard lk(counterMu_);
    return key_;
}

// Removes any earlier job before adding the new one; wParam tells HandleTimeout which request this
// time-out guards.
void TRASMgmt::StartTimeout(int32_t wParam) {
    ticks_.RemoveJob(timeoutJob_);
    timeoutJob_ = ticks_.AddThreadJob(10, false, messages_, WM_RAS_TIMEOUT, wParam, 0);
}

void TRASMgmt::RaiseLogin(bool ok, int32_t reason, int32_t account) {
    // Called with stateMu_ held; the state is set before the callback, so the callback sees the
    // new state.
    state_ = ok ? kRasRegistered : kRasIdle;
    if (OnLoginResult) OnLoginResult(ok, reason, bindList_, account);
}

void TRASMgmt::RaiseLogout(bool ok, int32_t reason) {
    state_ = kRasIdle;
    if (OnLogoutResult) OnLogoutResult(ok, reason);
}

int TRASMgmt::Login(bool relayed, const uint8_t key[16], const std::u16string& alias,
                    int32_t number) {
    std::lock_guard lk(stateMu_);
    // Only an idle manager starts a registration, and the state moves to registering before
    // anything is sent.
    if (state_ != kRasIdle) return 257;
    state_ = kRasRegistering;
    {
        std::lock_guard ck(counterMu_);
        // The key is written under counterMu_, the lock Key() reads it with.
        std::copy(key, key + 16, key_.begin());
    }
    rrq_->SetSecret(key);
    urq_->SetSecret(key);
    terminalId_ = number;
    alias_ = alias;
    uint8_t id = NextIdentifier();
    rrq_->SetAlias(alias);
    rrq_->SetLineCount(lineCount_);
    rrq_->SetServiceNumber(number);
    // A relayed login announces version 2.0, a direct one 1.6.
    if (relayed)
        rrq_->SetVersion(2, 0);
    else
        rrq_->SetVersion(1, 6);
    // The list is cleared and handed to the codec so the confirm's attribute-49 lines land here
    // for OnLoginResult.
    bindList_.clear();
    rrq_->SetBindList(&bindList_);
    int len = rrq_->BuildRequest(id);
    LogFmt(3, "Sent RRQ.");
    // A length of 0 or less sends nothing, yet the time-out still starts and ends the attempt.
    if (OnSend && len > 0) OnSend(rrq_->GetSendBuffer(), size_t(len));
    StartTimeout(0);
    return 0;
}

int TRASMgmt::Logout() {
    std::lock_guard lk(stateMu_);
    switch (state_) {
        // No answer is awaited here: the time-out is dropped and the logout is reported as done
        // with reason 31, without sending a request.
        case kRasRegistering:
            ticks_.RemoveJob(timeoutJob_);
            RaiseLogout(true, 31);
            return 0;
        case kRasRegistered: {
            state_ = kRasUnregistering;
            uint8_t id = NextIdentifier();
            int len = urq_->BuildRequest(id);
            if (OnSend && len > 0) OnSend(urq_->GetSendBuffer(), size_t(len));
            LogFmt(3, "Sent URQ.");
            StartTimeout(1);
            return 0;
        }
        default:
            // Idle or already unregistering.
            return 257;
    }
}

void TRASMgmt::AddPacket(const uint8_t* packet, size_t len) {
    {
        std::lock_guard lk(queueMu_);
        // The packet is copied so the caller may reuse its buffer; the wake-up message is posted
        // after the lock is released.
        queue_.push_back({1, std::vector<uint8_t>(packet, packet + len)});
    }
    messages_->Post(WM_RAS_ITEM);  // wakes the thread at once
}

void TRASMgmt::AddLinkLost() {
    {
        std::lock_guard lk(queueMu_);
        queue_.push_back({0, {}});
    }
    messages_->Post(WM_RAS_ITEM);
}

void TRASMgmt::Handle(const Item& item) {
    std::lock_guard lk(stateMu_);
    if (item.kind == 0) {
        // A lost link counts as a logout with reason 27 in any state but idle; when idle it is
        // ignored.
        if (state_ != kRasIdle) {
            ticks_.RemoveJob(timeoutJob_);
            RaiseLogout(true, 27);
        }
        return;
    }
    // Packets shorter than 20 bytes are dropped without a log line.
    if (item.packet.size() < 20) return;
    uint8_t code = item.packet[0];
    const uint8_t* p = item.packet.data();
    size_t n = item.packet.size();
    if (code == kRCF || code == kRRJ) {
        if (state_ != kRasRegistering) {
            LogFmt(1, "Recevie RCF/RRJ on State " + std::to_string(state_));
            return;
        }
        if (rrq_->Decode(p, n) != 0) return;  // the time-out ends the attempt
        ticks_.RemoveJob(timeoutJob_);
        if (code == kRCF) {
            if (rrq_->HasAlias()) alias_ = rrq_->Alias();
            // The confirmed number and endpoint id also go to the unregistration codec, whose URQ
            // carries the endpoint id.
            terminalId_ = rrq_->ServiceNumber();
            endpointId_ = rrq_->EndpointId();
            urq_->SetEndpointId(endpointId_);
            urq_->SetServiceNumber(terminalId_);
            LogFmt(3, "Receive RCF.");
            RaiseLogin(true, 0, rrq_->AccountValue());
        } else {
            LogFmt(3, "RRQ fail, RejectReason: " + std::to_string(rrq_->Reason()));
            RaiseLogin(false, rrq_->Reason(), 0);
        }
        return;
    }
    if (code == kUCF || code == kURJ) {
        // Answers to unregistration are accepted while registered as well as while unregistering.
        if (state_ != kRasRegistered && state_ != kRasUnregistering) {
            LogFmt(1, "Recevie UCF/URJ on State " + std::to_string(state_));
            return;
        }
        if (urq_->Decode(p, n) != 0) return;
        ticks_.RemoveJob(timeoutJob_);
        if (code == kUCF) {
            LogFmt(3, "Receive UCF.");
            RaiseLogout(true, urq_->LogoutReason());
        } else {
            LogFmt(3, "URQ fail, RejectReason: " + std::to_string(urq_->Reason()));
            RaiseLogout(false, urq_->Reason());
        }
        return;
    }
    LogFmt(2, "Recevie error command package.");
}

void TRASMgmt::HandleTimeout(const jx::TThreadMsg& msg) {
    std::lock_guard lk(stateMu_);
    if (msg.Msg != WM_RAS_TIMEOUT) return;
    // A time-out whose request was already answered or abandoned finds the state changed and does
    // nothing.
    if (msg.WParam == 0 && state_ == kRasRegistering) {
        // The job has fired, so only the handle is dropped.
        timeoutJob_.reset();
        LogFmt(2, "RRQ Timeout.");
        RaiseLogin(false, 27, 0);
    } else if (msg.WParam == 1 && state_ == kRasUnregistering) {
        timeoutJob_.reset();
        LogFmt(2, "URQ Timeout.");
        // An unanswered unregistration still ends idle and is reported as success with reason 31.
        RaiseLogout(true, 31);
    }
}

void TRASMgmt::Execute() {
    while (!Terminated()) {
        try {
            jx::TThreadMsg msg;
            // Messages are drained before queued items; WM_RAS_ITEM only wakes the loop, and the
            // item itself is taken from queue_.
            if (messages_->Peek(msg)) {
                if (msg.Msg == jx::WM_THREAD_QUIT) break;
                if (msg.Msg != WM_RAS_ITEM) HandleTimeout(msg);
                continue;
            }
            Item item;
            bool have = false;
            {
                std::lock_guard lk(queueMu_);
                if (!queue_.empty()) {
                    item = std::move(queue_.front());
                    queue_.pop_front();
                    have = true;
                }
            }
            if (have) {
                Handle(item);
                continue;
            }
            // Every queued item, time-out and stop posts a message: nothing to poll for.
            msg = messages_->Get();
            if (msg.Msg == jx::WM_THREAD_QUIT) break;
            if (msg.Msg != WM_RAS_ITEM) HandleTimeout(msg);
        } catch (const std::exception& e) {
            LogFmt(0, std::string("ProceedMessage Error: ") + e.what());
        }
    }
}

}  // namespace morvandel
