// The text cursor stops blinking after a while without keyboard or mouse input, as
// desktops do, so that a program left alone with a focused text field sleeps; the
// next input brings the blinking back.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>

namespace ombrix::ui {

class CursorBlinkLimit final : public QObject {
public:
    explicit CursorBlinkLimit(std::chrono::milliseconds quiet = std::chrono::seconds(10));
    ~CursorBlinkLimit() override;
    bool Blinking() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Stop();

    QTimer timer_;
    int flashTime_;
    bool stopped_ = false;
};

}  // namespace ombrix::ui
