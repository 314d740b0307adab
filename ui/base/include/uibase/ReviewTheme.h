// The screenshot runs' dark theme: reviewers check that every window reads
// under a dark desktop palette as well as under the light one.
#pragma once

#include <QPalette>

namespace ombrix::ui {

// A dark palette as dark desktop themes give it (light text on dark bases).
QPalette DarkPalette();

// With OMBRIX_SCREENSHOT_THEME=dark, the application takes DarkPalette() (and
// the Fusion style, which draws with the palette throughout), once. Called
// before the first window is built, as a desktop theme is there before the
// program starts. True when applied.
bool ApplyReviewTheme();

}  // namespace ombrix::ui
