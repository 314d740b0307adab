#pragma once

namespace morvandel {

// Installs the line pool as the endpoint's factory, unless one is installed.
void InstallCallLines();

}  // namespace morvandel
