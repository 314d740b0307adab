/*
 * Keeps the call panel's typed number as text plus caret and selection, edits it with the free
 * helpers, and turns keys and buttons into calls on the Host's function fields. KeyDigit only
 * passes a key to the phone logic, and digits enter the number in PhoneKey. Each edit ends with
 * Show, which draws nothing until Bind has set the view. The notice panel's kind decides what the
 * call and info clicks do while a notice is up.
 */
#include "CallPanel.h"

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
    // "123" with selStart 5 and selLength 2 becomes selStart 3 and selLength 0.
    box.selLength = std::clamp(box.selLength, 0, size - box.selStart);
}

void TakePlaceholder(NumberBox& box, const std::string& placeholder) {
    // An empty placeholder never matches. Text equal to the placeholder is dropped, so the key
    // replaces it instead of joining it.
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
    // For example, text "123" with caret 1 and key '9' gives "1923" with caret 2. selStart follows
    // the caret, so the selection stays empty there.
    box.text.insert(box.text.begin() + box.caret, key);
    ++box.caret;
    box.selStart = box.caret;
}

void DeleteDigit(NumberBox& box, const std::string& placeholder) {
    TakePlaceholder(box, placeholder);
    if (EraseSelection(box)) return;
    if (box.caret <= 0) return;
    box.text.erase(static_cast<std::size_t>(box.caret - 1), 1);
    --box.caret;
    box.selStart = box.caret;
}

TCallPanel::TCallPanel(Host host, TNoticePanel& notices)
    : host_(std::move(host)), notices_(notices) {}

bool TCallPanel::InStates(std::initializer_list<PhoneState> states) const {
    return std::find(states.begin(), states.end(), host_.state()) != states.end();
}

void TCallPanel::Show() {
    if (view_) view_->ShowNumber(box_);
}

// ---- the number ---------------------------------------------------------------

void TCallPanel::PhoneKey(char key) {
    // A space means the phone logic took no digit, so no tone plays and the number is unchanged.
    if (key == ' ') return;
    host_.keyTone(key);
    InsertDigit(box_, key, {});
    Show();
}

void TCallPanel::ShowHint() {
    box_ = {};
    if (view_) view_->ShowNumberHint();
}

void TCallPanel::ClearNumber() {
    box_ = {};
    Show();
}

void TCallPanel::SetNumber(const std::string& number) {
    const int end = static_cast<int>(number.size());
    // The caret and an empty selection go to the end, so "555" gives caret 3, selStart 3 and
    // selLength 0.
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
    Clamp(box_);
}

// ---- keys and buttons -----------------------------------------------------------

void TCallPanel::KeyDigit(char key) {
    // The notice is hidden only in these states, but the key reaches the phone logic in every
    // state.
    if (notices_.Shown() && InStates({psReady, psDialing, psAfterCall})) host_.hideNotice();
    host_.phoneKey(key);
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
    host_.debugLog("ReportDialClick ...");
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
        host_.dial(party);
    } else if (InStates({psIncoming})) {
        host_.answer(true);
    } else {
        host_.debugLog("ReportDialClick, Case Else Status: " +
                       std::to_string(static_cast<int>(host_.state())));
    }
    host_.debugLog("ReportDialClick succ.");
}

void TCallPanel::HangupClick() {
    notices_.ClearKind();
    if (InStates({psIncoming}))
        host_.answer(false);
    else
        host_.reset();
}

void TCallPanel::ClearKey() {
    host_.tone(TToneRouter::kClearKey);
    // The press time goes to TClearKey, which chooses between deleting one character and emptying
    // the box.
    if (clearKey_.Press(host_.now()) == TClearKey::Action::DeleteOne)
        DeleteDigit(box_, {});
    else
        box_ = {};
    Show();
}

void TCallPanel::Redial() {
    const TPartyInfo party = host_.lastParty();
    // Nothing happens without a remembered number or outside these states; the redial tone plays
    // only when the dial started.
    if (party.number.empty() || !InStates({psReady, psOffHook, psDialing, psAfterCall})) return;
    if (host_.dial(party)) host_.tone(TToneRouter::kRedial);
}

void TCallPanel::CallVoicemail() {
    const std::optional<std::string> number = host_.voicemailNumber();
    if (!number) return;
    host_.dial(TPartyInfo{0, GetLangStr(2128), *number, 0, kPartyFriend});
}

void TCallPanel::TestCall() {
    host_.dial(TPartyInfo{0, GetLangStr(1433), GetLangStr(1434), 0, kPartyFriend});
}

void TCallPanel::InfoClick() {
    switch (notices_.Kind()) {
        // A progress notice's click ends the call attempt, and a voicemail notice's click dials
        // voicemail.
        case kNoticeProgress:
            host_.reset();
            break;
        case kNoticeMissed:
            host_.showHistory();
            host_.hideNotice();
            break;
        case kNoticeVoicemail:
            CallVoicemail();
            break;
        default:
            break;
    }
}

}  // namespace ombrix
