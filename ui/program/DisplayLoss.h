// Losing the X display is a quit: the program's own end runs, not Qt's.
#pragma once

#include <functional>

namespace ombrix::ui {

// Qt's X platform ends the process with exit(1) when its connection to the X
// server breaks (the server went first, as at the end of a desktop session):
// exit's destructors then run under threads that still use what they free, and
// nobody logs out. Qt warns on the GUI thread just before; while one of these
// is armed, that warning runs `quit` instead, which must not return (it ends the
// program the way a quit does, then exits). The user's logging rules cannot
// silence that warning for it; they still decide what is shown.
class QuitOnDisplayLoss {
public:
    explicit QuitOnDisplayLoss(std::function<void()> quit);
    ~QuitOnDisplayLoss();
    QuitOnDisplayLoss(const QuitOnDisplayLoss&) = delete;
    QuitOnDisplayLoss& operator=(const QuitOnDisplayLoss&) = delete;

    // From here on the program ends by itself (its own end has begun).
    void Disarm();
};

}  // namespace ombrix::ui
