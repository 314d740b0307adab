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
#include "testsupport/WaitFor.h"

namespace morvandel::testing {

using Listener = ombrix::testsupport::TcpListener;
using ombrix::testsupport::RecvN;
using ombrix::testsupport::SendAll;

inline uint16_t DeadPort() {
    return ombrix::testsupport::DeadTcpPort();
}

using ombrix::testsupport::WaitFor;

}  // namespace morvandel::testing
