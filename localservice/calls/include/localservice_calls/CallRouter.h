// Call routing between registered clients of the signalling server: admission,
// the offer to the callee, both set-up exchanges, then alerting, start, mode
// change, touch tones and disengage passed between the two parties.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "localservice/local_service.h"
#include "localservice/signalling_server.h"

namespace localservice {

// Reasons the router gives.
namespace callreason {
constexpr std::int32_t kNoSuchNumber = 4;    // called number belongs to no account
constexpr std::int32_t kNotOnline = 10;      // the callee is not registered
constexpr std::int32_t kBusy = 23;           // the callee has no idle line
constexpr std::int32_t kNoCommonCodec = 28;  // the two parties share no codec
constexpr std::int32_t kPeerLost = 27;       // the other party's link went away
}  // namespace callreason

// A dialled number as it may be logged: after the voicemail access number come
// the digits of the voicemail password, each shown as '*'.
std::string MaskedCalledNumber(std::string_view called, std::string_view voicemailAccess);

class CallRouter : public PacketHandler {
public:
    using SessionId = std::array<std::uint8_t, 16>;
    struct Address {
        std::array<std::uint8_t, 6> wire{};  // as on the wire: octets reversed, port big-endian
    };
    struct CodecEntry {
        std::uint8_t style = 0, packetTime = 0, vad = 0, srtp = 0;
    };

    // The media path each party is told in its Setup2 answer; by default each
    // keeps what its own probing found. A media relay may replace both.
    struct MediaPath {
        std::uint8_t state = 0;
        Address local, remote;
    };
    using MediaPathPolicy =
        std::function<void(std::int32_t connectionId, MediaPath& caller, MediaPath& callee)>;

    void SetMediaPathPolicy(MediaPathPolicy policy) { policy_ = std::move(policy); }

    // Test hook: rewrites what a party is told of the other party's candidates
    // and external address in its Setup answer, e.g. all an unreachable address
    // so that path probing fails and the parties fall back to the relay.
    using CandidatePolicy =
        std::function<void(std::int32_t connectionId, bool toCaller,
                           std::vector<Address>& candidates, Address& external)>;
    void SetCandidatePolicy(CandidatePolicy policy) { candidatePolicy_ = std::move(policy); }

    void OnPacket(SignallingServer& server, ClientLink& link, const std::uint8_t* packet,
                  std::size_t len) override;
    void OnLinkClosed(SignallingServer& server, ClientLink& link) override;

    // Calls in progress (any thread through LocalService::RunOnLoop; loop thread otherwise).
    std::size_t CallCount() const { return calls_.size(); }

private:
    struct Side {
        int link = 0;
        std::int32_t number = 0;
        bool setup = false;
        std::uint8_t setupId = 0;
        std::uint8_t tunnel = 0;
        std::vector<Address> candidates;
        Address external;
        std::vector<CodecEntry> codecs;
        bool setup2 = false;
        std::uint8_t setup2Id = 0;
        MediaPath path;
    };
    struct Call {
        std::int32_t connectionId = 0;
        SessionId session{};
        Side caller, callee;
        bool offered = false;  // the callee has confirmed the offer
    };

    void OnAdmission(SignallingServer& s, ClientLink& link, const std::uint8_t* p, std::size_t n);
    void OnSetup(SignallingServer& s, Call& call, Side& side, const std::uint8_t* p, std::size_t n);
    void OnSetup2(SignallingServer& s, Call& call, Side& side, const std::uint8_t* p,
                  std::size_t n);
    void OnDisengage(SignallingServer& s, ClientLink& link, Call& call, const std::uint8_t* p,
                     std::size_t n);
    void Forward(SignallingServer& s, const Call& call, const Side& to, const std::uint8_t* p,
                 std::size_t n);
    void SendDisengage(SignallingServer& s, const Call& call, const Side& to, std::int32_t reason);
    void End(const SessionId& sid);
    bool InCall(std::int32_t number, int link) const;
    std::uint8_t NextId(int link);

    std::map<SessionId, Call> calls_;
    std::map<int, std::uint8_t> identifiers_;
    std::int32_t nextConnectionId_ = 70001;
    MediaPathPolicy policy_;
    CandidatePolicy candidatePolicy_;
};

// Registers a router for every call-signalling code of service (before Start);
// returns it so a test or the media relay can reach it.
std::shared_ptr<CallRouter> InstallCallRouting(LocalService& service);

}  // namespace localservice
