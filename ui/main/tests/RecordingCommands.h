// Records what the main window and its phone panel ask of the program, one
// line per call.
#pragma once

#include <string>
#include <vector>

#include "center/CallPanelView.h"
#include "center/MainCommands.h"
#include "oem/OEMHelper.h"
#include "platform/url.h"

namespace ombrix::ui::testing {

// Implements both command interfaces in one fake. Most calls append one line to calls. The caret,
// the chosen number, balance queries and OEM forms are kept in their own members for the test to
// read or answer.
class RecordingCommands : public IMainCommands, public ICallCommands {
public:
    // Every logged call, in order. Last gives the newest one, or an empty string when nothing was
    // logged.
    std::vector<std::string> calls;
    std::string chosen;  // the last number chosen whole
    NumberBox caret;     // the last caret the number box reported
    StoredLogin stored;
    bool loggedIn = false;
    std::string webSite = "web.test";
    std::string oemTool;
    std::vector<BalanceDone> balanceAsks;  // answered by the test
    // An optional hook that ApplyOem runs on the form after logging it.
    std::function<void(IOemForm&)> oem;
    OemParams oemParams;

    void Add(std::string s) { calls.push_back(std::move(s)); }
    std::string Last() const { return calls.empty() ? std::string() : calls.back(); }

    void Login(std::int32_t n, const std::string& alias, bool save,
               const std::string& pw) override {
        // Login(0, "ab", false, "x") logs "Login 0 [ab] x"; a saved login adds "save " before the
        // password.
        Add("Login " + std::to_string(n) + " [" + alias + "] " + (save ? "save " : "") + pw);
    }
    void LoginWithSavedKey() override { Add("LoginWithSavedKey"); }
    StoredLogin StoredAccount() override { return stored; }
    void LoginAs() override { Add("LoginAs"); }
    void Logout() override { Add("Logout"); }
    void ExitApp() override { Add("ExitApp"); }
    void KeyDigit(char k) override { Add(std::string("KeyDigit ") + k); }
    void ReportDialClick() override { Add("ReportDialClick"); }
    void HangupClick() override { Add("HangupClick"); }
    void ClearKey() override { Add("ClearKey"); }
    void Redial() override { Add("Redial"); }
    void CallVoicemail() override { Add("CallVoicemail"); }
    void ShowContacts() override { Add("ShowContacts"); }
    void NumberKeyPress(char k) override { Add(std::string("NumberKeyPress ") + k); }
    void NumberCaretMoved(int at, int selStart, int selLength) override {
        // Not logged: only the latest caret is kept, with its first member left default.
        caret = {{}, at, selStart, selLength};
    }
    void NumberChosen(const std::string& number) override { chosen = number; }
    void SpeakerTrackChanged(int p) override { Add("SpeakerTrack " + std::to_string(p)); }
    void MicroTrackChanged(int p) override { Add("MicroTrack " + std::to_string(p)); }
    // Mute flags log as 1 or 0, as in "SpeakerMute 1".
    void SpeakerMute(bool m) override { Add(std::string("SpeakerMute ") + (m ? "1" : "0")); }
    void MicroMute(bool m) override { Add(std::string("MicroMute ") + (m ? "1" : "0")); }
    void InfoClick() override { Add("InfoClick"); }
    void SetPrimaryNumber(const std::string& n) override { Add("SetPrimaryNumber " + n); }
    // std::to_string widens the byte, so state 3 logs as "SetUserState 3" and not as a character.
    void SetUserState(std::uint8_t s) override { Add("SetUserState " + std::to_string(s)); }
    // These are fixed answers: user state 0 here, phone state 1, account 731 and primary number
    // "731".
    std::uint8_t GetUserState() const override { return 0; }
    void TestCall() override { Add("TestCall"); }
    void ShowOptions() override { Add("ShowOptions"); }
    void ShowTuneWizard() override { Add("ShowTuneWizard"); }
    void RefreshHistory() override { Add("RefreshHistory"); }
    void OpenWebPage(const std::string& id) override { Add("OpenWebPage " + id); }
    void OpenUserPage(std::int32_t id) override { Add("OpenUserPage " + std::to_string(id)); }
    void EditProfile() override { Add("EditProfile"); }
    void EditNameCard() override { Add("EditNameCard"); }
    void UpdateAllFriends() override { Add("UpdateAllFriends"); }
    void SetLanguage(const std::string& f) override { Add("SetLanguage " + f); }
    void AddFriend(int mode) override { Add("AddFriend " + std::to_string(mode)); }
    void ImportExport() override { Add("ImportExport"); }
    void EditLanguage() override { Add("EditLanguage"); }
    std::string GetVersionString() override { return "1.0.0.0"; }
    void OpenUrl(const std::string& url, bool lp) override {
        // A true second argument adds " +lang" to the line.
        Add("OpenUrl " + url + (lp ? " +lang" : ""));
    }
    void StartProgram(const std::string& path) override { Add("StartProgram " + path); }
    bool LoggedIn() override { return loggedIn; }
    std::int32_t AccountNumber() override { return 731; }
    std::string PrimaryNumber() override { return "731"; }
    std::uint8_t PhoneStateNow() override { return 1; }
    std::string WebSite() override { return webSite; }
    // Follows webSite, so a test that changes webSite changes this base too.
    std::string WebBase() override { return platform::SiteBase(webSite, false); }
    const OemParams& Oem() override {
        // Copied in on every call, so setting oemTool after construction still reaches the window.
        oemParams.oemTool1 = oemTool;
        return oemParams;
    }
    // Left unanswered; the test calls each stored callback when it wants the reply.
    void QueryBalance(BalanceDone done) override { balanceAsks.push_back(std::move(done)); }
    // There is no history or options object, so callers get nullptr.
    TCallHistroyCtrl* History() override { return nullptr; }
    TimOptions* Options() override { return nullptr; }
    void ShowKeyMapper() override { Add("ShowKeyMapper"); }
    void ApplyOem(IOemForm& form) override {
        Add("ApplyOem");
        if (oem) oem(form);
    }
};

}  // namespace ombrix::ui::testing
