// The phone panel's own pair: what the user does there (ICallCommands) and
// what it shows (ICallView). The core's call-panel controller owns the typed
// number and tells the view what to show; the view is never asked for it.
// Qt-free; every call runs on the main thread. Texts are UTF-8.
#pragma once

#include <string>
#include <vector>

namespace ombrix {

// The number box as text, caret and selection (characters).
struct NumberBox {
    std::string text;
    int caret = 0;
    int selStart = 0;
    int selLength = 0;
};

// The phone screen's call controls.
struct CallControlsState {
    bool dialPad = true;       // dial keys, call, hang-up, clear, redial, volumes together
    bool callButton = true;    // enabled
    bool redialButton = true;  // enabled
};

class ICallView {
public:
    virtual ~ICallView() = default;

    // The number box: the number with its caret and selection, or the hint
    // (selected whole) while no number is typed.
    virtual void ShowNumber(const NumberBox& box) = 0;
    virtual void ShowNumberHint() = 0;

    // Dialled-number list under the number box (newest first).
    virtual void SetCalledNumbers(const std::vector<std::string>& numbers) = 0;
    virtual void MoveCalledToTop(const std::string& number) = 0;
    virtual void RemoveCalledNumber(const std::string& number) = 0;
    virtual void ClearCalledNumbers() = 0;
    virtual void CloseCalledDropDown() = 0;
    // Opens the list and moves its selection one up (up = true) or down; the
    // number it lands on is chosen (ICallCommands::NumberChosen).
    virtual void StepCalledSelection(bool up) = 0;

    // The call controls, and the ringing-call picture over the call button
    // (the button hides while it shows).
    virtual void SetCallControls(const CallControlsState& state) = 0;
    virtual void ShowCallPicture(bool show) = 0;
    virtual void ExpandPanel() = 0;  // shows the dial pad

    // The screen: status, clock and the notice panel.
    virtual void SetStatusText(const std::string& text) = 0;
    virtual void ShowStatusLabel() = 0;
    virtual void SetClockText(const std::string& text) = 0;
    virtual void ShowClock() = 0;
    virtual void ShowInfo(const std::string& text) = 0;
    virtual void HideInfo() = 0;

    // Volume track bars, volumes 0-100 (position times 10).
    virtual int GetSpeakerVolume() = 0;
    virtual int GetMicVolume() = 0;
    virtual void SetSpeakerVolume(int volume) = 0;
    virtual void SetMicVolume(int volume) = 0;
};

class ICallCommands {
public:
    virtual ~ICallCommands() = default;

    // A dial key (or a handset's digit).
    virtual void KeyDigit(char key) = 0;
    // A key typed in the number box: digits, '\b' (clear key) and '\r' (call);
    // anything else is dropped.
    virtual void NumberKeyPress(char key) = 0;
    // The user moved the caret or the selection in the number box.
    virtual void NumberCaretMoved(int caret, int selStart, int selLength) = 0;
    // A number chosen whole: from the dialled-number list, or another program's.
    virtual void NumberChosen(const std::string& number) = 0;
    // The call button: dials the typed number, or answers a ringing call.
    virtual void ReportDialClick() = 0;
    virtual void HangupClick() = 0;
    virtual void ClearKey() = 0;
    virtual void Redial() = 0;
    virtual void CallVoicemail() = 0;
    virtual void TestCall() = 0;
    // A click on the notice panel.
    virtual void InfoClick() = 0;
};

}  // namespace ombrix
