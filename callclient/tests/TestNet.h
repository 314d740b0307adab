// Loopback helpers for the call-client tests.
#pragma once

// The tests use the socket calls directly too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "testsupport/Loopback.h"

namespace morvandel::testing {

using Listener = ombrix::testsupport::TcpListener;
using ombrix::testsupport::RecvN;
using ombrix::testsupport::SendAll;

inline uint16_t DeadPort() {
    return ombrix::testsupport::DeadTcpPort();
}

// Waits (generously) until pred holds; true on success.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace morvandel::testing
