/*
 * Keeps the call panel's typed number as text plus caret and selection, and edits it with the free
 * helpers. Keys and buttons become calls on an ICallPanelHost that is held by reference, not
 * owned, so the host must outlive the panel. A digit enters the number only when the host's
 * PhoneKey accepts it. Each edit ends with Show, which draws nothing until Bind has set the view.
 * The notice panel's kind decides what the call and info clicks do while a notice is up.
 */
#include "CallPanelController.h"

#include <algorithm>

#include "Notices.h"
#include "ToneRouter.h"
#include "lang/LangStrings.h"

namespace ombrix {

namespace {

// Keeps the caret and the selection inside the text.
void Clamp(NumberBox& box) {
    const int size = static_cast<int>(box.text.size());
    box.caret = std::clamp(box.caret, 0, size);
    box.selStart = std::clamp(box.selStart, 0, size);
    // The order matters: selLength is bounded by what remains after the clamped selStart, so text
    // "12" with selStart 4 and selLength 1 becomes selStart 2 and selLength 0.
    box.selLength = std::clamp(box.selLength, 0, size - box.selStart);
}

void TakePlaceholder(NumberBox& box, const std::string& placeholder) {
    // An empty placeholder never matches. Text equal to the placeholder is dropped, so the key
    // replaces it.
    if (!placeholder.empty() && box.text == placeholder) {
        box.text.clear();
        box.caret = box.selStart = box.selLength = 0;
    }
    Clamp(box);
}

// Typing or deleting over a selection first removes it; true when there was one.
bool EraseSelection(NumberBox& box) {
    if (box.selLength <= 0) return false;
    box.text.erase(static_cast<std::size_t>(box.selStart), static_cast<std::size_t>(box.selLength));
    box.caret = box.selStart;
    box.selLength = 0;
    return true;
}

}  // namespace

void InsertDigit(NumberBox& box, char key, const std::string& placeholder) {
    TakePlaceholder(box, placeholder);
    EraseSelection(box);
    // The caret was clamped beforehand, so the insert stays inside the text; caret 0 in "45" with
    // '7' gives "745" and caret 1.
    box.text.insert(box.text.begin() + box.caret, key);
    ++box.caret;
    box.selStart = box.caret;
}

void DeleteDigit(NumberBox& box, const std::string& placeholder) {
    TakePlaceholder(box, placeholder);
    if (EraseSelection(box)) return;
    // At the start of the text there is nothing to delete, and the box is left unchanged.
    if (box.caret <= 0) return;
    box.text.erase(static_cast<std::size_t>(box.caret - 1), 1);
    --box.caret;
    box.selStart = box.caret;
}

TCallPanel::TCallPanel(ICallPanelHost& host, TNoticePanel& notices)
    : host_(host), notices_(notices) {}

bool TCallPanel::InStates(std::initializer_list<PhoneState> states) const {
    return std::find(states.begin(), states.end(), host_.State()) != states.end();
}

void TCallPanel::Show() {
    if (view_) view_->ShowNumber(box_);
}

// ---- the number ---------------------------------------------------------------

void TCallPanel::ShowHint() {
    // The box is emptied without ShowNumber, so the view keeps showing the hint.
    box_ = {};
    if (view_) view_->ShowNumberHint();
}

void TCallPanel::ClearNumber() {
    box_ = {};
    Show();
}

void TCallPanel::SetNumber(const std::string& number) {
    const int end = static_cast<int>(number.size());
    box_ = {number, end, end, 0};
    Show();
}

void TCallPanel::NumberChosen(const std::string& number) {
    SetNumber(number);
}

void TCallPanel::NumberCaretMoved(int caret, int selStart, int selLength) {
    box_.caret = caret;
    box_.selStart = selStart;
    box_.selLength = selLength;
    // The view's values are clamped so that later inserts and deletes index inside the text.
    Clamp(box_);
}

// ---- keys and buttons -----------------------------------------------------------

void TCallPanel::KeyDigit(char key) {
    // The notice is hidden only in these states, but the key goes to the host in every state.
    if (notices_.Shown() && InStates({psReady, psDialing, psAfterCall})) host_.HideNotice();
    // The phone logic decides whether the key is part of the number; the panel writes it.
    if (!host_.PhoneKey(key)) return;
    host_.KeyTone(key);
    InsertDigit(box_, key, {});
    Show();
}

void TCallPanel::NumberKeyPress(char key) {
    if (key == '\b')
        ClearKey();
    else if (key == '\r')
        ReportDialClick();
    else if ((key >= '0' && key <= '9') || key == '*' || key == '#')
        KeyDigit(key);
}

void TCallPanel::ReportDialClick() {
    host_.DebugLog("ReportDialClick ...");
    // While a missed-call notice shows, the call button acts as the notice's click and neither
    // dials nor answers.
    if (notices_.Shown() && notices_.Kind() == kNoticeMissed) {
        InfoClick();
        return;
    }
    if (InStates({psReady, psOffHook, psDialing, psAfterCall})) {
        TPartyInfo party;
        // A typed number has no name, so the text serves as both; Dial's result is not checked
        // here.
        party.name = box_.text;
        party.number = box_.text;
        party.source = kPartyTyped;
        host_.Dial(party);
    } else if (InStates({psIncoming})) {
        host_.Answer(true);
    } else {
        host_.DebugLog("ReportDialClick, Case Else Status: " +
                       std::to_string(static_cast<int>(host_.State())));
    }
    host_.DebugLog("ReportDialClick succ.");
}

void TCallPanel::HangupClick() {
    notices_.ClearKind();
    if (InStates({psIncoming}))
        host_.Answer(false);
    else
        host_.Reset();
}

void TCallPanel::ClearKey() {
    host_.PlayTone(TToneRouter::kClearKey);
    // The press time goes to TClearKey, which chooses between deleting one character and emptying
    // the box.
    if (clearKey_.Press(host_.Now()) == TClearKey::Action::DeleteOne)
        DeleteDigit(box_, {});
    else
        box_ = {};
    Show();
}

void TCallPanel::Redial() {
    const TPartyInfo party = host_.LastParty();
    if (party.number.empty() || !InStates({psReady, psOffHook, psDialing, psAfterCall})) return;
    // The redial tone plays only when the dial started.
    if (host_.Dial(party)) host_.PlayTone(TToneRouter::kRedial);
}

void TCallPanel::CallVoicemail() {
    const std::optional<std::string> number = host_.VoicemailNumber();
    // Before the options are read there is no number, and the click does nothing.
    if (!number) return;
    host_.Dial(TPartyInfo{0, GetLangStr(2128), *number, 0, kPartyFriend});
}

void TCallPanel::TestCall() {
    host_.Dial(TPartyInfo{0, GetLangStr(1433), GetLangStr(1434), 0, kPartyFriend});
}

void TCallPanel::InfoClick() {
    switch (notices_.Kind()) {
        // A progress notice's click ends the call attempt.
        case kNoticeProgress:
            host_.Reset();
            break;
        case kNoticeMissed:
            host_.ShowHistory();
            host_.HideNotice();
            break;
        case kNoticeVoicemail:
            CallVoicemail();
            break;
        default:
            break;
    }
}

}  // namespace ombrix
