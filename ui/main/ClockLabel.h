// The screen's clock: a label whose text changes every second while the window
// is idle. A new time must cost one small repaint and nothing more, so the
// label keeps its size while the text keeps its shape (no layout pass for the
// window) and paints every one of its pixels itself, over a copy of what its
// parent draws beneath it (the parent's styled background is not drawn again).
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QRawFont>
#include <QRect>
#include <QString>

namespace ombrix::ui {

class ClockLabel : public QLabel {
public:
    explicit ClockLabel(QWidget* parent);

    // Shows text; the same text again does nothing.
    void SetTime(const QString& text);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FitTo(const QString& text);

    QString shape_;  // the text with its digits as '0': the size holds while it does
    bool shaped_ = false;
    QPixmap background_;
    QRect backgroundFor_;
    QRawFont glyphs_;  // font()'s glyphs for a time that needs no shaping
};

}  // namespace ombrix::ui
