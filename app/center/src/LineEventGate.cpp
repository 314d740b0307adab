#include "LineEventGate.h"

#include "center/MessagingHost.h"

namespace ombrix {

void TLineEventGate::Open(IMessagingHost* host) {
    std::lock_guard lock(mutex_);
    host_ = host;
}

void TLineEventGate::Close() {
    std::lock_guard lock(mutex_);
    host_ = nullptr;
}

bool TLineEventGate::Forward(std::int32_t eventId, const void* data, std::int32_t len,
                             std::uint32_t receipt) {
    // Held while the host works: the host copies and posts, so this is short.
    std::lock_guard lock(mutex_);
    if (!host_) return false;
    if (receipt) return host_->PutChatMessage(data, len, receipt);
    host_->PutDoEvent(eventId, data, len);
    return true;
}

}  // namespace ombrix
