// The main window's own rules, kept apart from the widgets so they can be
// checked in tables: login field, volumes, size, tray icon,
// balance text and control-interface commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "center/MainCommands.h"
#include "center/MainView.h"

namespace ombrix::ui {

// ---- login ----------------------------------------------------------------
struct LoginField {
    std::int32_t number = 0;  // the text as a service number, 0 when it is an alias
    std::string alias;        // the text when it is not a number
};
LoginField ParseLoginField(const std::string& text);

enum class LoginRoute { Login, LoginWithSavedKey };
// Which login the button starts for the typed field and password box.
LoginRoute ChooseLoginRoute(const LoginField& typed, const std::string& passwordBox,
                            const StoredLogin& stored);

// ---- volumes and size -------------------------------------------------------------
inline int SliderPositionForVolume(int volume) {
    return (volume & 0xFF) / 10;
}
inline int VolumeForSliderPosition(int position) {
    return position * 10;
}
inline constexpr int kWindowWidth = 288;
inline constexpr int kMinWindowHeight = 500;
struct WindowSize {
    int width;
    int height;
};
WindowSize ConstrainWindowSize(int width, int height);
// A screen's area that windows may take (without panels), in the window
// system's coordinates.
struct ScreenArea {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};
// Saved bounds as they may be restored: the size constrained, then moved (and
// made no taller than the area allows, down to the minimum height) so the
// window lies on the screen it overlaps most, the first one when it overlaps
// none. A position saved at another scale or with another screen stays reachable.
WindowBounds FitOnScreen(const WindowBounds& saved, const std::vector<ScreenArea>& screens);

// ---- tray icon -------------------------------------------------------------------
// The icon file of a presence state.
const char* TrayIconForState(std::uint8_t state);
// The tip: the caption cut to 63 bytes, at a character boundary.
std::string TrayTip(const std::string& caption);
// The presence action's object name checked for a state ("" for none).
const char* PresenceActionForState(std::uint8_t state);

// ---- balance and pages -------------------------------------------------------------
// "US$%8.2f" trimmed, "Unlimited" for -1.
std::string FormatBalance(double balance);
// The sign-up page's path for a partner code.
std::string SignupPath(const std::string& partnerCode);
// True for an address the browser's own error pages use.
bool IsResourceUrl(std::string_view url);
// The OEM tool target: a web address, or a program given by its absolute path
// inside the program folder. Anything else is refused.
enum class OemToolKind { Refused, WebAddress, Program };
OemToolKind ClassifyOemTool(const std::string& target, const std::string& programFolder);

// ---- control interface ----------------------------------------------------------------
struct ApiCommand {
    std::string word;      // upper case
    std::string argument;  // the text after the first blank
};
ApiCommand ParseApiCommand(std::string_view text);
// A number another program may dial: digits, '+', '*', '#', blanks and the
// usual separators, at most 32 characters, at least one digit.
bool IsDialableNumber(std::string_view number);

}  // namespace ombrix::ui
