// The notice panel of the phone screen: one notice at a time, with a kind
// that decides what a click does and whether it hides by itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace ombrix {

class ICallView;

enum NoticeKind : std::uint8_t {
    kNoticeProgress = 0,  // call progress and devices; hides after 6-7 s
    kNoticeCallInfo = 1,
    kNoticeMissed = 2,
    kNoticeVoicemail = 3,
};

class TNoticePanel {
public:
    // The view that shows the notices; bound before the first one.
    void Bind(ICallView& view) { view_ = &view; }

    void Show(const std::string& text, std::uint8_t kind);
    // A notice the user must get to read: shown like Show, but a notice given
    // to ShowAfterHeld while it counts down waits until it hides by itself.
    void ShowHeld(const std::string& text, std::uint8_t kind);
    // Shows the notice, or, while a held one is shown, queues it to follow.
    void ShowAfterHeld(const std::string& text, std::uint8_t kind);
    void Hide();
    // Once a second: counts the auto-hide down and hides at its end (or shows
    // the notice that waited).
    void Tick();
    void ClearKind() { kind_ = kNoticeProgress; }

    bool Shown() const { return shown_; }
    std::uint8_t Kind() const { return kind_; }
    bool AutoHideArmed() const { return armed_; }

private:
    static constexpr std::uint8_t kAutoHideSeconds = 5;

    ICallView* view_ = nullptr;
    bool shown_ = false;
    std::uint8_t kind_ = kNoticeProgress;
    bool armed_ = false;
    std::uint8_t countdown_ = kAutoHideSeconds;
    bool held_ = false;
    std::optional<std::pair<std::string, std::uint8_t>> next_;
};

}  // namespace ombrix
