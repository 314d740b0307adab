// What the central controller does to the main window, as named operations
// (the phone panel's are the call view's, CallPanel.h). The Qt main window
// implements IMainView; tests use a recording stand-in.
// Every call runs on the main thread. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ombrix {

class ICallHistoryView;

// Which page of the login area shows.
enum class LoginPage : std::uint8_t {
    Welcome,     // the login page (number or alias, password, save-password)
    LoggingIn,   // logging-in label and sign-in animation
    LoggingOut,  // logout panel, no animation
    LoggedIn,    // login-success page with the dial pad
    // The link to the service was lost and the program logs in again by itself.
    Reconnecting,
};

// The login page's controls, set together.
struct LoginPageState {
    LoginPage page = LoginPage::Welcome;
    std::string alias;          // number-or-alias box (Welcome only)
    std::string password;       // password box: the stored key or empty (Welcome only)
    bool savePassword = false;  // save-password box (Welcome only)
    bool loginEnabled = true;   // login button
};

// Enable states of the menus and actions that follow the login state.
struct MenuState {
    bool login = true;
    bool logout = false;
    bool logInAs = true;
    bool logInAsVisible = false;
    std::string logInAsCaption;
    bool presence = false;  // presence menus
    bool contacts = false;  // contacts menu
    bool personalSettings = false;
    bool memberService = false;
    bool quickAccess = false;
    bool sms = false;
    bool voicemail = false;
    bool callForward = false;
    bool testCall = false;
};

// Window position and size.
struct WindowBounds {
    int top = 0;
    int left = 0;
    int width = 0;
    int height = 0;
};

class IMainView {
public:
    virtual ~IMainView() = default;

    // Pages and menus (the phone panel is the call view, CallPanel.h).
    virtual void SetLoginPage(const LoginPageState& state) = 0;
    virtual void SetMenus(const MenuState& state) = 0;
    virtual void ShowContactsTab() = 0;
    virtual void ShowHistoryTab() = 0;

    // The account's numbers.
    virtual void SetLocalNumber(const std::string& number) = 0;
    virtual void SetPrimaryNumber(const std::string& number) = 0;
    virtual void SetPrimaryNumbers(const std::vector<std::string>& numbers) = 0;

    // Presence shown in the presence menu and the tray icon.
    virtual void SetUserState(std::uint8_t state) = 0;

    // The window itself.
    virtual void ShowWindow() = 0;
    virtual void HideWindow() = 0;
    virtual void BringToFront() = 0;
    virtual void SetAlwaysTop(bool topmost) = 0;
    virtual WindowBounds GetBounds() = 0;
    virtual void SetBounds(const WindowBounds& bounds) = 0;
    // Re-reads the captions and the language's font in every form of the program.
    virtual void LanguageChanged() = 0;

    virtual std::uint32_t FriendPanelColor() = 0;  // 0x00BBGGRR

    // Hooks for the phone returning to idle and for a ringing call.
    virtual void OnCallIdle() {}
    virtual void OnCallRinging() {}

    // The call-history tree the history controller fills.
    virtual ICallHistoryView& HistoryTree() = 0;
};

}  // namespace ombrix
