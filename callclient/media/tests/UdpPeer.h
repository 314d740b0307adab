// A UDP socket for tests: plays the engine, a peer or a server.
#pragma once

// The tests use the socket calls directly too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testsupport/Loopback.h"

namespace morvandel::test {

using UdpPeer = ombrix::testsupport::UdpSocket;

}  // namespace morvandel::test
