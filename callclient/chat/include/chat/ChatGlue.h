#pragma once

#include <cstdint>

namespace morvandel {

// Installs the chat manager as the endpoint's factory, unless one is installed.
void InstallChat();

// The host stored a received message (or could not). Logged out too: the acknowledgement then
// goes out at the user's next registration.
int32_t ChatMessageStored(uint32_t receipt, bool stored);

}  // namespace morvandel
