/*
 * Calls check every intervalMs on its own thread until totalMs has passed or Stop is called; 3000
 * and 500 give at most six calls. Stop clears check under the lock first, so a running check
 * finishes and none follows, then signals and waits for the thread.
 */
#include "media/RTPAlignCtrl.h"

#include <chrono>

namespace morvandel {

TRTPAlignCtrl::TRTPAlignCtrl(uint32_t totalMs, uint32_t intervalMs, Check check)
    : totalMs_(totalMs), intervalMs_(intervalMs), check_(std::move(check)) {}

TRTPAlignCtrl::~TRTPAlignCtrl() {
    Stop();
}

void TRTPAlignCtrl::Stop() {
    {
        std::lock_guard lock(checkMutex_);
        check_ = nullptr;
    }
    stop_.Set();
    WaitFor();
}

void TRTPAlignCtrl::Execute() {
    uint32_t elapsed = 0;
    while (elapsed < totalMs_) {
        if (stop_.Wait(std::chrono::milliseconds(intervalMs_))) return;
        {
            std::lock_guard lock(checkMutex_);
            if (check_) check_();
        }
        elapsed += intervalMs_;
    }
}

}  // namespace morvandel
