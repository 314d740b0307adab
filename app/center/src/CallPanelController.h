// The call panel's controller (the core's side of the phone panel; the view's side is
// center/CallPanelView.h): it owns the typed number (text, caret and selection), tells
// the call view what to show, and turns the panel's keys and buttons into the phone
// logic's calls through ICallPanelHost. The number goes one way: key -> here (the
// digit goes in when the phone logic takes it) -> the view shows it; the call button
// -> here -> dial.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>

#include "ClearKey.h"
#include "center/CallPanelView.h"
#include "history/PartyLookup.h"
#include "line/PhoneState.h"

namespace ombrix {

class TNoticePanel;

// Inserts key at the caret (the selection and a placeholder text go first).
void InsertDigit(NumberBox& box, char key, const std::string& placeholder);
// Deletes the selection, else the character before the caret.
void DeleteDigit(NumberBox& box, const std::string& placeholder);

// What the panel asks of the phone logic and the rest of the program.
class ICallPanelHost {
public:
    virtual ~ICallPanelHost() = default;

    virtual PhoneState State() const = 0;
    // A key to the phone logic; true when it belongs in the typed number (dialling,
    // or a touch tone in a call), false while a call is placed or rings.
    virtual bool PhoneKey(char key) = 0;
    // Dials with the call's sound devices; false when it did not start.
    virtual bool Dial(const TPartyInfo& party) = 0;
    virtual void Answer(bool accept) = 0;  // answers (true) or refuses a ringing call
    virtual void Reset() = 0;              // hangs up, or ends the call attempt
    virtual void PlayTone(int tone) = 0;
    virtual void KeyTone(char key) = 0;
    virtual void HideNotice() = 0;
    virtual void ShowHistory() = 0;      // the missed-call notice's click
    virtual TPartyInfo LastParty() = 0;  // what redial calls
    // The voicemail access number with the password when it logs in by itself; none
    // before the options are read.
    virtual std::optional<std::string> VoicemailNumber() = 0;
    virtual TClearKey::Clock::time_point Now() = 0;
    virtual void DebugLog(const std::string& text) = 0;
};

class TCallPanel : public ICallCommands {
public:
    TCallPanel(ICallPanelHost& host, TNoticePanel& notices);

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

    ICallPanelHost& host_;
    TNoticePanel& notices_;
    ICallView* view_ = nullptr;
    NumberBox box_;
    TClearKey clearKey_;
};

}  // namespace ombrix
