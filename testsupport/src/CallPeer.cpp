/*
 * Runs a call peer program as a LinePeer and turns its printed lines into answers. Command sends a
 * line and waits for the next "result <command> <n>" line; Event and EndReason wait for "event
 * <id> <data>" lines. The peer gets its arguments from Argv and its environment from Environment,
 * and works in a TempDir of its own unless the options name a folder.
 */
#include "testsupport/CallPeer.h"

namespace ombrix::testsupport {
namespace {

std::vector<std::string> Argv(const std::string& exe, const CallPeerOptions& o) {
    std::vector<std::string> argv{exe, o.number, o.password};
    if (!o.codecStyle.empty()) {
        argv.push_back(o.codecStyle);
        // The style and SRTP words are passed only with a codec style; an empty SRTP goes as "0".
        argv.push_back(o.srtp.empty() ? "0" : o.srtp);
    }
    return argv;
}

ProcessOptions Environment(const CallPeerOptions& o, const std::string& appDir) {
    ProcessOptions p;
    p.dropEnvPrefixes = o.dropEnvPrefixes;
    // Every MORVANDEL_ variable of ours is dropped, so the three set here and any in o.env are the
    // only ones the peer sees.
    p.dropEnvPrefixes.push_back("MORVANDEL_");
    p.env = o.env;
    p.env.push_back("MORVANDEL_LOCATOR1=" + o.locator);
    p.env.push_back("MORVANDEL_LOCATOR2=" + o.locator);
    p.env.push_back("MORVANDEL_APPDIR=" + appDir);
    return p;
}

std::optional<TempDir> OwnDir(const CallPeerOptions& o) {
    if (!o.appDir.empty()) return std::nullopt;
    return std::optional<TempDir>(std::in_place, "call-peer");
}

}  // namespace

CallPeer::CallPeer(const std::string& exe, const CallPeerOptions& options)
    : ownDir_(OwnDir(options)),
      peer_(Argv(exe, options), Environment(options, ownDir_ ? ownDir_->str() : options.appDir),
            "quit") {}

int CallPeer::Command(const std::string& line) {
    const std::string command = line.substr(0, line.find(' '));
    // Counting earlier results first makes the wait take the one this line causes: with two
    // "result dial " lines printed, "dial 5" waits for index 2, the third.
    const size_t seen = peer_.Count("result " + command + " ");
    Send(line);
    return WaitResult(command, seen);
}

int CallPeer::WaitResult(const std::string& command, size_t nth) {
    const std::string prefix = "result " + command + " ";
    const auto line = peer_.WaitLine(prefix, nth, kWait);
    // -999 when no such line came within kWait; a value that is not a number makes stoi throw.
    return line ? std::stoi(line->substr(prefix.size())) : -999;
}

std::optional<std::string> CallPeer::Event(int id, size_t nth, std::chrono::milliseconds limit) {
    const std::string prefix = "event " + std::to_string(id) + " ";
    const auto line = peer_.WaitLine(prefix, nth, limit);
    if (!line) return std::nullopt;
    return line->substr(prefix.size());
}

std::vector<int> CallPeer::EventIds() const {
    std::vector<int> ids;
    for (const auto& l : peer_.Printed())
        if (l.rfind("event ", 0) == 0) ids.push_back(std::stoi(l.substr(6)));
    return ids;
}

int CallPeer::EndReason(size_t nth) {
    const auto d = Event(6, nth);
    if (!d || d->size() != 8) return -1;
    int32_t v = 0;
    // The eight hex digits are four bytes, least significant first: "01020000" gives 0x0201, that
    // is 513.
    for (int i = 3; i >= 0; --i) v = (v << 8) | std::stoi(d->substr(size_t(i) * 2, 2), nullptr, 16);
    return v;
}

}  // namespace ombrix::testsupport
