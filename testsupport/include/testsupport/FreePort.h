// Ports free a moment ago, so that end-to-end tests of two suites can run side by
// side on one machine. They are dealt in turn from one counter for every test
// process, from a range that neither the system's own port choice nor the voice
// tests' port scans reach, so that nothing takes one before the test binds it.
// 0 (or an empty list) when none was found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ombrix::testsupport {

uint16_t FreeTcpPort(const std::string& ip = "127.0.0.1");
uint16_t FreeUdpPort(const std::string& ip = "127.0.0.1");
// An even UDP port whose odd neighbour is free too (RTP takes the even one,
// RTCP the next).
uint16_t FreeEvenUdpPort(const std::string& ip = "127.0.0.1");
// Distinct ports each free for both TCP and UDP: the set a local service binds.
std::vector<uint16_t> FreeServicePorts(std::size_t count, const std::string& ip = "127.0.0.1");

}  // namespace ombrix::testsupport
