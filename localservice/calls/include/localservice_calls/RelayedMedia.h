// Media of relayed parties: the router tells each party of a call the relayed
// address at which the relay server will meet the other party's media.
#pragma once

#include <string>

#include "localservice/service_log.h"
#include "localservice_calls/CallRouter.h"
#include "relay/RelayServer.h"
#include "turnclient/StunMessage.h"

namespace localservice {

// Between the call routing's wire form of an address and the relay's.
CallRouter::Address ToAddress(turn::Endpoint endpoint);
turn::Endpoint ToEndpoint(const CallRouter::Address& address);

// The media-path policy for a relay at relayIp (dotted IPv4, as the server
// list names it). A party is relayed when its Setup2 path has state 2 and its
// local address is the relay's {relayIp, relay.Port()}:
//   both relayed:  relay.ReservePair() gives X, Y; caller remote := Y, callee remote := X;
//   one relayed:   R := relay.ReserveFor(the direct party's local address E);
//                  relayed remote := E, direct remote := R;
//   neither:       paths unchanged.
// When a reservation fails the paths stay as they were. The relay must outlive
// the policy. Empty when relayIp is not an IPv4 address.
CallRouter::MediaPathPolicy RelayedMediaPolicy(relay::RelayServer& relay,
                                               const std::string& relayIp,
                                               ServiceLog* log = nullptr);

// Sets that policy on the router (on the service's loop thread or before it
// runs); false, and nothing set, when relayIp is not an IPv4 address.
bool InstallRelayedMedia(CallRouter& router, relay::RelayServer& relay, const std::string& relayIp,
                         ServiceLog* log = nullptr);

}  // namespace localservice
