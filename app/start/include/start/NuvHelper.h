// The client side of the control interface: a hidden message target that
// announces itself with the discover broadcast and keeps the program that
// attaches as its peer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/messages.h"

namespace ombrix {

inline constexpr const char* kNuvAttachMessage = "NuvControlAPIAttach";
inline constexpr const char* kNuvDiscoverMessage = "NuvControlAPIDiscover";

class TNuvX {
public:
    TNuvX();
    virtual ~TNuvX();
    TNuvX(const TNuvX&) = delete;
    TNuvX& operator=(const TNuvX&) = delete;

    void Connect(bool flag);
    bool Connected() const { return connected_; }
    platform::Handle Window() const { return window_; }
    platform::Handle Peer() const { return peer_; }

protected:
    // Data an attached peer sends; nothing by default.
    virtual void DataReceived(const platform::Message&) {}

private:
    platform::LResult WndProc(const platform::Message& m);

    platform::MessageId attachMsg_ = 0;
    platform::MessageId discoverMsg_ = 0;
    platform::Handle window_ = platform::kNoTarget;
    platform::Handle peer_ = platform::kNoTarget;
    bool connected_ = false;
};

// One discover broadcast from a short-lived client; errors are swallowed.
void NotifyRunningInstance();

// The number a "nuvcall:" or "callto:" link names ("nuvcall://10002"); empty
// when the text is no such link or names nothing dialable (digits, '*', '#',
// a leading '+'; blanks, '-', '.' and brackets between them are dropped).
std::string NumberFromCallLink(std::string_view link);

// Hands "CALL <number>" to the running program over the control interface
// (listening, discovering and waiting at most `wait` for its attach). True when
// the program took the command.
bool CallThroughRunningInstance(const std::string& number, std::chrono::milliseconds wait);

}  // namespace ombrix
