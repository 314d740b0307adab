// The call panel's controller: it owns the typed number (text, caret and
// selection), tells the call view what to show, and turns the panel's keys
// and buttons into the phone logic's calls. The number goes one way: key ->
// here -> the view shows it; the call button -> here -> dial.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "ClearKey.h"
#include "center/CallPanel.h"
#include "history/PartyLookup.h"
#include "line/PhoneState.h"

namespace ombrix {

class TNoticePanel;

// Inserts key at the caret (the selection and a placeholder text go first).
void InsertDigit(NumberBox& box, char key, const std::string& placeholder);
// Deletes the selection, else the character before the caret.
void DeleteDigit(NumberBox& box, const std::string& placeholder);

class TCallPanel : public ICallCommands {
public:
    // What the panel asks of the phone logic and the rest of the program.
    struct Host {
        std::function<PhoneState()> state;
        std::function<void(char)> phoneKey;  // a key to the phone logic
        // Dials with the call's sound devices; false when it did not start.
        std::function<bool(const TPartyInfo&)> dial;
        std::function<void(bool)> answer;  // answers (true) or refuses a ringing call
        std::function<void()> reset;       // hangs up, or ends the call attempt
        std::function<void(int)> tone;
        std::function<void(char)> keyTone;
        std::function<void()> hideNotice;
        std::function<void()> showHistory;      // the missed-call notice's click
        std::function<TPartyInfo()> lastParty;  // what redial calls
        // The voicemail access number with the password when it logs in by
        // itself; none before the options are read.
        std::function<std::optional<std::string>()> voicemailNumber;
        std::function<TClearKey::Clock::time_point()> now;
        std::function<void(const std::string&)> debugLog;
    };

    TCallPanel(Host host, TNoticePanel& notices);

    // Once, before the first number is shown.
    void Bind(ICallView& view) { view_ = &view; }

    // ---- ICallCommands
    void KeyDigit(char key) override;
    void NumberKeyPress(char key) override;
    void NumberCaretMoved(int caret, int selStart, int selLength) override;
    void NumberChosen(const std::string& number) override;
    void ReportDialClick() override;
    void HangupClick() override;
    void ClearKey() override;
    void Redial() override;
    void CallVoicemail() override;
    void TestCall() override;
    void InfoClick() override;

    // ---- what the phone logic and the devices tell it
    // The phone logic took a key: the digit goes into the number (' ' is none).
    void PhoneKey(char key);
    // No number typed: the box shows its hint.
    void ShowHint();
    void ClearNumber();
    // The handset's own number buffer, shown whole.
    void SetNumber(const std::string& number);

    const std::string& Number() const { return box_.text; }
    const NumberBox& Box() const { return box_; }

private:
    bool InStates(std::initializer_list<PhoneState> states) const;
    void Show();

    Host host_;
    TNoticePanel& notices_;
    ICallView* view_ = nullptr;
    NumberBox box_;
    TClearKey clearKey_;
};

}  // namespace ombrix
