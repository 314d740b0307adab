// Hands call-client events from the line controller's thread to the
// messaging host. Closing the gate waits for a forward in progress, so the
// host can be freed right after.
#pragma once

#include <cstdint>
#include <mutex>

namespace ombrix {

class IMessagingHost;

class TLineEventGate {
public:
    void Open(IMessagingHost* host);
    void Close();
    // Any thread; false when the gate was closed. A received message's receipt goes
    // with it to the host; false also when the host did not take it.
    bool Forward(std::int32_t eventId, const void* data, std::int32_t len, std::uint32_t receipt);

private:
    std::mutex mutex_;
    IMessagingHost* host_ = nullptr;
};

}  // namespace ombrix
