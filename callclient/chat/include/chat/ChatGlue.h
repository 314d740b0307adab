#pragma once

namespace morvandel {

// Installs the chat manager as the endpoint's factory, unless one is installed.
void InstallChat();

}  // namespace morvandel
