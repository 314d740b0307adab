/*
 * Stops the text cursor blinking after a quiet period without input and brings it back on the next
 * key, click, wheel or focus event. The constructor saves the platform's flash time, starts a
 * single-shot timer and filters every application event. The destructor puts the flash time back
 * if it was turned off.
 */
#include "uibase/CursorBlink.h"

#include <QEvent>
#include <QGuiApplication>
#include <QStyleHints>

namespace ombrix::ui {

CursorBlinkLimit::CursorBlinkLimit(std::chrono::milliseconds quiet)
    : flashTime_(QGuiApplication::styleHints()->cursorFlashTime()) {
    timer_.setSingleShot(true);
    timer_.setInterval(quiet);
    connect(&timer_, &QTimer::timeout, this, [this] { Stop(); });
    timer_.start();
    qApp->installEventFilter(this);
}

CursorBlinkLimit::~CursorBlinkLimit() {
    qApp->removeEventFilter(this);
    // Only a flash time this object set to zero is restored.
    if (stopped_) QGuiApplication::styleHints()->setCursorFlashTime(flashTime_);
}

bool CursorBlinkLimit::Blinking() const {
    return QGuiApplication::styleHints()->cursorFlashTime() > 0;
}

void CursorBlinkLimit::Stop() {
    // A flash time of zero or less means the cursor never blinked, so there is nothing to stop.
    if (stopped_ || flashTime_ <= 0) return;
    stopped_ = true;
    QGuiApplication::styleHints()->setCursorFlashTime(0);
}

bool CursorBlinkLimit::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress:
        case QEvent::Wheel:
        case QEvent::FocusIn:
            if (stopped_) {
                stopped_ = false;
                QGuiApplication::styleHints()->setCursorFlashTime(flashTime_);
            }
            // Restarted at most once a second: typing does not reset a timer per key.
            if (!timer_.isActive() || timer_.remainingTime() < timer_.interval() - 1000)
                timer_.start();
            break;
        default:
            break;
    }
    // Events are only watched and always passed on, never consumed.
    return QObject::eventFilter(watched, event);
}

}  // namespace ombrix::ui
