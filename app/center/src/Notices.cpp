#include "center/Notices.h"

#include "center/MainView.h"

namespace ombrix {

void TNoticePanel::Show(const std::string& text, std::uint8_t kind) {
    kind_ = kind;
    armed_ = kind == kNoticeProgress;
    countdown_ = kAutoHideSeconds;
    view_->ShowInfo(text);
    shown_ = true;
}

void TNoticePanel::Hide() {
    view_->HideInfo();
    shown_ = false;
    armed_ = false;
}

void TNoticePanel::Tick() {
    if (!armed_) return;
    if (countdown_ > 0) {
        --countdown_;
        return;
    }
    armed_ = false;
    countdown_ = kAutoHideSeconds;
    Hide();
}

}  // namespace ombrix
