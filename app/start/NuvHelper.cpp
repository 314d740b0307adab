#include "start/NuvHelper.h"

#include "platform/message_bus.h"

namespace ombrix {

TNuvX::TNuvX() {
    attachMsg_ = platform::RegisterWindowMessage(kNuvAttachMessage);
    discoverMsg_ = platform::RegisterWindowMessage(kNuvDiscoverMessage);
    window_ =
        platform::CreateMessageTarget([this](const platform::Message& m) { return WndProc(m); });
    platform::MessageBus::Default().Subscribe(window_);
    Connect(true);
}

TNuvX::~TNuvX() {
    Connect(false);
    platform::MessageBus::Default().Unsubscribe(window_);
    platform::DestroyMessageTarget(window_);
}

void TNuvX::Connect(bool flag) {
    if (flag == connected_) return;
    if (flag) {
        platform::MessageBus::Default().Broadcast(kNuvDiscoverMessage, window_, 0);
    } else {
        peer_ = platform::kNoTarget;
        connected_ = false;
    }
}

platform::LResult TNuvX::WndProc(const platform::Message& m) {
    if (m.id == attachMsg_) {
        switch (m.lParam) {
            case 0:
                peer_ = m.wParam;
                connected_ = true;
                break;
            case 3:
                peer_ = platform::kNoTarget;
                connected_ = false;
                break;
            case 0x8001:
                platform::MessageBus::Default().Broadcast(kNuvDiscoverMessage, window_, 0);
                break;
            default:
                break;
        }
        return 1;
    }
    if (m.id == platform::kMsgCopyData && peer_ != platform::kNoTarget && m.wParam == peer_) {
        DataReceived(m);
        return 1;
    }
    return 0;
}

void NotifyRunningInstance() {
    try {
        TNuvX announce;
    } catch (...) {
    }
}

}  // namespace ombrix
