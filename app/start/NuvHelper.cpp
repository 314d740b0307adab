/*
 * Finds another running instance of the program over the platform message bus and hands it a
 * number to call. A TNuvX owns a message target subscribed to the bus and broadcasts a discover
 * message on construction; the other instance replies with an attach message naming its target,
 * and from then on copy-data messages from that target alone are passed to DataReceived.
 * NotifyRunningInstance only announces itself this way. CallThroughRunningInstance pumps the main
 * loop until the attach reply arrives or the wait expires, then sends a "CALL " command.
 * NumberFromCallLink turns a nuvcall: or callto: link into the dial string used for that command.
 */
#include "start/NuvHelper.h"

#include <thread>

#include "foundation/AsciiText.h"
#include "platform/main_loop.h"
#include "platform/message_bus.h"

namespace ombrix {

// The constructor ends with a discover broadcast, so an attach reply can arrive as soon as the
// loop is pumped.
TNuvX::TNuvX() {
    attachMsg_ = platform::RegisterWindowMessage(kNuvAttachMessage);
    discoverMsg_ = platform::RegisterWindowMessage(kNuvDiscoverMessage);
    window_ =
        platform::CreateMessageTarget([this](const platform::Message& m) { return WndProc(m); });
    platform::MessageBus::Default().Subscribe(window_);
    Connect(true);
}

// Clears the peer before the target leaves the bus and is destroyed.
TNuvX::~TNuvX() {
    Connect(false);
    platform::MessageBus::Default().Unsubscribe(window_);
    platform::DestroyMessageTarget(window_);
}

// Does nothing when the flag already matches; connecting only broadcasts, and connected_ turns
// true later, when WndProc receives an attach reply.
void TNuvX::Connect(bool flag) {
    if (flag == connected_) return;
    if (flag) {
        platform::MessageBus::Default().Broadcast(kNuvDiscoverMessage, window_, 0);
    } else {
        peer_ = platform::kNoTarget;
        connected_ = false;
    }
}

// For an attach message, lParam 0 stores the sender's target from wParam and marks the link
// connected, 3 drops it, and 0x8001 rebroadcasts discovery; every attach message returns 1,
// whatever its lParam. Copy-data is accepted only from the current peer, and anything else returns
// 0.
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

// Building and destroying a TNuvX sends one discover broadcast; exceptions are swallowed so the
// caller continues either way.
void NotifyRunningInstance() {
    try {
        TNuvX announce;
    } catch (...) {
    }
}

namespace {

// Returns 0 to 15 for a hex digit of either case, or -1.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = jx::AsciiLower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string NumberFromCallLink(std::string_view link) {
    constexpr std::size_t kMaxNumber = 64;
    std::string_view rest;
    if (jx::IStartsWith(link, "nuvcall:")) {
        rest = link.substr(8);
    } else if (jx::IStartsWith(link, "callto:")) {
        rest = link.substr(7);
    } else {
        return {};
    }
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    rest = rest.substr(0, rest.find_first_of("/?;"));
    std::string number;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '%') {
            // A '%' needs two more characters: "%4" at the end of a link rejects it.
            if (i + 2 >= rest.size()) return {};
            const int hi = HexValue(rest[i + 1]);
            const int lo = HexValue(rest[i + 2]);
            if (hi < 0 || lo < 0) return {};
            // The decoded character passes the same filter, so "%23" becomes 2*16+3 = 35, '#', and
            // is kept.
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '*' || c == '#') {
            number.push_back(c);
        } else if (c == '+' && number.empty()) {
            number.push_back(c);
        } else if (c != ' ' && c != '-' && c != '.' && c != '(' && c != ')') {
            return {};
        }
        // More than 64 kept characters rejects the whole link.
        if (number.size() > kMaxNumber) return {};
    }
    if (number.empty() || number == "+") return {};
    return number;
}

// Returns true only when another instance answered within wait and SendCopyData returned 1; the
// loop is polled every 5 ms because the attach reply arrives as a message on it.
bool CallThroughRunningInstance(const std::string& number, std::chrono::milliseconds wait) {
    try {
        auto& bus = platform::MessageBus::Default();
        // The program's answer to our discover comes to our own listener.
        if (!bus.Listen()) return false;
        TNuvX client;
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!client.Connected() && std::chrono::steady_clock::now() < until) {
            platform::MainLoop().ProcessPending();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        bool taken = false;
        if (client.Connected()) {
            // The command bytes are sent without a terminating zero, since their count is
            // command.size().
            const std::string command = "CALL " + number;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(command.data());
            taken = bus.SendCopyData(client.Peer(), client.Window(), {bytes, command.size()}) == 1;
        }
        bus.StopListening();
        return taken;
    } catch (...) {
        return false;
    }
}

}  // namespace ombrix
