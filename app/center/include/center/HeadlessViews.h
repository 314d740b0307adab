// Windows for a program without windows: the main view keeps its number box
// and track bars and shows nothing; messages go to stderr; questions are
// answered no and dialogs cancelled.
#pragma once

#include <iostream>

#include "center/Dialogs.h"
#include "center/MainView.h"
#include "helpers/AppHelpers.h"
#include "history/CallHistroy.h"

namespace ombrix {

// Every history-tree call does nothing, so the call history keeps its records while no tree is
// ever drawn.
class THeadlessHistoryTree : public ICallHistoryView {
public:
    void ClearNodes() override {}
    void InsertFirst(const TCallMaster&, const std::string&, int) override {}
    void Append(const TCallMaster&, const std::string&, int) override {}
    void DeleteLast() override {}
    void DeleteNode(const std::string&) override {}
};

// The view holds only what the controller reads back: the typed number, the two volumes and the
// window bounds; every other call is dropped.
class THeadlessMainView : public IMainView {
public:
    void SetLoginPage(const LoginPageState&) override {}
    void SetMenus(const MenuState&) override {}
    void SetCallControls(const CallControlsState&) override {}
    void ShowCallPicture(bool) override {}
    void ExpandPhonePanel() override {}
    void ShowContactsTab() override {}
    void ShowHistoryTab() override {}
    void SetStatusText(const std::string&) override {}
    void ShowStatusLabel() override {}
    void SetClockText(const std::string&) override {}
    void ShowClock() override {}
    void ShowInfo(const std::string&) override {}
    void HideInfo() override {}
    void SetLocalNumber(const std::string&) override {}
    void SetPrimaryNumber(const std::string&) override {}
    void SetPrimaryNumbers(const std::vector<std::string>&) override {}
    std::string GetRemoteNumber() override { return number_; }
    void SetRemoteNumber(const std::string& text) override { number_ = text; }
    // Choosing a number whole empties the typed number instead of storing it, so GetRemoteNumber
    // returns an empty string until digits are typed again.
    void SetNumberSelected(const std::string&) override { number_.clear(); }
    void InsertDigit(char key) override { number_ += key; }
    void DeleteDigit() override {
        // On an empty number the clear key does nothing; the check keeps pop_back from being
        // called on an empty string, which is undefined.
        if (!number_.empty()) number_.pop_back();
    }
    void ClearNumber() override { number_.clear(); }
    void SetCalledNumbers(const std::vector<std::string>&) override {}
    void MoveCalledToTop(const std::string&) override {}
    void RemoveCalledNumber(const std::string&) override {}
    void ClearCalledNumbers() override {}
    void CloseCalledDropDown() override {}
    void StepCalledSelection(bool) override {}
    int GetSpeakerVolume() override { return speaker_; }
    int GetMicVolume() override { return mic_; }
    // Volumes are rounded down to a multiple of ten, like a track bar whose position is a tenth of
    // the volume: 47 is kept as 40, and -5 becomes 0 since integer division truncates toward zero.
    void SetSpeakerVolume(int v) override { speaker_ = v / 10 * 10; }
    void SetMicVolume(int v) override { mic_ = v / 10 * 10; }
    void SetUserState(std::uint8_t) override {}
    void ShowWindow() override {}
    void HideWindow() override {}
    void BringToFront() override {}
    void SetAlwaysTop(bool) override {}
    WindowBounds GetBounds() override { return bounds_; }
    void SetBounds(const WindowBounds& b) override { bounds_ = b; }
    void LanguageChanged() override {}
    void ShowUserInfoPage(std::int32_t) override {}
    void RunAddFriend() override {}
    std::uint32_t FriendPanelColor() override { return 0x00FFF2E8; }
    ICallHistoryView& HistoryTree() override { return history_; }

private:
    std::string number_;
    int speaker_ = 0;
    int mic_ = 0;
    // Every side stays -1 until SetBounds stores real bounds; GetBounds returns whatever was last
    // stored, unchecked.
    WindowBounds bounds_{-1, -1, -1, -1};
    THeadlessHistoryTree history_;
};

class THeadlessDialogs : public IDialogs {
public:
    // No window: messages go to stderr.
    void ShowAppMessage(const std::string& text, unsigned) override {
        // std::endl flushes the stream, so each message is written out at once, even when the
        // program ends right after it.
        std::cerr << AppCaption() << ": " << text << std::endl;
    }
    void ShowTitledMessage(const std::string& title, const std::string& text, unsigned) override {
        std::cerr << title << ": " << text << std::endl;
    }
    // Every question is answered No, so callers take their declining path without waiting for
    // input.
    bool Confirm(const std::string&, unsigned) override { return false; }
    // False is the result of a cancelled dialog, so the options keep the values they had before
    // the call.
    bool ShowOptions(bool) override { return false; }
    bool ShowTuneWizard(std::int32_t&, std::int32_t&) override { return false; }
};

}  // namespace ombrix
