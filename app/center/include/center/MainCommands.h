// What the main window asks of the program: the central controller's user
// commands and the few facts the window shows. Qt-free: the controller
// implements it; window tests record the calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "oem/OEMHelper.h"

namespace ombrix {

class TCallHistroyCtrl;
class TimOptions;

// The account the options remember, for the login page.
struct StoredLogin {
    std::int32_t number = 0;
    std::string alias;
    std::string passwordKey;  // 32 hex digits when the password is remembered
};

class IMainCommands {
public:
    virtual ~IMainCommands() = default;

    // Login page.
    virtual void Login(std::int32_t number, const std::string& alias, bool savePassword,
                       const std::string& password) = 0;
    virtual void LoginWithSavedKey() = 0;
    virtual StoredLogin StoredAccount() = 0;
    virtual void LoginAs() = 0;
    virtual void Logout() = 0;
    virtual void ExitApp() = 0;

    // Phone (the call panel's keys and buttons are ICallCommands, CallPanel.h).
    virtual void ShowContacts() = 0;
    virtual void SpeakerTrackChanged(int position) = 0;
    virtual void MicroTrackChanged(int position) = 0;
    virtual void SpeakerMute(bool mute) = 0;
    virtual void MicroMute(bool mute) = 0;
    virtual void SetPrimaryNumber(const std::string& number) = 0;
    virtual void SetUserState(std::uint8_t state) = 0;
    virtual std::uint8_t GetUserState() const = 0;

    // Menus.
    virtual void ShowOptions() = 0;
    virtual void ShowTuneWizard() = 0;
    virtual void RefreshHistory() = 0;
    virtual void OpenWebPage(const std::string& pageId) = 0;
    // The service's page of another user (the friend list's user page).
    virtual void OpenUserPage(std::int32_t userId) = 0;
    virtual void EditProfile() = 0;
    virtual void EditNameCard() = 0;
    virtual void UpdateAllFriends() = 0;
    virtual void SetLanguage(const std::string& fileName) = 0;
    virtual void AddFriend(int mode) = 0;  // 0 add, 1 search
    virtual void ImportExport() = 0;       // the contact import and export wizard
    virtual void EditLanguage() = 0;       // the language editor on the current file
    virtual std::string GetVersionString() = 0;
    // Opens a web address in the user's browser (lang and partner appended on request).
    virtual void OpenUrl(const std::string& url, bool addLangPartner) = 0;
    // Starts a program by its absolute path, no shell.
    virtual void StartProgram(const std::string& path) = 0;

    // Facts the window shows.
    virtual bool LoggedIn() = 0;
    virtual std::int32_t AccountNumber() = 0;
    virtual std::string PrimaryNumber() = 0;
    virtual std::uint8_t PhoneStateNow() = 0;
    // The service web site: the "Web Site" setting (host[:port]).
    virtual std::string WebSite() = 0;
    // Its base address, "http://" and the site (no trailing '/').
    virtual std::string WebBase() = 0;
    // The OEM file's pages, home page and tool.
    virtual const OemParams& Oem() = 0;
    // Asks for the balance; done runs later on the UI thread (result 0 on success).
    using BalanceDone = std::function<void(std::int32_t result, double balance, double second)>;
    virtual void QueryBalance(BalanceDone done) = 0;
    // The call history behind the tree (null while logged out).
    virtual TCallHistroyCtrl* History() = 0;
    // The options the options dialog edits (null before start).
    virtual TimOptions* Options() = 0;
    virtual void ShowKeyMapper() = 0;
    // The OEM file's overrides for a window.
    virtual void ApplyOem(IOemForm& form) = 0;
    // The main window was shown, or hidden or minimised (the clock sleeps then).
    virtual void WindowShown(bool /*shown*/) {}
};

}  // namespace ombrix
