/*
 * Holds the main window's decision rules as plain functions, none of which touches a widget. They
 * parse the login box and pick a login route, size the window and place it on a screen, and pick
 * the tray icon and tip. They also format the balance, vet the OEM tool target, and split
 * control-interface commands. Each result depends only on the arguments, the presence tables and,
 * for the OEM tool, the file system.
 */
#include "WindowRules.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <filesystem>

#include "foundation/AsciiText.h"
#include "parlovine/Parlovine.h"

namespace ombrix::ui {

LoginField ParseLoginField(const std::string& text) {
    LoginField f;
    std::int32_t n = 0;
    // The whole text must parse. "731" gives the number 731, while "0", " 731", "12ab" or a value
    // beyond 32 bits all become an alias.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && p == text.data() + text.size() && n != 0) {
        f.number = n;
    } else {
        f.alias = text;
    }
    return f;
}

LoginRoute ChooseLoginRoute(const LoginField& typed, const std::string& passwordBox,
                            const StoredLogin& stored) {
    // The typed field counts as the stored account when either its number or its alias matches.
    if (typed.number != stored.number && typed.alias != stored.alias) return LoginRoute::Login;
    // The saved key is used only when one is stored and the password box still holds exactly that
    // key.
    if (!stored.passwordKey.empty() && stored.passwordKey == passwordBox)
        return LoginRoute::LoginWithSavedKey;
    return LoginRoute::Login;
}

WindowSize ConstrainWindowSize(int width, int height) {
    (void)width;
    // The width is always kWindowWidth, whatever is asked. The height is raised to at least
    // kMinWindowHeight, so 400 becomes 500.
    return {kWindowWidth, std::max(height, kMinWindowHeight)};
}

WindowBounds FitOnScreen(const WindowBounds& saved, const std::vector<ScreenArea>& screens) {
    const WindowSize size = ConstrainWindowSize(saved.width, saved.height);
    WindowBounds b{saved.top, saved.left, size.width, size.height};
    if (screens.empty()) return b;
    auto overlap = [&b](const ScreenArea& a) -> long long {
        // Intersection area in long long, 0 when the window lies beside the screen. Left 1800 and
        // width 288 on a screen spanning 0 to 1920 overlap by 120 pixels of width.
        const long long w = std::min(b.left + b.width, a.left + a.width) - std::max(b.left, a.left);
        const long long h = std::min(b.top + b.height, a.top + a.height) - std::max(b.top, a.top);
        return w > 0 && h > 0 ? w * h : 0;
    };
    // Ties keep the earlier screen, and with no overlap anywhere the first screen wins.
    const ScreenArea* best = &screens.front();
    long long most = overlap(*best);
    for (const ScreenArea& a : screens) {
        if (const long long o = overlap(a); o > most) {
            most = o;
            best = &a;
        }
    }
    const ScreenArea& a = *best;
    // The height is capped to the area's but never below kMinWindowHeight. The max() in each
    // clamp's upper bound pins a window larger than the area to its left or top edge.
    b.height = std::max(kMinWindowHeight, std::min(b.height, a.height));
    b.left = std::clamp(b.left, a.left, std::max(a.left, a.left + a.width - b.width));
    b.top = std::clamp(b.top, a.top, std::max(a.top, a.top + a.height - b.height));
    return b;
}

const char* TrayIconForState(std::uint8_t state) {
    return parlovine::kPresenceIcons[static_cast<std::size_t>(parlovine::PresencePicture(state))];
}

std::string TrayTip(const std::string& caption) {
    std::size_t n = std::min<std::size_t>(caption.size(), 63);
    // Never half a character: a UTF-8 continuation byte is not cut from its lead byte.
    while (n > 0 && n < caption.size() && (static_cast<unsigned char>(caption[n]) & 0xC0) == 0x80)
        --n;
    return caption.substr(0, n);
}

const char* PresenceActionForState(std::uint8_t state) {
    const parlovine::TPresenceRow* row = parlovine::PresenceRow(state);
    return row != nullptr ? row->Action : "";
}

std::string FormatBalance(double balance) {
    // -1 is compared exactly; any other value is formatted, so 1234.5 gives "US$ 1234.50".
    if (balance == -1) return "Unlimited";
    char buf[64];
    std::snprintf(buf, sizeof buf, "US$%8.2f", balance);
    std::string s = buf;
    const auto first = s.find_first_not_of(' ');
    const auto last = s.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

std::string SignupPath(const std::string& partnerCode) {
    const std::string upper = jx::AsciiUpper(partnerCode);
    // The code is compared in upper case, so "tarv" takes the fixed path too, and other codes go
    // into refNo upper-cased.
    if (upper == "TARV") return "/signup?NullParam=Null";
    return "/signup?refNo=" + upper;
}

bool IsResourceUrl(std::string_view url) {
    return jx::IStartsWith(url, "res://");
}

OemToolKind ClassifyOemTool(const std::string& target, const std::string& programFolder) {
    const std::string lower = jx::AsciiLower(target);
    if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0)
        return OemToolKind::WebAddress;
    namespace fs = std::filesystem;
    if (target.empty() || target.front() != '/' || programFolder.empty())
        return OemToolKind::Refused;
    std::error_code ec;
    const fs::path tool = fs::weakly_canonical(target, ec);
    if (ec) return OemToolKind::Refused;
    const fs::path folder = fs::weakly_canonical(programFolder, ec);
    if (ec) return OemToolKind::Refused;
    // Inside the program folder, after "..", links and the like are resolved.
    auto rel = tool.lexically_relative(folder);
    // An empty result means no relative path exists, and a leading ".." means the target lies
    // outside the folder. The folder itself fails the regular-file check below.
    if (rel.empty() || *rel.begin() == "..") return OemToolKind::Refused;
    if (!fs::is_regular_file(tool, ec)) return OemToolKind::Refused;
    return OemToolKind::Program;
}

ApiCommand ParseApiCommand(std::string_view text) {
    ApiCommand c;
    const auto blank = text.find(' ');
    if (blank == std::string_view::npos) {
        c.argument = std::string(text);
        return c;
    }
    std::string_view word = text.substr(0, blank);
    while (!word.empty() && static_cast<unsigned char>(word.front()) <= ' ') word.remove_prefix(1);
    c.word = jx::AsciiUpper(word);
    c.argument = std::string(text.substr(blank + 1));
    return c;
}

bool IsDialableNumber(std::string_view number) {
    if (number.empty() || number.size() > 32) return false;
    bool digit = false;
    for (char c : number) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (std::string_view("+*# -().").find(c) == std::string_view::npos) {
            return false;
        }
    }
    // At least one digit is needed, so "+()" fails while "(01) 23-45" passes; any letter fails at
    // once.
    return digit;
}

}  // namespace ombrix::ui
