/*
 * Keeps one notice on the view: Show replaces the current one and arms auto-hide only for progress
 * notices, ShowHeld marks an armed notice as held so ShowAfterHeld queues behind it, and Tick
 * counts down from five and on the sixth tick shows the queued notice or hides.
 */
#include "Notices.h"

#include "center/CallPanelView.h"

namespace ombrix {

void TNoticePanel::Show(const std::string& text, std::uint8_t kind) {
    held_ = false;
    next_.reset();
    kind_ = kind;
    armed_ = kind == kNoticeProgress;
    countdown_ = kAutoHideSeconds;
    view_->ShowInfo(text);
    shown_ = true;
}

void TNoticePanel::ShowHeld(const std::string& text, std::uint8_t kind) {
    Show(text, kind);
    held_ = armed_;
}

void TNoticePanel::ShowAfterHeld(const std::string& text, std::uint8_t kind) {
    // Only one notice waits; a later one replaces it.
    if (shown_ && held_)
        next_.emplace(text, kind);
    else
        Show(text, kind);
}

void TNoticePanel::Hide() {
    view_->HideInfo();
    shown_ = false;
    armed_ = false;
    held_ = false;
    next_.reset();
}

void TNoticePanel::Tick() {
    if (!armed_) return;
    if (countdown_ > 0) {
        --countdown_;
        return;
    }
    armed_ = false;
    countdown_ = kAutoHideSeconds;
    if (auto next = std::exchange(next_, std::nullopt)) {
        Show(next->first, next->second);
        return;
    }
    Hide();
}

}  // namespace ombrix
