// The chat history as a web page: the history file transformed with the
// stylesheet into an HTML file in a private temporary folder (0700).
#pragma once

#include <filesystem>
#include <string>

namespace parlovine {

struct THistoryPage {
    std::filesystem::path File;  // empty on failure
    std::string Error;
};

// Transforms `history` with the stylesheet text into "<name>.html" in a new folder
// under `tempRoot` that only the user can enter. Any thread.
THistoryPage RenderHistoryPage(const std::filesystem::path& history, const std::string& stylesheet,
                               const std::filesystem::path& tempRoot);

}  // namespace parlovine
