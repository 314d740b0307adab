/*
 * Runs a second call client as a child process, with its locator and app folder set through
 * environment variables and any other variables starting with MORVANDEL_ dropped. Waits match
 * printed lines by prefix, and the command name is passed to LinePeer as a line to send.
 */
#include "PeerProcess.h"

namespace ombrix::e2e {
namespace {

testsupport::ProcessOptions PeerOptions(uint16_t locatorPort, const std::string& appDir) {
    testsupport::ProcessOptions options;
    options.dropEnvPrefixes = {"MORVANDEL_"};
    options.env = {"MORVANDEL_LOCATOR1=127.0.0.1:" + std::to_string(locatorPort),
                   "MORVANDEL_APPDIR=" + appDir};
    return options;
}

}  // namespace

PeerProcess::PeerProcess(const std::string& exe, const std::string& number,
                         const std::string& password, uint16_t locatorPort,
                         const std::string& appDir)
    : peer_({exe, number, password}, PeerOptions(locatorPort, appDir), "quit") {}

bool PeerProcess::WaitEvent(int id, size_t nth, std::chrono::milliseconds limit) {
    // The trailing space keeps id 1 from matching lines for ids 10 to 19.
    return peer_.WaitLine("event " + std::to_string(id) + " ", nth, limit).has_value();
}

int PeerProcess::WaitResult(const std::string& command, size_t nth) {
    const std::string prefix = "result " + command + " ";
    const auto line = peer_.WaitLine(prefix, nth, std::chrono::seconds(30));
    // The digits after the prefix are parsed; for example "result answer 0" with prefix "result
    // answer " gives 0, and a wait that times out gives -999.
    return line ? std::stoi(line->substr(prefix.size())) : -999;
}

}  // namespace ombrix::e2e
