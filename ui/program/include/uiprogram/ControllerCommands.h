// The main window's commands carried out by the central controller.
#pragma once

#include <chrono>
#include <functional>

#include "center/CenterController.h"
#include "center/MainCommands.h"

class QWidget;

namespace ombrix::ui {

// Holds its settings by value and keeps non-owning pointers to the controller and the dialog
// parent. Both pointers start null and are set later through the setters, so anything that needs
// them must run after those calls.
class ControllerCommands : public IMainCommands {
public:
    // Defaults apply to any field the caller leaves alone. webBase is only a fallback that WebBase
    // returns until options exist.
    struct Settings {
        std::string webBase = kServiceWebSite;
        OemParams oem;
        std::string programFolder;  // trailing '/'
        std::string dataServerHost = "127.0.0.1";
        // The data server timeout defaults to 15000 ms, which is 15 seconds.
        std::chrono::milliseconds dataServerTimeout{15000};
        std::string configDir;  // holds the user databases' key; empty: the default
    };
    // Settings are moved in, so the caller's copy is not shared afterwards.
    explicit ControllerCommands(Settings settings) : settings_(std::move(settings)) {}
    // Set once the controller exists (the window is made first).
    void SetController(TCenterController* controller) { c_ = controller; }
    void SetDialogParent(QWidget* parent) { parent_ = parent; }
    // The main window's user information page (the search wizard's details).
    void SetShowUserInfo(std::function<void(std::int32_t)> fn) { showUserInfo_ = std::move(fn); }

    void Login(std::int32_t number, const std::string& alias, bool savePassword,
               const std::string& password) override;
    void LoginWithSavedKey() override;
    StoredLogin StoredAccount() override;
    void LoginAs() override;
    void Logout() override;
    void ExitApp() override;
    void KeyDigit(char key) override;
    void ReportDialClick() override;
    void HangupClick() override;
    void ClearKey() override;
    void Redial() override;
    void CallVoicemail() override;
    void ShowContacts() override;
    void NumberKeyPress(char key) override;
    void SpeakerTrackChanged(int position) override;
    void MicroTrackChanged(int position) override;
    void SpeakerMute(bool mute) override;
    void MicroMute(bool mute) override;
    void InfoClick() override;
    void SetPrimaryNumber(const std::string& number) override;
    void SetUserState(std::uint8_t state) override;
    std::uint8_t GetUserState() override;
    void TestCall() override;
    void ShowOptions() override;
    void ShowTuneWizard() override;
    void RefreshHistory() override;
    void OpenWebPage(const std::string& pageId) override;
    void EditProfile() override;
    void EditNameCard() override;
    void UpdateAllFriends() override;
    void SetLanguage(const std::string& fileName) override;
    void AddFriend(int mode) override;
    void ImportExport() override;
    void EditLanguage() override;
    std::string GetVersionString() override;
    void OpenUrl(const std::string& url, bool addLangPartner) override;
    void StartProgram(const std::string& path) override;
    bool LoggedIn() override;
    std::int32_t AccountNumber() override;
    std::string PrimaryNumber() override;
    std::uint8_t PhoneStateNow() override;
    // The options' web site (the "Web Site" setting) once they are loaded.
    std::string WebBase() override {
        TimOptions* o = Options();
        // While Options() returns null, the web base comes from settings_.webBase; once options
        // are loaded, their WebSiteBase(false) is used instead.
        return o ? o->WebSiteBase(false) : settings_.webBase;
    }
    // Returns a reference into settings_, which is valid only as long as this object is.
    const OemParams& Oem() override { return settings_.oem; }
    void QueryBalance(BalanceDone done) override;
    TCallHistroyCtrl* History() override;
    TimOptions* Options() override;
    void ShowKeyMapper() override;
    void ApplyOem(IOemForm& form) override;
    void WindowShown(bool shown) override;

private:
    Settings settings_;
    // Null until SetController has been called.
    TCenterController* c_ = nullptr;
    // Null until SetDialogParent has been called; the widget is not owned.
    QWidget* parent_ = nullptr;
    // Empty until SetShowUserInfo has been called.
    std::function<void(std::int32_t)> showUserInfo_;
};

}  // namespace ombrix::ui
