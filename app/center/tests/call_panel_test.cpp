// The call-panel controller on its own: it owns the typed number, shows it,
// and dials exactly what it owns, whatever the view shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CallPanelController.h"
#include "Notices.h"
#include "ToneRouter.h"

namespace ombrix {
namespace {

using namespace std::chrono_literals;

// A phone panel that keeps only what it was told to show.
class ShownPanel : public ICallView {
public:
    void ShowNumber(const NumberBox& box) override {
        shown = box;
        hint = false;
    }
    void ShowNumberHint() override { hint = true; }
    void SetCalledNumbers(const std::vector<std::string>&) override {}
    void MoveCalledToTop(const std::string&) override {}
    void RemoveCalledNumber(const std::string&) override {}
    void ClearCalledNumbers() override {}
    void CloseCalledDropDown() override {}
    void StepCalledSelection(bool) override {}
    void SetCallControls(const CallControlsState&) override {}
    void ShowCallPicture(bool) override {}
    void ExpandPanel() override {}
    void SetStatusText(const std::string&) override {}
    void ShowStatusLabel() override {}
    void SetClockText(const std::string&) override {}
    void ShowClock() override {}
    void ShowInfo(const std::string& text) override { info = text; }
    void HideInfo() override { info.clear(); }
    int GetSpeakerVolume() override { return 0; }
    int GetMicVolume() override { return 0; }
    void SetSpeakerVolume(int) override {}
    void SetMicVolume(int) override {}

    NumberBox shown;
    bool hint = false;
    std::string info;
};

// The phone logic as the panel sees it, logging what it is asked.
class PhoneLogic : public ICallPanelHost {
public:
    explicit PhoneLogic(TNoticePanel& notices) : notices_(notices) {}

    PhoneState State() const override { return state; }
    // As TPhoneController::KeyPress: a key starts dialling and is part of the number
    // unless a call is placed or rings.
    bool PhoneKey(char key) override {
        log.push_back(std::string("key ") + key);
        if (state == psReady || state == psOffHook) state = psDialing;
        return state == psDialing || state == psTalking;
    }
    bool Dial(const TPartyInfo& party) override {
        log.push_back("dial " + party.number + " source " + std::to_string(party.source));
        if (party.number.empty()) return false;
        state = psCallingOut;
        return true;
    }
    void Answer(bool accept) override { log.push_back(accept ? "answer" : "refuse"); }
    void Reset() override { log.push_back("reset"); }
    void PlayTone(int tone) override { log.push_back("tone " + std::to_string(tone)); }
    void KeyTone(char key) override { log.push_back(std::string("key tone ") + key); }
    void HideNotice() override { notices_.Hide(); }
    void ShowHistory() override { log.push_back("history"); }
    TPartyInfo LastParty() override { return lastParty; }
    std::optional<std::string> VoicemailNumber() override { return "999"; }
    TClearKey::Clock::time_point Now() override { return now; }
    void DebugLog(const std::string&) override {}

    PhoneState state = psReady;
    TPartyInfo lastParty;
    TClearKey::Clock::time_point now{};
    std::vector<std::string> log;

private:
    TNoticePanel& notices_;
};

class CallPanelTest : public ::testing::Test {
protected:
    CallPanelTest() {
        notices_.Bind(view_);
        panel_ = std::make_unique<TCallPanel>(phone_, notices_);
        panel_->Bind(view_);
    }

    void Type(const std::string& keys) {
        for (char k : keys) panel_->NumberKeyPress(k);
    }
    bool Logged(const std::string& line) const {
        return std::find(phone_.log.begin(), phone_.log.end(), line) != phone_.log.end();
    }

    ShownPanel view_;
    TNoticePanel notices_;
    PhoneLogic phone_{notices_};
    PhoneState& state_ = phone_.state;
    TPartyInfo& lastParty_ = phone_.lastParty;
    TClearKey::Clock::time_point& now_ = phone_.now;
    std::vector<std::string>& log_ = phone_.log;
    std::unique_ptr<TCallPanel> panel_;
};

TEST(NumberBox, TypingAndDeletingAtTheCaret) {
    const std::string hint = "Enter a number";
    struct Case {
        NumberBox before;
        bool insert;  // else delete
        char key;
        std::string text;
        int caret;
    };
    const Case cases[] = {
        {{hint, 0, 0, 14}, true, '5', "5", 1},         // the placeholder goes
        {{"123456", 6, 3, 3}, false, 0, "123", 3},     // selection deleted
        {{"123456", 0, 0, 0}, false, 0, "123456", 0},  // caret at start: nothing
        {{"123456", 3, 3, 0}, false, 0, "12456", 2},   // one before the caret
        {{"1234", 2, 2, 0}, true, '*', "12*34", 3},    // inserted at the caret
        {{"1234", 4, 1, 2}, true, '#', "1#4", 2},      // selection replaced
        {{hint, 3, 3, 0}, false, 0, "", 0},            // placeholder counts as empty
    };
    for (const Case& c : cases) {
        NumberBox box = c.before;
        if (c.insert)
            InsertDigit(box, c.key, hint);
        else
            DeleteDigit(box, hint);
        EXPECT_EQ(box.text, c.text) << c.before.text;
        EXPECT_EQ(box.caret, c.caret) << c.before.text;
    }
}

// The number goes one way: typed keys go to the phone logic and into the owned
// number, the view is told what to show, and the call button dials the owned
// number even when the view shows something else.
TEST_F(CallPanelTest, TypedDigitsAreOwnedShownAndDialled) {
    panel_->ShowHint();
    EXPECT_TRUE(view_.hint);
    Type("1x0*");
    EXPECT_EQ(panel_->Number(), "10*");
    EXPECT_EQ(view_.shown.text, "10*");
    EXPECT_EQ(view_.shown.caret, 3);
    view_.shown.text = "555";  // whatever the box shows is never read back
    panel_->ReportDialClick();
    EXPECT_EQ(log_.back(), "dial 10* source " + std::to_string(kPartyTyped));
}

// The phone logic says whether a key is part of the number: while a call is placed it
// hears the key, and the number stays as it was, without a key tone.
TEST_F(CallPanelTest, AKeyGoesIntoTheNumberOnlyWhenThePhoneLogicTakesIt) {
    Type("12");
    EXPECT_EQ(panel_->Number(), "12");
    EXPECT_TRUE(Logged("key tone 1"));
    state_ = psCallingOut;
    panel_->KeyDigit('3');
    EXPECT_TRUE(Logged("key 3"));
    EXPECT_FALSE(Logged("key tone 3"));
    EXPECT_EQ(panel_->Number(), "12");
    EXPECT_EQ(view_.shown.text, "12");
}

TEST_F(CallPanelTest, TypingFollowsTheCaretAndSelectionTheUserSet) {
    Type("1234");
    panel_->NumberCaretMoved(1, 1, 0);
    Type("9");
    EXPECT_EQ(view_.shown.text, "19234");
    panel_->NumberCaretMoved(4, 1, 3);  // "923" selected: typing replaces it
    Type("7");
    EXPECT_EQ(view_.shown.text, "174");
    EXPECT_EQ(view_.shown.caret, 2);
    panel_->NumberCaretMoved(99, 99, 5);  // out of range: held to the number
    Type("\b");
    EXPECT_EQ(panel_->Number(), "17");
}

TEST_F(CallPanelTest, ClearKeyDeletesOneAtATimeAndQuickPressesEmptyTheNumber) {
    Type("123456");
    Type("\b");
    EXPECT_EQ(panel_->Number(), "12345");
    EXPECT_TRUE(Logged("tone " + std::to_string(TToneRouter::kClearKey)));
    for (int i = 0; i < 2; ++i) {
        now_ += 100ms;
        panel_->ClearKey();
    }
    EXPECT_EQ(panel_->Number(), "123");
    now_ += 100ms;
    panel_->ClearKey();  // the fourth quick press
    EXPECT_EQ(panel_->Number(), "");
    EXPECT_EQ(view_.shown.text, "");
}

// The second call dials the number typed for it, never the first one; redial
// calls the last party, a number chosen whole from the list is dialled as is.
TEST_F(CallPanelTest, TheSecondCallDialsItsOwnNumber) {
    Type("10002\r");
    EXPECT_EQ(log_.back(), "dial 10002 source " + std::to_string(kPartyTyped));
    lastParty_ = TPartyInfo{0, "10002", "10002", 0, kPartyTyped};
    state_ = psReady;  // the call ended: the phone is idle again
    panel_->ShowHint();
    EXPECT_EQ(panel_->Number(), "");
    Type("777\r");
    EXPECT_EQ(log_.back(), "dial 777 source " + std::to_string(kPartyTyped));

    state_ = psReady;
    panel_->Redial();
    EXPECT_EQ(log_[log_.size() - 2], "dial 10002 source " + std::to_string(kPartyTyped));
    EXPECT_EQ(log_.back(), "tone " + std::to_string(TToneRouter::kRedial));

    state_ = psReady;
    panel_->NumberChosen("13800001111");
    EXPECT_EQ(view_.shown.text, "13800001111");
    EXPECT_EQ(view_.shown.caret, 11);
    panel_->ReportDialClick();
    EXPECT_EQ(log_.back(), "dial 13800001111 source " + std::to_string(kPartyTyped));
}

TEST_F(CallPanelTest, TheCallButtonAnswersARingingCallAndOpensMissedCalls) {
    state_ = psIncoming;
    panel_->ReportDialClick();
    EXPECT_EQ(log_.back(), "answer");
    panel_->HangupClick();
    EXPECT_EQ(log_.back(), "refuse");
    state_ = psCallingOut;
    panel_->HangupClick();
    EXPECT_EQ(log_.back(), "reset");

    state_ = psReady;
    Type("5");
    notices_.Show("1 missed call", kNoticeMissed);
    log_.clear();
    panel_->ReportDialClick();  // a click on the missed-call notice
    EXPECT_EQ(log_, (std::vector<std::string>{"history"}));
    EXPECT_FALSE(notices_.Shown());
    EXPECT_EQ(panel_->Number(), "5");
}

}  // namespace
}  // namespace ombrix
