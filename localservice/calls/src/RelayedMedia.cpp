/*
 * Converts between the call router's six-byte wire addresses and the relay's endpoints, and builds
 * the media-path policy that CallRouter runs on copies of both parties' Setup2 paths. The policy
 * compares each party's reported local address with the relay's own endpoint. It reserves relayed
 * addresses from the relay server and writes them into the remote fields the parties are then
 * sent. Each outcome is logged when a log is given.
 */
#include "localservice_calls/RelayedMedia.h"

#include <arpa/inet.h>

namespace localservice {

namespace {

// Setup2 path state that, together with a local address equal to the relay's endpoint, marks a
// party as relayed.
constexpr std::uint8_t kNoDirectPath = 2;

std::string Text(turn::Endpoint ep) {
    in_addr a{};
    a.s_addr = htonl(ep.ip);
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ep.port);
}

}  // namespace

CallRouter::Address ToAddress(turn::Endpoint ep) {
    // Octets in reverse order (1.2.3.4 travels as 04 03 02 01), port big-endian.
    CallRouter::Address a;
    // Port 3478 (0x0D96) becomes the bytes 0D 96.
    a.wire = {std::uint8_t(ep.ip),       std::uint8_t(ep.ip >> 8),   std::uint8_t(ep.ip >> 16),
              std::uint8_t(ep.ip >> 24), std::uint8_t(ep.port >> 8), std::uint8_t(ep.port)};
    return a;
}

turn::Endpoint ToEndpoint(const CallRouter::Address& a) {
    const auto& w = a.wire;
    // Exact inverse of ToAddress, so a round trip keeps both ip and port.
    return {std::uint32_t(w[0]) | std::uint32_t(w[1]) << 8 | std::uint32_t(w[2]) << 16 |
                std::uint32_t(w[3]) << 24,
            std::uint16_t(w[4] << 8 | w[5])};
}

CallRouter::MediaPathPolicy RelayedMediaPolicy(relay::RelayServer& relay,
                                               const std::string& relayIp, ServiceLog* log) {
    in_addr addr{};
    // inet_pton returns 1 only for a valid dotted IPv4 address; ntohl puts the result in host
    // order to match turn::Endpoint.
    if (inet_pton(AF_INET, relayIp.c_str(), &addr) != 1) return {};
    const std::uint32_t ip = ntohl(addr.s_addr);
    // The lambda holds ip and log by value and relay by reference; the router runs it once both
    // Setup2 messages of a call are in.
    return [&relay, ip, log](std::int32_t connectionId, CallRouter::MediaPath& caller,
                             CallRouter::MediaPath& callee) {
        auto note = [&](LogLevel level, const std::string& text) {
            if (log)
                log->Write(level, "Calls",
                           "connection " + std::to_string(connectionId) + ": " + text);
        };
        // The relay's port is read on each run, so the match uses the port the relay has at that
        // moment.
        const turn::Endpoint self{ip, relay.Port()};
        auto relayed = [&](const CallRouter::MediaPath& p) {
            return p.state == kNoDirectPath && ToEndpoint(p.local) == self;
        };
        // A relay listening on every address hands out addresses without one.
        auto named = [&](turn::Endpoint e) {
            if (e.ip == 0) e.ip = ip;
            return e;
        };
        const bool callerRelayed = relayed(caller), calleeRelayed = relayed(callee);
        if (callerRelayed && calleeRelayed) {
            const auto pair = relay.ReservePair();
            if (!pair) return note(LogLevel::Warn, "no relayed addresses to reserve");
            const turn::Endpoint x = named(pair->first), y = named(pair->second);
            // Crosswise: the caller is sent the second reserved address and the callee the first.
            caller.remote = ToAddress(y);
            callee.remote = ToAddress(x);
            return note(LogLevel::Info, "both parties relayed: caller meets " + Text(y) +
                                            ", callee meets " + Text(x));
        }
        if (!callerRelayed && !calleeRelayed) return;
        CallRouter::MediaPath& r = callerRelayed ? caller : callee;
        CallRouter::MediaPath& d = callerRelayed ? callee : caller;
        const turn::Endpoint direct = ToEndpoint(d.local);
        const auto reserved = relay.ReserveFor(direct);
        if (!reserved)
            return note(LogLevel::Warn, "no relayed address to reserve for " + Text(direct));
        r.remote = d.local;
        d.remote = ToAddress(named(*reserved));
        note(LogLevel::Info, std::string(callerRelayed ? "caller" : "callee") +
                                 " relayed: the direct party at " + Text(direct) + " meets " +
                                 Text(named(*reserved)));
    };
}

bool InstallRelayedMedia(CallRouter& router, relay::RelayServer& relay, const std::string& relayIp,
                         ServiceLog* log) {
    // An empty function means relayIp did not parse; the router's existing policy is then left in
    // place.
    auto policy = RelayedMediaPolicy(relay, relayIp, log);
    if (!policy) {
        if (log)
            log->Write(LogLevel::Warn, "Calls",
                       "relayed media off: '" + relayIp + "' is not an IPv4 address");
        return false;
    }
    router.SetMediaPathPolicy(std::move(policy));
    return true;
}

}  // namespace localservice
