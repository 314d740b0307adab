// Tones and texts of the phone events that end a call or a login. A tone of
// -1 and a text of 0 mean none.
#pragma once

#include <cstdint>

namespace ombrix {

struct ToneAndText {
    int tone = -1;
    int text = 0;
};

// A call-out that ended before the far end rang.
ToneAndText CalloutAbortReaction(std::int32_t reason);
// A call-out that ended while the far end rang.
ToneAndText WaitRemoteAnswerAbortReaction(std::int32_t reason);
// The message of a failed login; 0 for none (no server while a re-login is pending).
int LoginFailText(std::int32_t reason, bool reloginPending);
// The message after a logout; 0 for none (asked for, or the link was lost).
int LogoutText(std::int32_t reason);

}  // namespace ombrix
