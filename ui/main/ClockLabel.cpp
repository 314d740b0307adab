#include "ClockLabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>

namespace ombrix::ui {

namespace {

QString DigitsAsZero(QString text) {
    for (QChar& c : text) {
        if (c.isDigit()) c = u'0';
    }
    return text;
}

}  // namespace

ClockLabel::ClockLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (parent) parent->installEventFilter(this);
}

void ClockLabel::SetTime(const QString& text) {
    if (shaped_ && text == QLabel::text()) return;
    if (!shaped_ || DigitsAsZero(text) != shape_)
        FitTo(text);
    else
        setText(text);
}

// Sized for the widest digit in every place, so any time of the same shape fits;
// then shows text.
void ClockLabel::FitTo(const QString& text) {
    const QFontMetrics fm(font());
    QChar widest = u'0';
    for (char16_t d = u'1'; d <= u'9'; ++d) {
        if (fm.horizontalAdvance(QChar(d)) > fm.horizontalAdvance(widest)) widest = QChar(d);
    }
    QString wide = text;
    for (QChar& c : wide) {
        if (c.isDigit()) c = widest;
    }
    setText(wide);
    setFixedSize(sizeHint());
    setText(text);
    shape_ = DigitsAsZero(text);
    shaped_ = true;
}

void ClockLabel::paintEvent(QPaintEvent*) {
    QWidget* under = parentWidget();
    const qreal dpr = devicePixelRatioF();
    if (under && (background_.isNull() || backgroundFor_ != geometry() ||
                  background_.devicePixelRatio() != dpr)) {
        QPixmap pixmap((QSizeF(size()) * dpr).toSize());
        pixmap.setDevicePixelRatio(dpr);
        pixmap.fill(Qt::transparent);
        under->render(&pixmap, QPoint(), QRegion(geometry()), QWidget::DrawWindowBackground);
        background_ = pixmap;
        backgroundFor_ = geometry();
    }
    QPainter painter(this);
    if (!background_.isNull()) painter.drawPixmap(0, 0, background_);
    // One line at a computed baseline: a text in a box would be laid out into lines
    // first, the larger part of a tick's painting.
    const QPalette::ColorGroup group = !isEnabled()                 ? QPalette::Disabled
                                       : window()->isActiveWindow() ? QPalette::Active
                                                                    : QPalette::Inactive;
    painter.setPen(palette().color(group, foregroundRole()));
    const QRectF box = contentsRect();
    const QFontMetricsF fm(font());
    const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
    qreal x = box.left();
    if (align & (Qt::AlignRight | Qt::AlignHCenter)) {
        const qreal room = box.width() - fm.horizontalAdvance(text());
        x += (align & Qt::AlignRight) ? room : room / 2;
    }
    const qreal y = box.top() + (box.height() - (fm.ascent() + fm.descent())) / 2 + fm.ascent();
    painter.drawText(QPointF(x, y), text());
}

void ClockLabel::changeEvent(QEvent* event) {
    switch (event->type()) {
        case QEvent::FontChange:
        case QEvent::StyleChange:
            if (shaped_) FitTo(text());
            background_ = QPixmap();
            break;
        case QEvent::PaletteChange:
            background_ = QPixmap();
            break;
        default:
            break;
    }
    QLabel::changeEvent(event);
    // A style sheet's polish takes the promise back; the label keeps it.
    if (event->type() == QEvent::StyleChange) setAttribute(Qt::WA_OpaquePaintEvent);
}

bool ClockLabel::event(QEvent* event) {
    const bool done = QLabel::event(event);
    if (event->type() == QEvent::Polish) setAttribute(Qt::WA_OpaquePaintEvent);
    return done;
}

bool ClockLabel::eventFilter(QObject* watched, QEvent* event) {
    // The parent's gradient stretches with its height, even where the label stays put.
    if (watched == parentWidget() && event->type() == QEvent::Resize) background_ = QPixmap();
    return QLabel::eventFilter(watched, event);
}

}  // namespace ombrix::ui
