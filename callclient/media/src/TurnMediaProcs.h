// The relay library keeps one procedure per kind for the whole process, but
// every call line opens channels of its own: these procedures route each
// channel's events and sends to the line that owns the channel.
#pragma once

#include <cstdint>

#include "media/RelayedRoute.h"

namespace morvandel::turnmedia {

// A relayed line joins for its lifetime; the media procedures (kinds 1 and 3)
// are registered while at least one line has joined.
void Join();
void Leave();

// Events and sends of a channel go to its owner from Attach until Detach
// returns (Detach waits for a call in progress).
void Attach(uint32_t channel, ITurnChannelOwner* owner);
void Detach(uint32_t channel);

}  // namespace morvandel::turnmedia
