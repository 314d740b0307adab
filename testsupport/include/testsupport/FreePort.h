// Ports the system reports free a moment ago, so that end-to-end tests of two
// suites can run side by side on one machine. 0 when none was found.
#pragma once

#include <cstdint>
#include <string>

namespace ombrix::testsupport {

uint16_t FreeTcpPort(const std::string& ip = "127.0.0.1");
uint16_t FreeUdpPort(const std::string& ip = "127.0.0.1");
// An even UDP port whose odd neighbour is free too (RTP takes the even one,
// RTCP the next).
uint16_t FreeEvenUdpPort(const std::string& ip = "127.0.0.1");

}  // namespace ombrix::testsupport
