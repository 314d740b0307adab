/*
 * Counts presses under 300 ms apart; the fourth in a row returns ClearAll instead of DeleteOne.
 */
#include "ClearKey.h"

namespace ombrix {

TClearKey::Action TClearKey::Press(Clock::time_point now) {
    if (pressed_ && now - last_ < kQuick)
        ++count_;
    else
        count_ = 0;
    pressed_ = true;
    last_ = now;
    return count_ < 3 ? Action::DeleteOne : Action::ClearAll;
}

}  // namespace ombrix
