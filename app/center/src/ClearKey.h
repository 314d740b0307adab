// The clear key: quick presses in a row delete single characters, the fourth
// quick press empties the number box.
#pragma once

#include <chrono>

namespace ombrix {

class TClearKey {
public:
    using Clock = std::chrono::steady_clock;
    enum class Action { DeleteOne, ClearAll };

    Action Press(Clock::time_point now);

private:
    static constexpr std::chrono::milliseconds kQuick{300};
    Clock::time_point last_{};
    bool pressed_ = false;
    int count_ = 0;
};

}  // namespace ombrix
