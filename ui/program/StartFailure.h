// The program's start when its window or controller cannot be built.
#pragma once

#include <functional>
#include <string>

namespace ombrix::ui {

// Text 2003, read from the English file in folder when no language is loaded yet.
std::string StartFailureText(const std::string& folder);

// Runs build. When it throws, the error goes to stderr and text 2003 where the
// user looks (stderr, and a box where there is a screen); then false.
bool BuildOrReportStartFailure(const std::string& folder, const std::function<void()>& build);

}  // namespace ombrix::ui
